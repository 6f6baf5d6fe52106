"""The relay with a spool: messages are answered once stored and delivered to a local
webhook in the background, through outages, restarts and kill -9."""

import collections
import glob
import http.server
import json
import os
import shutil
import smtplib
import sqlite3
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from relayproc import RELAY, Relay, wait_until

CLI = os.environ.get("BRIMLET_CLI_BIN", os.path.join(os.path.dirname(__file__), "../../build/brimlet"))
SECRET = "s3cret-Pa55"
UNAVAILABLE = ("an error occurred while sending notification to generic webhook: "
               "server returned response status code 503 Service Unavailable")


class Hook(http.server.ThreadingHTTPServer):
    """A webhook answering `status` after `delay` seconds; records (status, body) of every request."""

    def __init__(self, status=200, delay=0.0):
        self.status, self.delay = status, delay
        self.requests = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def delivered(self):
        with self.lock:
            return [body for status, body in self.requests if status < 300]

    def close(self):
        self.shutdown()
        self.server_close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.server.delay:
            time.sleep(self.server.delay)
        code = self.server.status
        with self.server.lock:
            self.server.requests.append((code, body))
        reply = b"" if code < 300 else b"unavailable"
        self.send_response(code)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def body(i):
    return b"Subject: alert %02d\r\n\r\nmessage %02d\r\n" % (i, i)


def send_all(relay, bodies):
    """Sends each body on one connection; returns the (code, text) reply to each."""
    replies = []
    with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as c:
        c.ehlo("printer.example.org")
        for b in bodies:
            c.mail("printer@example.org")
            c.rcpt("admin@example.org")
            replies.append(c.data(b))
    return replies


def cli(spool_dir, *args, env=None):
    full_env = dict(os.environ)
    full_env.pop("BRIMLET_SPOOL", None)
    full_env.update(env or {})
    argv = [CLI, "spool"] + (["--spool", spool_dir] if spool_dir else []) + list(args)
    p = subprocess.run(argv, capture_output=True, timeout=30, env=full_env)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


@unittest.skipUnless(os.path.exists(RELAY) and os.path.exists(CLI), "relay and CLI not built")
class SpoolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="brimlet-spool-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def hook(self, **kw):
        h = Hook(**kw)
        self.addCleanup(h.close)
        return h

    def relay(self, hook, *args, user="", spool=None, env=None, preexec_fn=None):
        url = "generic+http://%s127.0.0.1:%d/hook" % (user, hook.port)
        r = Relay(url, args=["--spool", spool or self.dir, "--spool-retry", "300ms"] + list(args), env=env,
                  preexec_fn=preexec_fn)
        self.addCleanup(r.stop)
        return r.wait_started()

    def refuse(self, *statements):
        """Makes the spool fail these statements, as a full disk does; returns the undo."""
        con = sqlite3.connect(os.path.join(self.dir, "spool.db"), timeout=10, isolation_level=None)
        self.addCleanup(con.close)
        for op in statements:
            con.execute("CREATE TRIGGER refuse_%s BEFORE %s ON delivery BEGIN "
                        "SELECT RAISE(FAIL, 'database or disk is full'); END" % (op, op))
        return lambda: [con.execute("DROP TRIGGER refuse_%s" % op) for op in statements]

    def test_outage_then_every_message_once_in_order(self):
        hook = self.hook(status=503)
        relay = self.relay(hook)
        replies = send_all(relay, [body(i) for i in range(20)])
        self.assertEqual(replies, [(250, b"2.0.0 OK: queued")] * 20)
        # Only the oldest is tried while the webhook is down; the rest wait behind it.
        self.assertTrue(wait_until(lambda: len(hook.requests) >= 2, 10))
        self.assertEqual({b for _, b in hook.requests}, {body(0)})
        hook.status = 200
        self.assertTrue(wait_until(lambda: len(hook.delivered()) >= 20), hook.delivered())
        time.sleep(0.5)
        self.assertEqual(hook.delivered(), [body(i) for i in range(20)])
        self.assertEqual(relay.errors(), [])
        self.assertEqual(cli(self.dir, "list")[1].count("\n"), 1)  # the heading only

    def test_kill_during_backlog_loses_nothing_acknowledged(self):
        slow = self.hook(delay=0.05)
        relay = self.relay(slow)
        count = 40
        replies = send_all(relay, [body(i) for i in range(count)])
        self.assertEqual([code for code, _ in replies], [250] * count)
        self.assertTrue(wait_until(lambda: len(slow.delivered()) >= 5))
        relay.stop()  # SIGKILL
        before = slow.delivered()
        self.assertLess(len(before), count)
        # Restarted against a webhook at a new address: the queued messages follow the URL.
        fresh = self.hook()
        self.relay(fresh)
        self.assertTrue(wait_until(lambda: len(before) + len(fresh.delivered()) >= count))
        time.sleep(0.5)
        after = fresh.delivered()
        self.assertEqual(set(before + after), {body(i) for i in range(count)})
        # The one in flight at the kill may have gone out twice, nothing else; order holds.
        twice = [b for b, n in collections.Counter(before + after).items() if n > 1]
        self.assertLessEqual(len(twice), 1, twice)
        self.assertEqual(after, sorted(after))
        self.assertEqual(len(set(before)), len(before))

    def test_full_spool_refuses_with_452_and_keeps_serving(self):
        hook = self.hook(status=503)
        relay = self.relay(hook, "--spool-max-bytes", "3000")
        big = b"Subject: big\r\n\r\n" + b"x" * 1800 + b"\r\n"
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as c:
            c.ehlo("printer.example.org")
            self.assertEqual(c.sendmail("a@example.org", ["b@example.org"], big), {})
            with self.assertRaises(smtplib.SMTPDataError) as ctx:
                c.sendmail("a@example.org", ["b@example.org"], big)
            self.assertEqual((ctx.exception.smtp_code, ctx.exception.smtp_error),
                             (452, b"4.3.1 Insufficient system storage"))
            self.assertEqual(c.noop()[0], 250)
            self.assertEqual(c.sendmail("a@example.org", ["b@example.org"], body(1)), {})
        self.assertEqual(send_all(relay, [body(2)]), [(250, b"2.0.0 OK: queued")])
        self.assertEqual(relay.proc.poll(), None)

    def test_list_retry_drop_and_no_secret_on_disk(self):
        hook = self.hook(status=503)
        relay = self.relay(hook, "--spool-retry", "1h", user="relay:%s@" % SECRET)
        send_all(relay, [body(i) for i in range(3)])
        self.assertTrue(wait_until(lambda: len(hook.requests) >= 1))

        status, out, err = cli(self.dir, "list")
        self.assertEqual((status, err), (0, ""))
        rows = [line.split("\t") for line in out.splitlines()]
        self.assertEqual(rows[0], ["ID", "ARRIVED", "TARGET", "BYTES", "CHUNKS SENT", "ATTEMPTS", "NEXT", "LAST ERROR"])
        self.assertEqual([(r[0], r[2]) for r in rows[1:]], [("1", "default"), ("2", "default"), ("3", "default")])
        self.assertEqual(rows[1][5], "1")
        self.assertIn("503", rows[1][7])

        cases = [
            (("drop", "2"), None, 0, "dropped 2\n"),
            (("drop", "2"), None, 1, ""),
            (("drop",), None, 2, ""),
            (("retry", "9"), None, 1, ""),
            (("frob",), None, 2, ""),
            (("retry",), {"BRIMLET_SPOOL": self.dir}, 0, "2 due now\n"),  # the directory from the environment
        ]
        for args, env, want_status, want_out in cases:
            status, out, err = cli(None if env else self.dir, *args, env=env)
            self.assertEqual((status, out), (want_status, want_out), (args, err))
            if want_status:
                self.assertNotEqual(err, "")

        hook.status = 200
        self.assertTrue(wait_until(lambda: len(hook.delivered()) >= 2))
        self.assertEqual(hook.delivered(), [body(0), body(2)])

        files = glob.glob(os.path.join(self.dir, "*"))
        self.assertIn(os.path.join(self.dir, "spool.db"), files)
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            for secret in (SECRET, "127.0.0.1:%d" % hook.port):
                self.assertNotIn(secret.encode(), data, path)
        for stream in (relay.lines, relay.err_lines):
            self.assertNotIn(SECRET, "".join(stream))

    def test_files_are_the_owners_alone_in_an_open_directory(self):
        os.chmod(self.dir, 0o755)
        hook = self.hook(status=503)
        relay = self.relay(hook, preexec_fn=lambda: os.umask(0o022))
        send_all(relay, [body(1)])
        self.assertTrue(wait_until(lambda: len(hook.requests) >= 1))
        modes = {name: stat.S_IMODE(os.stat(os.path.join(self.dir, name)).st_mode) for name in os.listdir(self.dir)}
        self.assertEqual(modes, {"spool.db": 0o600, "spool.db-wal": 0o600, "spool.db-shm": 0o600})

    def test_what_cannot_be_recorded_goes_out_once_and_is_retried_with_backoff(self):
        hook = self.hook()
        relay = self.relay(hook)
        lift = self.refuse("UPDATE", "DELETE")
        chunks = [b"a" * 98 + b"\r\n"] * 40, [b"b" * 98 + b"\r\n"] * 40, [b"c\r\n"]
        chunks = [b"".join(c) for c in chunks]
        send_all(relay, [b"".join(chunks)])
        time.sleep(2)
        self.assertEqual(hook.delivered(), chunks)
        # 300 ms doubling: about five attempts in 2 s, each with one line, and never an ERROR.
        warned = [r for r in relay.records() if r["level"] == "WARN"]
        self.assertTrue(3 <= len(warned) <= 7, warned)
        self.assertTrue(all(r["msg"].startswith("Spooled delivery 1 failed: ") for r in warned), warned)
        self.assertIn("chunk 1 of 3 sent but not recorded: ", warned[0]["msg"])
        self.assertIn("delivered but not recorded: ", warned[-1]["msg"])
        lift()
        self.assertTrue(wait_until(lambda: cli(self.dir, "list")[1].count("\n") == 1, 10))
        self.assertEqual(hook.delivered(), chunks)
        self.assertEqual(relay.errors(), [])
        self.assertTrue(all(list(r) == ["time", "level", "msg"] for r in relay.records()))

    def test_full_disk_neither_resends_nor_spins(self):
        """The spool fills a tiny tmpfs; then a fast webhook gets each message once, while the
        records fail, and all of them once space is freed."""
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        mnt = tempfile.mkdtemp(prefix="brimlet-full-")
        self.addCleanup(os.rmdir, mnt)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", mnt], capture_output=True).returncode:
            self.skipTest("cannot mount a tmpfs")
        self.addCleanup(subprocess.run, ["umount", mnt], check=True)
        filler = os.path.join(mnt, "filler")
        with open(filler, "wb") as f:
            f.write(b"\0" * 320 * 1024)
        hook = self.hook(status=503)
        relay = self.relay(hook, spool=os.path.join(mnt, "spool"))
        stored = []
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as c:
            for i in range(100):
                message = body(i) + (b"x" * 998 + b"\r\n") * 3
                try:
                    c.sendmail("a@example.org", ["b@example.org"], message)
                except smtplib.SMTPDataError as e:
                    self.assertEqual(e.smtp_code, 451)
                    break
                stored.append(message)
        self.assertGreater(len(stored), 1)
        hook.status = 200
        time.sleep(3)
        delivered = hook.delivered()
        self.assertEqual(delivered, stored[:len(delivered)])
        self.assertLess(len(delivered), len(stored))
        self.assertLess(len(hook.requests), len(stored) + 5)
        unrecorded = [r for r in relay.records() if r["level"] == "WARN" and "not recorded" in r["msg"]]
        self.assertTrue(1 <= len(unrecorded) <= 8, unrecorded)
        os.remove(filler)
        self.assertTrue(wait_until(lambda: len(hook.delivered()) >= len(stored), 30))
        time.sleep(0.5)
        self.assertEqual(hook.delivered(), stored)

    def test_message_lines(self):
        hook = self.hook(status=503)
        relay = self.relay(hook, "--spool-max-age", "3s", user="relay:%s@" % SECRET,
                           env={"BRIMLET_LOG_MESSAGES": "1"})
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as c:
            c.sendmail("printer@example.org", ["admin@example.org", "ops@example.org"], body(1))
        self.assertTrue(wait_until(lambda: len(hook.requests) >= 2, 10))
        hook.status = 200
        self.assertTrue(wait_until(lambda: len(hook.delivered()) == 1, 10))
        hook.status = 503
        send_all(relay, [body(2)])
        self.assertTrue(wait_until(lambda: any(r["msg"] == "message dropped" for r in relay.records()), 15))

        envelope = {"from": "printer@example.org", "to": ["admin@example.org", "ops@example.org"],
                    "size": len(body(1)), "targets": ["generic"]}
        lines = {}
        for r in relay.records():
            lines.setdefault((r["id"] if "id" in r else None, r["msg"].split(":")[0]), []).append(r)
        stored, = lines[(1, "message stored")]
        self.assertEqual(list(stored), ["time", "level", "msg", "from", "to", "size", "targets", "code", "ms", "id"])
        self.assertEqual({k: stored[k] for k in envelope}, envelope)
        self.assertEqual((stored["level"], stored["code"], stored["id"]), ("INFO", 250, 1))
        failed = lines[(1, "delivery attempt failed")]
        self.assertGreaterEqual(len(failed), 2)
        self.assertEqual(list(failed[0]),
                         ["time", "level", "msg", "from", "to", "size", "targets", "chunks", "id", "reason", "next"])
        self.assertEqual({k: failed[0][k] for k in envelope}, envelope)
        self.assertEqual((failed[0]["chunks"], failed[0]["reason"]), (0, UNAVAILABLE))
        self.assertRegex(failed[0]["next"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        delivered, = lines[(1, "message delivered")]
        self.assertEqual(list(delivered),
                         ["time", "level", "msg", "from", "to", "size", "targets", "chunks", "ms", "id"])
        self.assertEqual((delivered["chunks"], delivered["targets"]), (1, ["generic"]))
        self.assertGreaterEqual(delivered["ms"], 300)
        dropped, = lines[(2, "message dropped")]
        self.assertEqual(list(dropped),
                         ["time", "level", "msg", "from", "to", "size", "targets", "chunks", "id", "reason"])
        self.assertEqual(dropped["reason"], UNAVAILABLE)
        # Beside them each failed attempt keeps its plain WARN line, and the drop its ERROR line.
        warned = lines[(None, "Spooled delivery 1 failed")]
        self.assertEqual(len(warned), len(failed))
        self.assertTrue(all(list(r) == ["time", "level", "msg"] and r["level"] == "WARN" for r in warned))
        self.assertEqual([r["msg"].split(" after ")[0] for r in relay.errors()], ["Dropping spooled message 2"])
        for r in relay.records():
            self.assertNotIn(SECRET, json.dumps(r))
            self.assertNotIn("127.0.0.1:%d" % hook.port, json.dumps(r))


if __name__ == "__main__":
    unittest.main()
