"""Folding end to end: with --coalesce, the messages to one target within the window go out as
one notification, and each client is answered with its outcome (or, with the spool, once its
message is stored); a message alone in its window goes out as it would have unfolded."""

import json
import os
import smtplib
import subprocess
import tempfile
import threading
import time
import unittest

from relayproc import RELAY, Relay, wait_until
from test_mail_features import plain, wire
from test_pace import LimitedHook


def send(relay, subject, text):
    with smtplib.SMTP("127.0.0.1", relay.port, timeout=60) as c:
        try:
            c.sendmail("cam@lan", ["ops@lan"], wire(plain(subject, text)))
            return 250
        except smtplib.SMTPDataError as e:
            return e.smtp_code


def send_all(relay, n, prefix="alert"):
    """Sends n messages at once, each from its own client; their reply codes and send times."""
    codes = [None] * n
    sent = [None] * n

    def one(i):
        sent[i] = time.monotonic()
        codes[i] = send(relay, "%s %d" % (prefix, i), "body of %s %d" % (prefix, i))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
        time.sleep(0.02)
    for t in threads:
        t.join()
    return codes, sent


def posted(hook):
    return [json.loads(a[1]) for a in hook.arrivals]


class CoalesceTest(unittest.TestCase):
    def hook(self, **kw):
        h = LimitedHook(**kw)
        self.addCleanup(h.close)
        return h

    def url(self, hook):
        return "generic://127.0.0.1:%d/hook?disabletls=yes&template=json" % hook.server_address[1]

    def relay(self, url, *args):
        r = Relay(url, args=["--mime", "--log-messages"] + list(args))
        self.addCleanup(r.stop)
        return r.wait_started()

    def test_a_storm_goes_as_one_notification_and_each_client_gets_its_250(self):
        hook = self.hook()
        relay = self.relay(self.url(hook), "--coalesce", "1s")
        codes, sent = send_all(relay, 5)
        self.assertEqual(codes, [250] * 5)
        self.assertEqual(len(hook.arrivals), 1)
        # Not before the window closed.
        self.assertGreaterEqual(hook.arrivals[0][0] - sent[0], 0.95)
        body = posted(hook)[0]
        self.assertEqual(body["title"], "5 messages")
        for i in range(5):
            self.assertIn("alert %d" % i, body["message"])
            self.assertIn("body of alert %d" % i, body["message"])
        # The outcome lines are written beside the replies, so they may trail them a little.
        delivered = lambda: [r for r in relay.records() if r["msg"] == "message delivered"]
        wait_until(lambda: len(delivered()) >= 5, 10)
        self.assertEqual([r.get("folded") for r in delivered()], [5] * 5)

        # The next message opens a window of its own, and alone it goes as it would unfolded.
        self.assertEqual(send(relay, "later", "just me"), 250)
        self.assertEqual(len(hook.arrivals), 2)
        self.assertEqual(posted(hook)[1], {"title": "later", "message": "just me"})

    def test_a_failed_notification_fails_every_message_it_folded(self):
        hook = self.hook(throttle=100)
        relay = self.relay(self.url(hook), "--coalesce", "500ms")
        codes, _ = send_all(relay, 3)
        self.assertEqual(codes, [554] * 3)
        self.assertEqual(len(hook.arrivals), 1)

    def test_with_the_spool_messages_are_answered_once_stored_and_folded_by_the_courier(self):
        hook = self.hook()
        spool = tempfile.mkdtemp()
        relay = self.relay(self.url(hook), "--coalesce", "1s", "--spool", spool)
        for i in range(4):
            started = time.monotonic()
            self.assertEqual(send(relay, "disk %d" % i, "sdb%d failing" % i), 250)
            self.assertLess(time.monotonic() - started, 0.9)  # stored, not waiting for the window
        self.assertTrue(wait_until(lambda: len(hook.arrivals) >= 1, 10))
        time.sleep(0.5)
        self.assertEqual(len(hook.arrivals), 1)
        body = posted(hook)[0]
        self.assertEqual(body["title"], "4 messages")
        for i in range(4):
            self.assertIn("sdb%d failing" % i, body["message"])
        self.assertTrue(wait_until(lambda: len([r for r in relay.records() if r["msg"] == "message delivered"]) == 4))
        self.assertEqual({r.get("folded") for r in relay.records() if r["msg"] == "message delivered"}, {4})

    def test_a_window_longer_than_ten_minutes_is_refused_at_start(self):
        out = subprocess.run([RELAY, "--coalesce", "11m", "--notification-url", "generic+http://127.0.0.1:1/x"],
                             capture_output=True, text=True, timeout=15)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("must be at most 10m0s", out.stderr)


if __name__ == "__main__":
    unittest.main()
