"""The relay against services that misbehave: endless reply bodies, webhooks that never
answer, and a process limit that leaves no room for threads. The relay must keep its
memory and descriptors bounded and keep serving."""

import http.server
import os
import pwd
import re
import resource
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from relayproc import RELAY, Relay, free_port, wait_until

SANITIZED = bool(os.environ.get("BRIMLET_SANITIZE"))
MESSAGE = b"From: printer@example.org\r\nTo: admin@example.org\r\nSubject: toner\r\n\r\nlow\r\n"


def proc_status(pid, field):
    """A /proc/PID/status figure in kB (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def fd_targets(pid):
    """What the process holds open, for a failure message."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return sorted(out)


def expect(sock, code):
    """Reads one (possibly multi-line) reply and checks its code; returns its text."""
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("connection closed, wanted %d after %r" % (code, data))
        data += chunk
        lines = data.split(b"\r\n")
        if len(lines) > 1 and lines[-2][3:4] == b" ":
            break
    if not data.startswith(b"%d" % code):
        raise AssertionError("wanted %d, got %r" % (code, data))
    return data


def send_until_reply(port, message=MESSAGE):
    """Opens a session and sends one message; returns the socket, waiting for the final reply."""
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    expect(s, 220)
    for cmd, code in ((b"EHLO faults", 250), (b"MAIL FROM:<a@example.org>", 250),
                      (b"RCPT TO:<b@example.org>", 250), (b"DATA", 354)):
        s.sendall(cmd + b"\r\n")
        expect(s, code)
    s.sendall(message + b".\r\n")
    return s


def final_reply(sock):
    try:
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data
    finally:
        sock.close()


class EndlessHandler(http.server.BaseHTTPRequestHandler):
    """Answers 200 with a chunked body that does not end until the client goes away."""
    protocol_version = "HTTP/1.1"
    piece = b"x" * 65536

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with self.server.lock:
            self.server.requests += 1
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        deadline = time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(self.piece), self.piece))
        except OSError:
            pass
        self.close_connection = True

    def log_message(self, *args):
        pass


class EndlessHook(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, tls=None):
        self.lock = threading.Lock()
        self.requests = 0
        super().__init__(("127.0.0.1", 0), EndlessHandler)
        if tls:
            self.socket = tls.wrap_socket(self.socket, server_side=True)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]

    def close(self):
        self.shutdown()
        self.server_close()


class SilentHook:
    """Accepts connections and reads what comes, but never answers (except, with
    answer_first, the first request, with 204)."""

    def __init__(self, answer_first=False):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        self.answer_first = answer_first
        self.hung_up = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(conn)
                first = self.answer_first and len(self.conns) == 1
                if self.hung_up:
                    conn.close()
            if first:
                threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    @staticmethod
    def _answer(conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                data += conn.recv(65536)
            head, body = data.split(b"\r\n\r\n", 1)
            length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
            while len(body) < length:
                body += conn.recv(65536)
            conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")
        except (OSError, AttributeError):
            pass

    def accepted(self):
        with self.lock:
            return len(self.conns)

    def hang_up(self):
        """Closes every connection, and from now on each one as it comes."""
        with self.lock:
            self.hung_up = True
            for c in self.conns:
                c.close()

    def close(self):
        self.sock.close()
        self.hang_up()


def self_signed(folder):
    """A certificate for 127.0.0.1 and its key, written into folder."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


@unittest.skipUnless(os.path.exists(RELAY), "relay not built")
class EndlessReplyTest(unittest.TestCase):
    MESSAGES = 20
    RSS_LIMIT_KB = 64 * 1024

    def test_endless_reply_bodies_keep_memory_bounded(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        cert, key = self_signed(folder.name)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
        # A webhook whose reply body is read (up to the cap), and a service that looks only at the status.
        cases = [
            ("generic reads the body", None, "generic+http://127.0.0.1:{port}/hook"),
            ("googlechat drops the body", tls, "googlechat://127.0.0.1:{port}/v1/spaces/S/messages?key=K&token=T"),
        ]
        for name, context, url in cases:
            with self.subTest(name):
                hook = EndlessHook(context)
                self.addCleanup(hook.close)
                with Relay(url.format(port=hook.port), env={"SSL_CERT_FILE": cert}) as relay:
                    relay.wait_started()
                    socks = [send_until_reply(relay.port) for _ in range(self.MESSAGES)]
                    replies = [final_reply(s) for s in socks]
                    self.assertEqual([r[:3] for r in replies], [b"250"] * self.MESSAGES, replies)
                    self.assertEqual(hook.requests, self.MESSAGES)
                    peak = proc_status(relay.proc.pid, "VmHWM")
                    # A sanitizer's shadow memory and quarantine say nothing about the relay's own use.
                    if not SANITIZED:
                        self.assertLess(peak, self.RSS_LIMIT_KB, "peak RSS %d kB" % peak)
                    self.assertEqual(relay.errors(), [])


@unittest.skipUnless(os.path.exists(RELAY), "relay not built")
class SilentWebhookTest(unittest.TestCase):
    def test_deadline_fails_the_messages_and_returns_the_descriptors(self):
        hook = SilentHook()
        self.addCleanup(hook.close)
        with Relay(f"generic+http://127.0.0.1:{hook.port}/hook", args=["--forward-timeout", "2s"]) as relay:
            relay.wait_started()
            pid = relay.proc.pid
            idle = open_fds(pid)
            # The HTTP client of each connection loop makes its wake-up pair on first use and
            # keeps it. Every loop holds one epoll descriptor; one of them is the control loop's.
            loops = fd_targets(pid).count("anon_inode:[eventpoll]") - 1
            allowance = 2 * loops
            for round in range(2):
                t0 = time.monotonic()
                socks = [send_until_reply(relay.port) for _ in range(5)]
                self.assertTrue(wait_until(lambda: hook.accepted() >= 5 * (round + 1), 10))
                replies = [final_reply(s) for s in socks]
                waited = time.monotonic() - t0
                self.assertEqual([r[:4] for r in replies], [b"554 "] * 5, replies)
                self.assertLess(waited, 8)
                # Sessions and HTTP transfers are all gone again.
                self.assertTrue(wait_until(lambda: open_fds(pid) <= idle + allowance, 5),
                                "descriptors %d, idle %d + %d: %s" % (open_fds(pid), idle, allowance, fd_targets(pid)))
            self.assertTrue(relay.wait_for(lambda: len(relay.errors()) >= 10, 5))
            self.assertEqual([e["msg"] for e in relay.errors()],
                             ["Cannot forward message: forwarding timed out after 2s"] * 10)


def settled_rss(pid, seconds=1.0):
    """VmRSS in kB once the relay has had a moment (its sweep runs every 0.1 s)."""
    time.sleep(seconds)
    return proc_status(pid, "VmRSS")


def returned_rss(pid, below, seconds=10.0):
    """VmRSS in kB once it is below the given figure, or after the time is up: a loaded
    machine may run the relay's sweep late."""
    wait_until(lambda: proc_status(pid, "VmRSS") < below, seconds)
    return proc_status(pid, "VmRSS")


def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


@unittest.skipUnless(os.path.exists(RELAY), "relay not built")
@unittest.skipIf(SANITIZED, "a sanitizer's shadow memory says nothing about the relay's own use")
class SilentTlsClientsTest(unittest.TestCase):
    CLIENTS = 2000
    PER_CLIENT_KB = 5

    def test_silent_tls_clients_cost_little_and_their_memory_goes_back(self):
        many_descriptors()
        if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < 2 * self.CLIENTS + 100:
            self.skipTest("too few descriptors")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        cert, key = self_signed(folder.name)
        tls_port = free_port()
        with Relay("logger://", args=["--tls-cert", cert, "--tls-key", key, "--tls-addr", f"127.0.0.1:{tls_port}"],
                   preexec_fn=many_descriptors) as relay:
            relay.wait_started(tls_port)
            pid = relay.proc.pid
            idle = settled_rss(pid)
            idle_fds = open_fds(pid)
            clients = []
            try:
                for _ in range(self.CLIENTS):
                    clients.append(socket.create_connection(("127.0.0.1", tls_port), timeout=10))
                self.assertTrue(wait_until(lambda: open_fds(pid) >= idle_fds + self.CLIENTS, 5))
                held = settled_rss(pid, 0.5)
            finally:
                for c in clients:
                    c.close()
            per_client = (held - idle) / self.CLIENTS
            self.assertLess(per_client, self.PER_CLIENT_KB, "idle %d kB, with the clients %d kB" % (idle, held))
            self.assertTrue(wait_until(lambda: open_fds(pid) <= idle_fds, 5))
            after = returned_rss(pid, 1.2 * idle)
            self.assertLess(after, 1.2 * idle, "idle %d kB, after the clients %d kB" % (idle, after))
            self.assertEqual(relay.errors(), [])


@unittest.skipUnless(os.path.exists(RELAY), "relay not built")
@unittest.skipIf(SANITIZED, "a sanitizer's shadow memory says nothing about the relay's own use")
class StuckMessagesTest(unittest.TestCase):
    STUCK = 1000
    PER_MESSAGE_KB = 16

    def test_messages_waiting_on_a_silent_webhook_cost_little_and_their_memory_goes_back(self):
        many_descriptors()
        hook = SilentHook(answer_first=True)
        self.addCleanup(hook.close)
        with Relay(f"generic+http://127.0.0.1:{hook.port}/hook", preexec_fn=many_descriptors) as relay:
            relay.wait_started()
            pid = relay.proc.pid
            # One message first, so that what the first forward sets up once counts as idle.
            self.assertEqual(final_reply(send_until_reply(relay.port))[:4], b"250 ")
            idle = settled_rss(pid)
            socks = [send_until_reply(relay.port) for _ in range(self.STUCK)]
            try:
                self.assertLess(all_in_hand(hook), self.STUCK)
                stuck = settled_rss(pid, 0.5)
                hook.hang_up()
                replies = [final_reply(s) for s in socks]
            finally:
                for s in socks:
                    s.close()
            self.assertEqual([r[:4] for r in replies], [b"554 "] * self.STUCK)
            per_message = (stuck - idle) / self.STUCK - len(MESSAGE) / 1024
            self.assertLess(per_message, self.PER_MESSAGE_KB, "idle %d kB, with the messages %d kB" % (idle, stuck))
            # What stays is the heap's fragments between pages still in use (about a sixth of
            # the peak's growth here, more on a loaded machine); a leak would keep it all.
            kept = stuck - (stuck - idle) * 2 / 3
            after = returned_rss(pid, kept)
            self.assertLess(after, kept, "idle %d kB, with the messages %d kB, after them %d kB" % (idle, stuck, after))


def all_in_hand(hook):
    """Waits until the relay has every message in hand, and gives the webhook's connections.

    A loop runs a few transfers to one origin at once; the rest wait their turn without a
    connection, so the count stops growing short of the number of messages."""
    seen, deadline = -1, time.monotonic() + 15
    while (hook.accepted() != seen or seen == 0) and time.monotonic() < deadline:
        seen = hook.accepted()
        time.sleep(1)
    return seen


def nobody():
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        return None


@unittest.skipUnless(os.path.exists(RELAY), "relay not built")
@unittest.skipUnless(os.geteuid() == 0 and nobody(), "needs root to run the relay as an unprivileged user")
class ThreadLimitTest(unittest.TestCase):
    STUCK = 60

    def test_stuck_messages_leave_the_listener_serving_under_a_process_limit(self):
        user = nobody()
        # Other processes of the same user count against the limit too.
        busy = sum(1 for p in os.listdir("/proc") if p.isdigit() and os.stat(f"/proc/{p}").st_uid == user.pw_uid)
        if busy > 5:
            self.skipTest("user nobody already runs %d processes" % busy)

        def drop():
            resource.setrlimit(resource.RLIMIT_NPROC, (40, 40))
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)

        hook = SilentHook()
        self.addCleanup(hook.close)
        with Relay(f"generic+http://127.0.0.1:{hook.port}/hook", preexec_fn=drop) as relay:
            relay.wait_started()
            socks = [send_until_reply(relay.port) for _ in range(self.STUCK)]
            self.addCleanup(lambda: [s.close() for s in socks])
            self.assertGreater(all_in_hand(hook), 0)
            t0 = time.monotonic()
            with socket.create_connection(("127.0.0.1", relay.port), timeout=10) as s:
                greeting = expect(s, 220)
                s.sendall(b"NOOP\r\n")
                expect(s, 250)
            self.assertLess(time.monotonic() - t0, 1.0, greeting)
            self.assertIsNone(relay.proc.poll())
            self.assertEqual(relay.errors(), [])


if __name__ == "__main__":
    unittest.main()
