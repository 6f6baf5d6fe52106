"""Routes that fit real sites, end to end: by sender and subject, several targets with
`continue`, live reloads of the routes and users files on SIGHUP during traffic, and
`brimlet routes test`."""

import os
import signal
import smtplib
import subprocess
import tempfile
import time
import unittest

from relayproc import Relay
from test_mail_features import hook_url, plain, posted, send, start_hook, wire

CLI = os.environ.get("BRIMLET_CLI_BIN", os.path.join(os.path.dirname(__file__), "../../build/brimlet"))


def paths(hook):
    return [r[1] for r in hook.requests]


def wait_until(check, timeout=15):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class RoutesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.hook = start_hook(self)
        self.routes = os.path.join(self.tmp.name, "routes.toml")

    def url(self, path):
        return hook_url(self.hook, path)

    def write_routes(self, text):
        with open(self.routes + ".new", "w") as f:
            f.write(text)
        os.replace(self.routes + ".new", self.routes)

    def relay(self, *args):
        r = Relay(None, args=["--routes", self.routes, "--log-messages"] + list(args))
        self.addCleanup(r.stop)
        return r.wait_started()

    def test_sender_subject_and_several_targets(self):
        self.write_routes('''
[[route]]
match = "cam*"
urls = ["%s", "%s"]
continue = true

[[route]]
from = "nas@lan"
url = "%s"

[[route]]
subject = "^cron"
url = "%s"

[[route]]
match = "*"
url = "%s"
''' % (self.url("chat1"), self.url("chat2"), self.url("nas"), self.url("cron"), self.url("rest")))
        relay = self.relay()
        send(relay, plain("Motion", "x"), rcpt=["cam1@lan"], sender="cam@lan")
        got = sorted(p.split("?")[0] for p in paths(self.hook))
        self.assertEqual(got, ["/chat1", "/chat2", "/rest"])
        self.hook.requests.clear()
        send(relay, plain("Disk", "x"), rcpt=["anyone@lan"], sender="nas@lan")
        send(relay, plain("Cron: job done", "x"), rcpt=["root@lan"], sender="root@host")
        self.assertEqual([p.split("?")[0] for p in paths(self.hook)], ["/nas", "/cron"])

    def test_sighup_reloads_routes_during_traffic(self):
        self.write_routes('[[route]]\nmatch = "alerts"\nurl = "%s"\n' % self.url("old"))
        relay = self.relay()
        # A transaction under way keeps the routes it started with.
        c = smtplib.SMTP("127.0.0.1", relay.port, timeout=30)
        c.ehlo()
        c.mail("a@lan")
        c.rcpt("alerts@lan")
        self.write_routes('[[route]]\nmatch = "alerts"\nurl = "%s"\n\n[[route]]\nfrom = "b@lan"\nurl = "%s"\n'
                          % (self.url("new"), self.url("new-b")))
        os.kill(relay.proc.pid, signal.SIGHUP)
        self.assertTrue(relay.wait_for(lambda: any("Reloaded routes file" in l for l in relay.lines)), relay.lines)
        self.assertEqual(c.data(wire(plain("s", "during")))[0], 250)
        c.mail("a@lan")
        c.rcpt("alerts@lan")
        self.assertEqual(c.data(wire(plain("s", "after")))[0], 250)
        c.quit()
        self.assertEqual([p.split("?")[0] for p in paths(self.hook)], ["/old", "/new"])
        [info] = [r for r in relay.records() if r["msg"].startswith("Reloaded routes file")]
        self.assertEqual(info["level"], "INFO")
        self.assertEqual(info["msg"], "Reloaded routes file %s: 2 routes" % self.routes)
        # A bad file is refused with its line; the routes in force stay.
        self.write_routes('[[route]]\nmatch = "alerts"\nurl = "%s"\nbogus = "x"\n' % self.url("bad"))
        os.kill(relay.proc.pid, signal.SIGHUP)
        self.assertTrue(relay.wait_for(lambda: any(r["level"] == "ERROR" for r in relay.records())))
        self.assertEqual([r["msg"] for r in relay.errors()],
                         ["Cannot reload the routes: routes file %s line 4: unknown key \"bogus\"" % self.routes])
        send(relay, plain("s", "still"), rcpt=["alerts@lan"], sender="b@lan")
        self.assertEqual([p.split("?")[0] for p in paths(self.hook)], ["/old", "/new", "/new"])
        self.assertEqual(relay.proc.poll(), None)

    def test_sighup_reloads_users(self):
        users = os.path.join(self.tmp.name, "users")

        def write_users(name, password):
            hashed = subprocess.run(["openssl", "passwd", "-6", password], check=True, capture_output=True,
                                    text=True).stdout.strip()
            with open(users + ".new", "w") as f:
                f.write("%s:%s\n" % (name, hashed))
            os.replace(users + ".new", users)

        write_users("alice", "pw-a")
        self.write_routes('[[route]]\nmatch = "*"\nurl = "%s"\n' % self.url("x"))
        relay = self.relay("--users", users)

        def login(name, password):
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as c:
                try:
                    c.login(name, password)
                    return True
                except smtplib.SMTPAuthenticationError:
                    return False

        self.assertTrue(login("alice", "pw-a"))
        write_users("bob", "pw-b")
        os.kill(relay.proc.pid, signal.SIGHUP)
        self.assertTrue(relay.wait_for(lambda: any("Reloaded users file" in l for l in relay.lines)), relay.lines)
        self.assertTrue(login("bob", "pw-b"))
        self.assertFalse(login("alice", "pw-a"))

    def test_routes_test_command(self):
        self.write_routes('''[[route]]
match = "cam*"
urls = ["ntfy://ntfy.sh/cams", "discord://t0k@123"]
priority = "high"

[[route]]
from = "nas@lan"
url = "gotify://host/AbCdEfGhIjKlMnO"
priority = "mail"
''')
        out = subprocess.run([CLI, "routes", "test", self.routes, "--from", "nas@lan", "--to", "cam1@lan", "--to",
                              "x@lan", "--header", "X-Priority: 5"], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "mail from nas@lan at priority low\n"
                                     "cam1@lan: route at line 1: ntfy (line 3), priority high\n"
                                     "cam1@lan: route at line 1: discord (line 3), priority high\n"
                                     "x@lan: route at line 6: gotify (line 8), priority low\n")
        self.assertNotIn("t0k", out.stdout)
        self.write_routes('[[route]]\nmatch = "a"\nurl = "discord://s3cret"\n')
        out = subprocess.run([CLI, "routes", "test", self.routes, "--from", "a@b", "--to", "a@b"],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 1)
        self.assertEqual(out.stderr, "Invalid notification URL from routes file %s line 3: token missing from config URL\n"
                         % self.routes)


if __name__ == "__main__":
    unittest.main()
