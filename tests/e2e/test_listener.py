"""The relay's SMTP listener end to end: the built daemon on a loopback port,
driven by smtplib and by raw sockets."""

import json
import os
import random
import re
import resource
import smtplib
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from relayproc import free_port

RELAY = os.environ.get("BRIMLET_RELAY_BIN", os.path.join(os.path.dirname(__file__), "../../build/brimlet-relay"))

EHLO_LINES = [
    "250-Hello relaytest",
    "250-PIPELINING",
    "250-8BITMIME",
    "250-ENHANCEDSTATUSCODES",
    "250-CHUNKING",
    "250-SIZE 1048576",
    "250 LIMITS RCPTMAX=10",
]


class Relay:
    """brimlet-relay on a free loopback port, its output kept in files."""

    def __init__(self, url, nofile=None, args=()):
        self.port = free_port()
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        env = dict(os.environ, NOTIFICATION_URL=url)
        env.pop("NOTIFICATION_URL_FILE", None)
        env.pop("CREDENTIALS_DIRECTORY", None)

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.proc = subprocess.Popen([RELAY, "--addr", f"127.0.0.1:{self.port}", *args], env=env,
                                     stdout=self.out, stderr=self.err, preexec_fn=limit)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("relay did not start: " + self.stderr())
                time.sleep(0.05)

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.out.close()
        self.err.close()

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def log_lines(self):
        return [json.loads(line) for line in self.stdout().splitlines() if line]

    def smtp(self):
        return smtplib.SMTP("127.0.0.1", self.port, local_hostname="relaytest", timeout=30)

    def raw(self):
        return Raw(self.port)


class Raw:
    """A plain socket that sends lines and reads whole replies."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                rest, self.buf = self.buf, b""
                return rest.decode() if rest else None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("utf-8", "replace")

    def reply(self):
        lines = []
        while True:
            line = self.line()
            if line is None:
                return "\n".join(lines) if lines else None
            lines.append(line)
            if len(line) < 4 or line[3] != "-":
                return "\n".join(lines)

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.reply()

    def closed(self):
        return self.line() is None


def message(size):
    """A message of exactly size bytes: headers, then 100-byte lines."""
    head = b"Subject: test\r\n\r\n"
    line = b"x" * 98 + b"\r\n"
    body = line * ((size - len(head)) // len(line))
    return head + body + b"y" * (size - len(head) - len(body))


class ListenerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay("logger://")

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()

    def introduced(self):
        c = self.relay.raw()
        self.assertEqual(c.reply(), "220 localhost ESMTP Service Ready")
        self.assertEqual(c.cmd("EHLO relaytest"), "\n".join(EHLO_LINES))
        return c

    def test_smtplib_session(self):
        with self.relay.smtp() as s:
            code, text = s.ehlo("relaytest")
            self.assertEqual(code, 250)
            self.assertEqual(text.decode(), "Hello relaytest\nPIPELINING\n8BITMIME\nENHANCEDSTATUSCODES\n"
                                            "CHUNKING\nSIZE 1048576\nLIMITS RCPTMAX=10")
            self.assertTrue(s.has_extn("chunking"))
            body = message(10000)
            self.assertEqual(s.sendmail("a@example.com", ["b@example.com"], body), {})
            code, text = s.noop()
            self.assertEqual((code, text), (250, b"2.0.0 I have successfully done nothing"))
        self.assertNotIn("ERROR", self.relay.stdout())

    def test_reply_tables(self):
        c = self.relay.raw()
        c.reply()
        steps = [
            ("MAIL FROM:<a@b>", "502 5.5.1 Please introduce yourself first."),
            ("RCPT TO:<a@b>", "502 5.5.1 Missing MAIL FROM command."),
            ("ehlo relaytest", "\n".join(EHLO_LINES)),
            ("EHLO a b", "250-Hello a"),
            ("HELO relaytest", "250 2.0.0 Hello relaytest"),
            ("MAIL FROM:<>", "250 2.0.0 Roger, accepting mail from <>"),
            ("DATA", "502 5.5.1 Missing RCPT TO command."),
            ("RCPT TO:<>", "501 5.5.2 Was expecting RCPT arg syntax of TO:<address>"),
            ("RCPT TO:<nodomain@>", "501 5.5.2 Was expecting RCPT arg syntax of TO:<address>"),
            ("MAIL FROM:<a@b> SIZE=1048576", "250 2.0.0 Roger, accepting mail from <a@b>"),
            ("MAIL FROM:<a@b> SIZE=1048577", "552 5.3.4 Max message size exceeded"),
            ("VRFY x", "252 2.5.0 Cannot VRFY user, but will accept message"),
            ("AUTH PLAIN AHVzZXIAcGFzcw==", "504 5.7.4 Unsupported authentication mechanism"),
            ("STARTTLS", "502 5.5.1 TLS not supported"),
            ("LHLO x", "500 5.5.1 This is not a LMTP server"),
            ("RSET", "250 2.0.0 Session reset"),
            ("QUIT", "221 2.0.0 Bye"),
        ]
        for send, want in steps:
            got = c.cmd(send)
            self.assertEqual(got.split("\n")[0] if send == "EHLO a b" else got, want, send)
        self.assertTrue(c.closed())
        c.close()

    def test_recipient_limit(self):
        c = self.introduced()
        c.cmd("MAIL FROM:<a@b>")
        for _ in range(10):
            self.assertEqual(c.cmd("RCPT TO:<r@x>"), "250 2.0.0 I'll make sure <r@x> gets this")
        self.assertEqual(c.cmd("RCPT TO:<r@x>"), "452 4.5.3 Maximum limit of 10 recipients reached")
        self.assertEqual(c.cmd("RSET"), "250 2.0.0 Session reset")
        c.cmd("MAIL FROM:<a@b>")
        for _ in range(10):
            self.assertEqual(c.cmd("RCPT TO:<r@x>"), "250 2.0.0 I'll make sure <r@x> gets this")
        c.close()

    def test_four_bad_commands_close(self):
        c = self.relay.raw()
        c.reply()
        for _ in range(3):
            self.assertEqual(c.cmd("HELO "), "501 5.5.2 Bad command")
        self.assertEqual(c.cmd("HELO "), "501 5.5.2 Bad command")
        self.assertEqual(c.reply(), "500 5.5.1 Too many errors. Quiting now")
        self.assertTrue(c.closed())
        c.close()

    def send_data(self, c, content):
        c.cmd("MAIL FROM:<a@b>")
        c.cmd("RCPT TO:<c@d>")
        self.assertEqual(c.cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>")
        c.send(content + b"\r\n.\r\n")
        return c.reply()

    def test_data_size_limit(self):
        c = self.introduced()
        # The CR LF before the final dot is content: 1,048,573 + 2 bytes.
        self.assertEqual(self.send_data(c, message(1048573)), "250 2.0.0 OK: queued")
        self.assertEqual(self.send_data(c, message(1048574)), "552 5.3.4 Maximum message size exceeded")
        self.assertEqual(c.cmd("NOOP"), "250 2.0.0 I have successfully done nothing")
        self.assertEqual(self.send_data(c, b"..\r\nlast"), "250 2.0.0 OK: queued")
        c.close()

    def test_line_limit(self):
        c = self.introduced()
        self.assertEqual(self.send_data(c, b"a" * 1998), "250 2.0.0 OK: queued")
        self.assertEqual(self.send_data(c, b"a" * 1999),
                         "554 5.0.0 Error: transaction failed: smtp: too long a line in input stream")
        self.assertEqual(c.reply(), "500 5.4.0 Too long line, closing connection")
        self.assertTrue(c.closed())
        c.close()

    def test_bdat(self):
        c = self.introduced()
        c.cmd("MAIL FROM:<a@b>")
        c.cmd("RCPT TO:<c@d>")
        self.assertEqual(c.cmd("BDAT 0 LAST"), "250 2.0.0 OK: queued")
        c.cmd("MAIL FROM:<a@b>")
        c.cmd("RCPT TO:<c@d>")
        c.send(b"BDAT 1000000\r\n" + b"z" * 1000000)
        self.assertEqual(c.reply(), "250 2.0.0 Continue")
        c.send(b"BDAT 48576 LAST\r\n" + b"z" * 48576)
        self.assertEqual(c.reply(), "250 2.0.0 OK: queued")
        c.cmd("MAIL FROM:<a@b>")
        c.cmd("RCPT TO:<c@d>")
        c.send(b"BDAT 1048577 LAST\r\n" + b"q" * 1048577)
        self.assertEqual(c.reply(), "552 5.3.4 Max message size exceeded")
        self.assertEqual(c.cmd("NOOP"), "250 2.0.0 I have successfully done nothing")
        c.close()

    def test_pipelining(self):
        c = self.relay.raw()
        c.reply()
        c.send(b"EHLO relaytest\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nhello\r\n.\r\n"
               b"MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nBDAT 2 LAST\r\nhiNOOP\r\nQUIT\r\n")
        want = ["\n".join(EHLO_LINES), "250 2.0.0 Roger, accepting mail from <a@b>",
                "250 2.0.0 I'll make sure <c@d> gets this", "354 Go ahead. End your data with <CR><LF>.<CR><LF>",
                "250 2.0.0 OK: queued", "250 2.0.0 Roger, accepting mail from <a@b>",
                "250 2.0.0 I'll make sure <c@d> gets this", "250 2.0.0 OK: queued",
                "250 2.0.0 I have successfully done nothing", "221 2.0.0 Bye"]
        self.assertEqual([c.reply() for _ in want], want)
        self.assertTrue(c.closed())
        c.close()

    def test_timeouts(self):
        # Both waits run side by side to keep the test short.
        results = {}

        def idle():
            c = self.relay.raw()
            c.reply()
            t0 = time.monotonic()
            results["idle"] = (c.reply(), time.monotonic() - t0, c.closed())
            c.close()

        def stalled():
            c = self.introduced()
            c.cmd("MAIL FROM:<a@b>")
            c.cmd("RCPT TO:<c@d>")
            c.cmd("DATA")
            c.send(b"the start of a message\r\n")
            t0 = time.monotonic()
            got = c.reply()
            results["data"] = (got, time.monotonic() - t0)
            # Nothing after the time-out is read as commands: the connection is gone.
            try:
                c.send(b"MAIL FROM:<x@y>\r\nRCPT TO:<c@d>\r\nDATA\r\nsmuggled\r\n.\r\n")
            except OSError:
                pass
            results["after"] = c.closed()
            c.close()

        threads = [threading.Thread(target=idle), threading.Thread(target=stalled)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        reply, waited, closed = results["idle"]
        self.assertEqual(reply, "421 4.4.2 Idle timeout, bye bye")
        self.assertGreaterEqual(waited, 4.5)
        self.assertTrue(closed)
        reply, waited = results["data"]
        self.assertEqual(reply, "421 4.4.2 Idle timeout, bye bye")
        self.assertGreaterEqual(waited, 4.5)
        self.assertTrue(results["after"])

    def test_garbage_input_leaves_the_relay_serving(self):
        rnd = random.Random(7)
        for i in range(20):
            c = self.relay.raw()
            c.reply()
            try:
                if i % 2:
                    c.send(b"EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n")
                c.send(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 20000))))
                if i % 3 == 0:
                    c.sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            c.close()
        with self.relay.smtp() as s:
            self.assertEqual(s.sendmail("a@example.com", ["b@example.com"], b"still here\r\n"), {})
        self.assertIsNone(self.relay.proc.poll())

    def test_connection_error_logged(self):
        c = self.relay.raw()
        c.reply()
        port = c.sock.getsockname()[1]
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()
        pattern = (r"(?m)^smtp/server \d{4}/\d\d/\d\d \d\d:\d\d:\d\d error handling 127\.0\.0\.1:%d: "
                   r"read tcp .*: connection reset by peer$" % port)
        deadline = time.monotonic() + 10
        while not re.search(pattern, self.relay.stderr()) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertRegex(self.relay.stderr(), pattern)


class ForwardingTest(unittest.TestCase):
    def test_failed_forward_gives_554_and_one_error_line(self):
        # A URL its service takes at start, to a port where nothing listens.
        relay = Relay("generic+http://user:hunter2@127.0.0.1:%d/path?token=sekrit" % free_port())
        try:
            with relay.smtp() as s:
                with self.assertRaises(smtplib.SMTPDataError) as ctx:
                    s.sendmail("a@example.com", ["b@example.com"], b"Subject: x\r\n\r\nhello\r\n")
                self.assertEqual(ctx.exception.smtp_code, 554)
                self.assertEqual(ctx.exception.smtp_error,
                                 b"5.0.0 Error: transaction failed: cannot forward message")
                self.assertEqual(s.noop()[0], 250)
            time.sleep(0.2)
            errors = [l for l in relay.log_lines() if l["level"] == "ERROR"]
            self.assertEqual(len(errors), 1, relay.stdout())
            self.assertEqual(list(errors[0]), ["time", "level", "msg"])
            self.assertTrue(errors[0]["msg"].startswith("Cannot forward message: "), errors[0]["msg"])
            for text in (relay.stdout(), relay.stderr()):
                self.assertNotIn("hunter2", text)
                self.assertNotIn("sekrit", text)
        finally:
            relay.stop()

    def test_unparsable_url_keeps_its_password_out_of_the_log(self):
        env = dict(os.environ, NOTIFICATION_URL="logger://user:hunter2@example.com:notaport/")
        env.pop("NOTIFICATION_URL_FILE", None)
        env.pop("CREDENTIALS_DIRECTORY", None)
        p = subprocess.run([RELAY, "--addr", f"127.0.0.1:{free_port()}"], env=env, capture_output=True, timeout=30)
        self.assertEqual(p.returncode, 1)
        errors = [json.loads(l) for l in p.stdout.decode().splitlines()]
        self.assertEqual([e["msg"] for e in errors],
                         ["Invalid notification URL from NOTIFICATION_URL: invalid port after host"])
        for text in (p.stdout, p.stderr):
            self.assertNotIn(b"hunter2", text)

    def test_accept_backoff_when_out_of_descriptors(self):
        relay = Relay("logger://", nofile=16)
        clients = []
        try:
            for _ in range(14):
                clients.append(socket.create_connection(("127.0.0.1", relay.port), timeout=5))
            # A session of a connection taken just before the limit may log between them.
            line = r"^smtp/server \d{4}/\d\d/\d\d \d\d:\d\d:\d\d accept error: .*too many open files; retrying in "

            def backoff():
                return [l for l in relay.stderr().splitlines() if " accept error: " in l][:2]
            deadline = time.monotonic() + 10
            while len(backoff()) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            first, second = backoff()
            self.assertRegex(first, line + r"5ms$")
            self.assertRegex(second, line + r"10ms$")
            for c in clients:
                c.close()
            clients = []
            # Serving goes on once descriptors are free again.
            c = relay.raw()
            self.assertEqual(c.reply(), "220 localhost ESMTP Service Ready")
            self.assertEqual(c.cmd("NOOP"), "250 2.0.0 I have successfully done nothing")
            c.close()
            self.assertIsNone(relay.proc.poll())
        finally:
            for c in clients:
                c.close()
            relay.stop()


class SilentWebhook:
    """A loopback socket that accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def close(self):
        self.stopped = True
        self.sock.close()
        for c in self.conns:
            c.close()


class ForwardTimeoutTest(unittest.TestCase):
    def test_silent_webhook_fails_the_message_after_the_deadline(self):
        hook = SilentWebhook()
        relay = Relay(f"generic+http://127.0.0.1:{hook.port}/hook", args=["--forward-timeout", "2s"])
        try:
            with relay.smtp() as s:
                s.sock.settimeout(15)
                t0 = time.monotonic()
                with self.assertRaises(smtplib.SMTPDataError) as ctx:
                    s.sendmail("a@example.com", ["b@example.com"], b"Subject: x\r\n\r\nhello\r\n")
                waited = time.monotonic() - t0
                self.assertEqual(ctx.exception.smtp_code, 554)
                self.assertEqual(ctx.exception.smtp_error,
                                 b"5.0.0 Error: transaction failed: cannot forward message")
                self.assertGreaterEqual(waited, 1.9)
                self.assertLess(waited, 6)
                self.assertEqual(s.noop()[0], 250)
            time.sleep(0.2)
            errors = [l for l in relay.log_lines() if l["level"] == "ERROR"]
            self.assertEqual([e["msg"] for e in errors], ["Cannot forward message: forwarding timed out after 2s"])
        finally:
            relay.stop()
            hook.close()

    def test_invalid_duration_is_a_bad_option(self):
        for value in ("abc", "10", "-1s", "0"):
            p = subprocess.run([RELAY, "--forward-timeout", value], capture_output=True, timeout=15,
                               env=dict(os.environ, NOTIFICATION_URL="logger://"))
            self.assertEqual(p.returncode, 2, value)
            err = p.stderr.decode()
            self.assertTrue(err.startswith('invalid value "%s" for flag -forward-timeout: ' % value), err)
            self.assertIn("-forward-timeout duration", err)
            self.assertIn("(default 10m0s)", err)


if __name__ == "__main__":
    unittest.main()
