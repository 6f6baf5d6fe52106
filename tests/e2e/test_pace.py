"""Bursts end to end: with --pace, requests to a target keep to its rate, in order, and a 429
pauses the target for as long as it asks before the message is tried again; without the option
a 429 fails the message as before."""

import http.server
import smtplib
import threading
import time
import unittest

from relayproc import Relay
from test_mail_features import plain, wire


class LimitedHook(http.server.ThreadingHTTPServer):
    """Answers 429 with Retry-After to the first `throttle` requests, then 200; records arrivals."""

    def __init__(self, throttle=0, retry_after="1"):
        self.throttle = throttle
        self.retry_after = retry_after
        self.arrivals = []  # (monotonic time, body, status)
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), LimitedHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


class LimitedHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            status = 429 if self.server.throttle > 0 else 200
            self.server.throttle -= 1
            self.server.arrivals.append((time.monotonic(), body, status))
        self.send_response(status)
        if status == 429:
            self.send_header("Retry-After", self.server.retry_after)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def send(relay, text):
    with smtplib.SMTP("127.0.0.1", relay.port, timeout=60) as c:
        try:
            c.sendmail("a@lan", ["b@lan"], wire(plain("s", text)))
            return 250
        except smtplib.SMTPDataError as e:
            return e.smtp_code


class PaceTest(unittest.TestCase):
    def hook(self, **kw):
        h = LimitedHook(**kw)
        self.addCleanup(h.close)
        return h

    def relay(self, url, *args):
        r = Relay(url, args=["--mime"] + list(args))
        self.addCleanup(r.stop)
        return r.wait_started()

    def test_a_429_pauses_the_target_as_asked_then_the_message_goes(self):
        hook = self.hook(throttle=1, retry_after="1")
        relay = self.relay("generic+http://127.0.0.1:%d/hook" % hook.server_address[1], "--pace", "--log-messages")
        self.assertEqual(send(relay, "first"), 250)
        self.assertEqual([a[2] for a in hook.arrivals], [429, 200])
        self.assertGreaterEqual(hook.arrivals[1][0] - hook.arrivals[0][0], 0.95)
        self.assertTrue(any("message throttled" in l for l in relay.lines))

    def test_without_the_option_a_429_fails_as_before(self):
        hook = self.hook(throttle=1)
        relay = self.relay("generic+http://127.0.0.1:%d/hook" % hook.server_address[1])
        self.assertEqual(send(relay, "first"), 554)
        self.assertEqual(len(hook.arrivals), 1)

    def test_a_burst_keeps_to_the_urls_rate_in_order(self):
        hook = self.hook()
        relay = self.relay("generic+http://127.0.0.1:%d/hook?pace=2/500ms" % hook.server_address[1], "--pace")
        for i in range(6):
            # One after another, so that their order is known; each waits its turn inside the relay.
            self.assertEqual(send(relay, "m%d" % i), 250)
        times = [a[0] for a in hook.arrivals]
        self.assertEqual([a[1].decode().split("\n")[-1] for a in hook.arrivals], ["m%d" % i for i in range(6)])
        # No two requests more than 2 in any 500 ms.
        for i in range(2, len(times)):
            self.assertGreaterEqual(times[i] - times[i - 2], 0.48, i)


if __name__ == "__main__":
    unittest.main()
