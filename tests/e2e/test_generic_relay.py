"""The relay forwarding mail to a generic webhook served by a local HTTP server."""

import http.server
import json
import os
import smtplib
import socket
import subprocess
import threading
import time
import unittest
from relayproc import free_port

RELAY = os.environ.get("BRIMLET_RELAY_BIN", "")
SECRET = "s3cret-Pa55"


class Hook(http.server.ThreadingHTTPServer):
    def __init__(self, status):
        self.status = status
        self.requests = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), Handler)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            self.server.requests.append((self.command, self.path, dict(self.headers), body))
        code = self.server.status
        reply = b"" if code < 300 else b"failed"
        self.send_response(code)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def make_message(size):
    """size bytes of CR LF text, some lines starting with a dot."""
    head = b"From: printer@example.org\r\nTo: admin@example.org\r\nSubject: status\r\n\r\n"
    lines, total, i = [], len(head), 0
    while True:
        line = (b"." if i % 7 == 0 else b"") + b"line %05d " % i + b"x" * 60 + b"\r\n"
        if total + len(line) > size:
            break
        lines.append(line)
        total += len(line)
        i += 1
    rest = size - total
    if rest:
        lines.append(b"y" * (rest - 2) + b"\r\n")
    msg = head + b"".join(lines)
    assert len(msg) == size and msg.endswith(b"\r\n")
    return msg


@unittest.skipUnless(RELAY and os.path.exists(RELAY), "BRIMLET_RELAY_BIN not built")
class GenericRelayTest(unittest.TestCase):
    def start(self, status, url_user=""):
        self.hook = Hook(status)
        threading.Thread(target=self.hook.serve_forever, daemon=True).start()
        self.addCleanup(self.hook.server_close)
        self.addCleanup(self.hook.shutdown)
        port = free_port()
        env = dict(os.environ)
        env["NOTIFICATION_URL"] = "generic+http://%s127.0.0.1:%d/hook" % (url_user, self.hook.server_address[1])
        self.relay = subprocess.Popen([RELAY, "--addr", "127.0.0.1:%d" % port], env=env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop_relay)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
                break
            except OSError:
                if self.relay.poll() is not None or time.monotonic() > deadline:
                    self.fail("relay did not start: %r" % (self.relay.communicate(timeout=5),))
                time.sleep(0.05)
        return port

    def stop_relay(self):
        if self.relay.poll() is None:
            self.relay.kill()
        self.out, self.err = self.relay.communicate(timeout=30)

    def test_message_arrives_in_three_exact_posts(self):
        port = self.start(200)
        msg = make_message(10000)
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as c:
            c.ehlo("client.example.org")
            refused = c.sendmail("printer@example.org", ["admin@example.org"], msg)
            self.assertEqual(refused, {})
        reqs = self.hook.requests
        self.assertEqual([len(r[3]) for r in reqs], [4000, 4000, 2000])
        self.assertEqual(b"".join(r[3] for r in reqs), msg)
        for method, path, headers, _ in reqs:
            self.assertEqual(method, "POST")
            self.assertEqual(path, "/hook")
            self.assertEqual(headers.get("Content-Type"), "application/json")

    def test_server_error_fails_the_transaction_without_secrets(self):
        port = self.start(500, url_user="relay:%s@" % SECRET)
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as c:
            c.ehlo("client.example.org")
            with self.assertRaises(smtplib.SMTPDataError) as ctx:
                c.sendmail("printer@example.org", ["admin@example.org"], b"Subject: x\r\n\r\nhello\r\n")
            self.assertEqual(ctx.exception.smtp_code, 554)
            self.assertTrue(ctx.exception.smtp_error.endswith(b"Error: transaction failed: cannot forward message"),
                            ctx.exception.smtp_error)
            self.assertNotIn(SECRET.encode(), ctx.exception.smtp_error)
        self.assertEqual(len(self.hook.requests), 1)
        self.assertTrue(self.hook.requests[0][2].get("Authorization", "").startswith("Basic "))
        self.stop_relay()
        errors = [json.loads(l) for l in self.out.decode().splitlines() if '"ERROR"' in l]
        self.assertEqual(len(errors), 1, self.out)
        self.assertEqual(errors[0]["msg"], "Cannot forward message: an error occurred while sending notification "
                         "to generic webhook: server returned response status code 500 Internal Server Error")
        self.assertNotIn(SECRET.encode(), self.out + self.err)


if __name__ == "__main__":
    unittest.main()
