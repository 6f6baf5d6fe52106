"""Start-up of the built relay: options, credential sources, log format, exit statuses."""
import json
import os
import re
import smtplib
import subprocess
import tempfile
import unittest

from relayproc import RELAY, Relay, run_to_exit, free_port

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)$")


class StartupFailures(unittest.TestCase):
    def test_exit_statuses_and_lines(self):
        with tempfile.TemporaryDirectory() as d:
            blank = os.path.join(d, "blank")
            with open(blank, "w") as f:
                f.write("  \n\t")
            creds = os.path.join(d, "creds")
            os.mkdir(creds)
            with open(os.path.join(creds, "notification_url"), "w") as f:
                f.write("logger://\n")
            cases = [
                ({}, [], 1, "Notification url is required"),
                ({"NOTIFICATION_URL": ""}, ["--notification-url="], 1, "Notification url is required"),
                ({"NOTIFICATION_URL_FILE": blank}, [], 1, "Notification url is required"),
                ({"CREDENTIALS_DIRECTORY": d}, [], 1, "Notification url is required"),
                # A missing file stops the lookup even though the credentials directory has a URL.
                ({"NOTIFICATION_URL_FILE": os.path.join(d, "missing"), "CREDENTIALS_DIRECTORY": creds}, [], 1,
                 "Cannot read NOTIFICATION_URL_FILE: open %s: No such file or directory" % os.path.join(d, "missing")),
                ({"NOTIFICATION_URL_FILE": d}, [], 1, "Cannot read NOTIFICATION_URL_FILE: read %s: Is a directory" % d),
                ({"NOTIFICATION_URL": "logger://"}, ["--addr", "localhost"], 1, "Invalid address"),
                ({"NOTIFICATION_URL": "logger://"}, ["-addr=::1:25"], 1, "Invalid address"),
            ]
            for env, args, status, msg in cases:
                with self.subTest(env=env, args=args):
                    code, records, _ = run_to_exit(env, args)
                    self.assertEqual(code, status)
                    self.assertEqual(len(records), 1)
                    rec = records[0]
                    self.assertEqual(list(rec.keys()), ["time", "level", "msg"])
                    self.assertEqual(rec["level"], "ERROR")
                    self.assertEqual(rec["msg"], msg)
                    self.assertRegex(rec["time"], TIME)

    def test_option_errors_and_help(self):
        code, records, err = run_to_exit({}, ["--bogus"])
        self.assertEqual((code, records), (2, []))
        self.assertIn("flag provided but not defined: -bogus", err)
        self.assertIn("SMTP server listening address in host:port format", err)
        for flag in ("-h", "--help"):
            code, records, err = run_to_exit({}, [flag])
            self.assertEqual((code, records), (0, []))
            self.assertIn("Notification url", err)

    def test_address_in_use(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            code, records, _ = run_to_exit({"NOTIFICATION_URL": "logger://"}, ["--addr", f"127.0.0.1:{port}"])
            self.assertEqual(code, 1)
            self.assertEqual([r["msg"] for r in records][0], f"Starting server at 127.0.0.1:{port}")
            self.assertEqual(records[-1]["level"], "ERROR")
            self.assertIn("in use", records[-1]["msg"])


def send(port, body=b"Subject: t\r\n\r\nhello\r\n"):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
        try:
            c.sendmail("a@example.com", ["b@example.com"], body)
            return 250
        except smtplib.SMTPDataError as e:
            return e.smtp_code


class CredentialSources(unittest.TestCase):
    """Which source wins shows in the line that a URL no service knows stops the start with."""

    def start_error(self, env, args=None):
        code, records, _ = run_to_exit(env, ["--addr", "127.0.0.1:%d" % free_port()] + (args or []))
        self.assertEqual(code, 1)
        self.assertEqual([r["level"] for r in records], ["ERROR"])
        return records[0]["msg"]

    def test_order(self):
        with tempfile.TemporaryDirectory() as d:
            f = os.path.join(d, "url")
            with open(f, "w") as fh:
                fh.write("  fromfile://x \n")
            with open(os.path.join(d, "notification_url"), "w") as fh:
                fh.write("\nfromdir://x\n")
            self.assertEqual(self.start_error({"NOTIFICATION_URL": "fromenv://x"}, ["--notification-url", "fromflag://x"]),
                             'Invalid notification URL from --notification-url: unknown service "fromflag"')
            self.assertEqual(self.start_error({"NOTIFICATION_URL": "fromenv://x", "NOTIFICATION_URL_FILE": f}),
                             'Invalid notification URL from NOTIFICATION_URL: unknown service "fromenv"')
            self.assertEqual(self.start_error({"NOTIFICATION_URL_FILE": f, "CREDENTIALS_DIRECTORY": d}),
                             'Invalid notification URL from file %s (NOTIFICATION_URL_FILE): unknown service "fromfile"' % f)
            self.assertEqual(self.start_error({"CREDENTIALS_DIRECTORY": d}),
                             'Invalid notification URL from file %s/notification_url (CREDENTIALS_DIRECTORY): '
                             'unknown service "fromdir"' % d)

    def test_logger_accepts_and_password_never_logged(self):
        with Relay(url="logger://") as r:
            r.wait_started()
            self.assertEqual(send(r.port), 250)
        for url, why in [("nosuch://user:s3cretpass@host/path?token=s3cretpass", 'unknown service "nosuch"'),
                         ("logger://user:s3cretpass@host:bad/", "invalid port after host")]:
            with self.subTest(url=url):
                code, records, err = run_to_exit({"NOTIFICATION_URL": url}, ["--addr", "127.0.0.1:%d" % free_port()])
                self.assertEqual(code, 1)
                self.assertEqual([r["msg"] for r in records], ["Invalid notification URL from NOTIFICATION_URL: " + why])
                self.assertNotIn("s3cretpass", json.dumps(records) + err)


SECRET = "S3cretT0k"


class FailFast(unittest.TestCase):
    """Every URL is read by its service at start; one that cannot work stops the start."""

    def test_bad_urls_stop_the_start_naming_their_source(self):
        with tempfile.TemporaryDirectory() as d:
            url_file = os.path.join(d, "url")
            with open(url_file, "w") as f:
                f.write("telegram://%s@telegram?chats=1\n" % SECRET)
            creds = os.path.join(d, "creds")
            os.mkdir(creds)
            with open(os.path.join(creds, "notification_url"), "w") as f:
                f.write("logger://u:%s@h:bad/" % SECRET)
            routes = os.path.join(d, "routes.toml")
            with open(routes, "w") as f:
                f.write('[[route]]\nmatch = "ok"\nurl = "logger://"\n\n[[route]]\nmatch = "bad"\n'
                        'url = "discord://%s"\n' % SECRET)
            spool = os.path.join(d, "spool")
            cases = [
                ({}, ["--notification-url", "discord://" + SECRET],
                 "Invalid notification URL from --notification-url: token missing from config URL"),
                ({"NOTIFICATION_URL": "discord+https://%s@x/y" % SECRET}, [],
                 "Invalid notification URL from NOTIFICATION_URL: custom URLs are not supported by 'discord' service"),
                ({"NOTIFICATION_URL_FILE": url_file}, [],
                 "Invalid notification URL from file %s (NOTIFICATION_URL_FILE): invalid telegram token" % url_file),
                ({"CREDENTIALS_DIRECTORY": creds}, [],
                 "Invalid notification URL from file %s/notification_url (CREDENTIALS_DIRECTORY): "
                 "invalid port after host" % creds),
                ({"NOTIFICATION_URL": "logger://"}, ["--routes", routes],
                 "Invalid notification URL from routes file %s line 7: token missing from config URL" % routes),
                # With the spool the same line, before the spool is opened.
                ({"NOTIFICATION_URL": "discord://" + SECRET}, ["--spool", spool],
                 "Invalid notification URL from NOTIFICATION_URL: token missing from config URL"),
                ({}, ["--routes", routes, "--spool", spool],
                 "Invalid notification URL from routes file %s line 7: token missing from config URL" % routes),
            ]
            for env, args, msg in cases:
                with self.subTest(env=env, args=args):
                    code, records, err = run_to_exit(env, ["--addr", "127.0.0.1:%d" % free_port()] + args)
                    self.assertEqual(code, 1)
                    self.assertEqual([(r["level"], r["msg"]) for r in records], [("ERROR", msg)])
                    self.assertNotIn(SECRET, json.dumps(records) + err)
            self.assertFalse(os.path.exists(spool))

    def test_a_url_that_reaches_no_host_still_starts(self):
        closed = free_port()
        for url in ["discord://%s@123" % SECRET,
                    "matrix://bot:%s@127.0.0.1:%d/?disableTLS=yes&rooms=!r:h" % (SECRET, closed),
                    "generic+http://127.0.0.1:%d/hook" % closed]:
            with self.subTest(url=url):
                with Relay(url=url) as r:
                    r.wait_started()
                    self.assertEqual(r.errors(), [])


class Version(unittest.TestCase):
    def test_version(self):
        for flag in ("--version", "-version"):
            p = subprocess.run([RELAY, flag], capture_output=True, timeout=15)
            self.assertEqual(p.returncode, 0)
            self.assertRegex(p.stdout.decode(), r"^brimlet-relay \d+\.\d+\.\d+( \([0-9a-z.-]+\))?\n$")
            self.assertEqual(p.stderr, b"")
        code, _, err = run_to_exit({}, ["--help"])
        self.assertIn("Print the version and exit", err)


if __name__ == "__main__":
    unittest.main()
