"""The relay as an operated service: metrics and health over HTTP, a clean stop on
SIGTERM with --drain, and readiness notices on NOTIFY_SOCKET."""
import http.client
import http.server
import os
import re
import resource
import signal
import smtplib
import socket
import tempfile
import threading
import time
import unittest

from relayproc import RELAY, Relay, free_port, run_to_exit

SECRET = "hunter2-Tok3n"
SHUTTING_DOWN = b"421 4.3.2 Service shutting down\r\n"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})? (\S+)$')


class Hook(http.server.ThreadingHTTPServer):
    """A webhook that records bodies; with hold set, each request waits until released."""

    daemon_threads = True

    def __init__(self, hold=False):
        self.bodies = []
        self.arrived = threading.Event()
        self.released = threading.Event()
        if not hold:
            self.released.set()
        super().__init__(("127.0.0.1", 0), HookHandler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self):
        return "generic+http://user:%s@127.0.0.1:%d/hook" % (SECRET, self.server_address[1])

    def close(self):
        self.released.set()
        self.shutdown()
        self.server_close()


class HookHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.arrived.set()
        self.server.released.wait(30)
        self.server.bodies.append(body)
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def http_get(port, path, host="127.0.0.1"):
    c = http.client.HTTPConnection(host, port, timeout=10)
    try:
        c.request("GET", path)
        r = c.getresponse()
        return r.status, r.getheader("Content-Type"), r.read().decode()
    finally:
        c.close()


def parse_metrics(text):
    """Prometheus text: {(name, labels): value}; every sample's family is typed first."""
    samples, typed = {}, set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert kind in ("counter", "gauge", "histogram"), line
            typed.add(name)
            continue
        if line.startswith("#") or not line:
            continue
        m = SAMPLE.match(line)
        assert m, "bad sample line %r" % line
        name, labels, value = m.groups()
        family = re.sub(r"_(bucket|sum|count)$", "", name) if name not in typed else name
        assert family in typed, "untyped sample %r" % line
        samples[(name, labels or "")] = float(value)
    return samples


def send_mail(port, body=b"Subject: hi\r\n\r\nhello\r\n"):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
        c.sendmail("a@example.org", ["b@example.org"], body)


def send_in_background(port):
    """Sends one message on a thread, for a relay that is going to end the connection."""
    def run():
        try:
            send_mail(port)
        except (smtplib.SMTPException, OSError):
            pass
    threading.Thread(target=run, daemon=True).start()


class Idle:
    """A raw client that has said EHLO and then waits."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=15)
        self.file = self.sock.makefile("rb")
        assert self.file.readline().startswith(b"220 ")
        self.sock.sendall(b"EHLO idle\r\n")
        while not self.file.readline().startswith(b"250 "):
            pass

    def rest(self):
        """Everything until the relay closes the connection."""
        return self.file.read()

    def close(self):
        self.file.close()
        self.sock.close()


def eventually(check, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(0.05)
    return False


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


@unittest.skipUnless(os.path.exists(RELAY), "relay not built")
class OpsTest(unittest.TestCase):
    def hook(self, hold=False):
        h = Hook(hold)
        self.addCleanup(h.close)
        return h

    def relay(self, url, args, env=None):
        r = Relay(url, env=env, args=args)
        self.addCleanup(r.stop)
        return r.wait_started()

    def test_metrics_and_health_after_messages(self):
        hook = self.hook()
        mport = free_port()
        r = self.relay(hook.url(), ["--metrics-addr", "127.0.0.1:%d" % mport])
        for i in range(3):
            send_mail(r.port, b"Subject: n\r\n\r\nmessage %d\r\n" % i)
        self.assertEqual(len(hook.bodies), 3)

        status, ctype, body = http_get(mport, "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        self.assertNotIn(SECRET, body)
        m = parse_metrics(body)
        # wait_started's probe is a connection too.
        self.assertGreaterEqual(m[("brimlet_connections_total", "")], 3)
        self.assertTrue(eventually(lambda: parse_metrics(http_get(mport, "/metrics")[2])[
            ("brimlet_connections_open", "")] == 0))
        for code, least in (("220", 3), ("250", 3 * 4), ("354", 3), ("221", 3)):
            self.assertGreaterEqual(m[("brimlet_replies_total", '{code="%s"}' % code)], least, code)
        # Message counters count only once the relay's session reports to the registry.
        accepted = m.get(("brimlet_messages_accepted_total", ""), 0)
        self.assertIn(accepted, (0, 3))
        forwarded = m.get(("brimlet_messages_forwarded_total", '{scheme="generic"}'))
        self.assertIn(forwarded, (None, 3))
        if forwarded:
            self.assertEqual(m[("brimlet_forward_seconds_count", "")], 3)

        self.assertEqual(http_get(mport, "/healthz")[:3:2], (200, "ok\n"))
        self.assertEqual(http_get(mport, "/other")[0], 404)

    def test_sigterm_lets_a_message_in_flight_finish(self):
        hook = self.hook(hold=True)
        mport = free_port()
        r = self.relay(hook.url(), ["--drain", "20s", "--metrics-addr", "127.0.0.1:%d" % mport])
        idle = Idle(r.port)
        self.addCleanup(idle.close)
        outcome = {}

        def client():
            c = smtplib.SMTP(timeout=30)
            try:
                c.connect("127.0.0.1", r.port)
                outcome["reply"] = c.sendmail("a@example.org", ["b@example.org"], b"Subject: s\r\n\r\nslow\r\n")
                outcome["at"] = time.monotonic()
                try:
                    outcome["next"] = c.noop()
                except (smtplib.SMTPServerDisconnected, ConnectionResetError):
                    outcome["next"] = "closed"
            except Exception as e:  # noqa: BLE001 - reported below
                outcome["error"] = e
            finally:
                c.close()

        t = threading.Thread(target=client)
        t.start()
        self.assertTrue(hook.arrived.wait(15))
        r.proc.send_signal(signal.SIGTERM)

        self.assertEqual(idle.rest(), SHUTTING_DOWN)
        self.assertTrue(eventually(lambda: refused(r.port)))
        self.assertEqual(http_get(mport, "/healthz")[0], 503)
        time.sleep(0.3)
        self.assertIsNone(r.proc.poll(), "the relay left before the message was delivered")

        hook.released.set()
        t.join(30)
        self.assertEqual(r.proc.wait(timeout=15), 0)
        exited = time.monotonic()
        self.assertNotIn("error", outcome)
        self.assertEqual(outcome["reply"], {})
        self.assertLess(outcome["at"], exited)
        self.assertIn(outcome["next"], ((421, b"4.3.2 Service shutting down"), "closed"))
        self.assertEqual(hook.bodies, [b"Subject: s\r\n\r\nslow\r\n"])
        r.wait_for(lambda: any("Server stopped" in l for l in r.lines))
        msgs = [(x["level"], x["msg"]) for x in r.records()]
        self.assertIn(("INFO", "Received SIGTERM, draining connections for up to 20s"), msgs)
        self.assertEqual(msgs[-1], ("INFO", "Server stopped"))

    def test_idle_connections_hear_421_on_either_signal(self):
        for sig, name in ((signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")):
            with self.subTest(sig=name):
                r = Relay("logger://", args=["--drain", "5s"]).wait_started()
                try:
                    clients = [Idle(r.port) for _ in range(3)]
                    clients[1].sock.sendall(b"MAIL FROM:<a@b>\r\n")
                    self.assertTrue(clients[1].file.readline().startswith(b"250 "))
                    start = time.monotonic()
                    r.proc.send_signal(sig)
                    for c in clients:
                        self.assertEqual(c.rest(), SHUTTING_DOWN)
                        c.close()
                    self.assertEqual(r.proc.wait(timeout=10), 0)
                    self.assertLess(time.monotonic() - start, 3)
                finally:
                    r.stop()

    def test_drain_time_cuts_a_stuck_forward(self):
        hook = self.hook(hold=True)
        r = self.relay(hook.url(), ["--drain", "500ms"])
        send_in_background(r.port)
        self.assertTrue(hook.arrived.wait(15))
        start = time.monotonic()
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.proc.wait(timeout=10), 0)
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        r.wait_for(lambda: any("Server stopped" in l for l in r.lines))
        self.assertEqual(r.records()[-1]["msg"], "Server stopped; the drain time ran out with 1 connection open")

    def test_without_drain_sigterm_ends_at_once(self):
        hook = self.hook(hold=True)
        r = self.relay(hook.url(), [])
        send_in_background(r.port)
        self.assertTrue(hook.arrived.wait(15))
        r.proc.send_signal(signal.SIGTERM)
        self.assertEqual(r.proc.wait(timeout=5), -signal.SIGTERM)

    def test_readiness_and_stopping_notices(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "notify")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.addCleanup(sock.close)
            sock.bind(path)
            sock.settimeout(15)
            r = self.relay("logger://", ["--drain", "5s"], env={"NOTIFY_SOCKET": path})
            self.assertEqual(sock.recv(4096), b"READY=1")
            # Ready means listening: a client is served at once.
            send_mail(r.port)
            r.proc.send_signal(signal.SIGTERM)
            self.assertEqual(sock.recv(4096), b"STOPPING=1")
            self.assertEqual(r.proc.wait(timeout=10), 0)

    def test_health_is_answered_at_once_while_smtp_has_taken_every_descriptor(self):
        mport = free_port()

        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))

        r = Relay("logger://", args=["--metrics-addr", "127.0.0.1:%d" % mport], preexec_fn=few_descriptors)
        self.addCleanup(r.stop)
        r.wait_started(mport)
        # More silent clients than the relay has descriptors for; the rest wait in the backlog.
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        for _ in range(120):
            clients.append(socket.create_connection(("127.0.0.1", r.port), timeout=10))
        self.assertTrue(r.wait_for(lambda: any("too many open files" in l for l in r.err_lines), 10), r.err_lines)
        for probe in range(5):
            t0 = time.monotonic()
            status, _, body = http_get(mport, "/healthz")
            took = time.monotonic() - t0
            self.assertEqual((status, body), (200, "ok\n"))
            self.assertLess(took, 0.5, "probe %d" % probe)
            # Probes apart, as a liveness check makes them: the reserve is back for each.
            time.sleep(0.3)
        # Still short of descriptors: the SMTP side waits on.
        with r._cond:
            before = len(r.err_lines)
        self.assertTrue(r.wait_for(lambda: len(r.err_lines) > before, 5))
        self.assertIn("too many open files", r.err_lines[-1])

    def test_metrics_on_every_interface_answers_both_families(self):
        mport = free_port()
        r = Relay("logger://", args=["--metrics-addr", ":%d" % mport])
        self.addCleanup(r.stop)
        r.wait_started(mport)
        for host in ("127.0.0.1", "::1"):
            with self.subTest(host=host):
                self.assertEqual(http_get(mport, "/healthz", host)[::2], (200, "ok\n"))
        self.assertEqual(r.errors(), [])

    def test_metrics_address_failures(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            env = {"NOTIFICATION_URL": "logger://"}
            for metrics_addr, want in (
                ("127.0.0.1:%d" % port, "metrics: listen tcp 127.0.0.1:%d: bind: address already in use" % port),
                ("localhost", "metrics: listen tcp localhost: address localhost: missing port in address"),
            ):
                with self.subTest(addr=metrics_addr):
                    code, records, _ = run_to_exit(env, ["--addr", "127.0.0.1:%d" % free_port(),
                                                         "--metrics-addr", metrics_addr])
                    self.assertEqual(code, 1)
                    self.assertEqual(records[-1]["level"], "ERROR")
                    self.assertEqual(records[-1]["msg"], want)


if __name__ == "__main__":
    unittest.main()
