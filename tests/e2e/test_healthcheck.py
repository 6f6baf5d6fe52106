"""`brimlet healthcheck`: the container's probe of the relay's SMTP port."""
import os
import socket
import struct
import subprocess
import threading
import time
import unittest

from relayproc import Relay, free_port

CLI = os.environ.get("BRIMLET_CLI_BIN", os.path.join(os.path.dirname(__file__), "../../build/brimlet"))


def healthcheck(*args, timeout=30):
    started = time.monotonic()
    p = subprocess.run([CLI, "healthcheck", *args], capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode(), time.monotonic() - started


class FakeServer:
    """A loopback listener that answers each connection with `greeting` (None: says nothing)
    and records what the client sent."""

    def __init__(self, greeting, port=0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind(("127.0.0.1", port))
        except OSError:
            self.sock.close()
            raise
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.greeting = greeting
        self.received = b""
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            if self.greeting is None:
                time.sleep(6)
                return
            conn.sendall(self.greeting)
            try:
                while b"\n" not in self.received:
                    chunk = conn.recv(100)
                    if not chunk:
                        return
                    self.received += chunk
                conn.sendall(b"221 2.0.0 Bye\r\n")
            except OSError:
                pass

    def close(self):
        self.sock.close()
        self.thread.join(timeout=10)


class Healthcheck(unittest.TestCase):

    def quiet_relay(self, args=None):
        """A started relay whose log lines so far are set aside."""
        relay = Relay(url="logger://", args=args).wait_started()
        self.addCleanup(relay.stop)
        time.sleep(0.3)
        return relay, len(relay.lines), len(relay.err_lines)

    def test_healthy_relay_passes_and_logs_nothing(self):
        relay, lines, err_lines = self.quiet_relay()
        for _ in range(5):
            code, out, err, _ = healthcheck(relay.addr)
            self.assertEqual((code, out, err), (0, "", ""))
        time.sleep(0.5)
        self.assertEqual(relay.lines[lines:], [])
        self.assertEqual(relay.err_lines[err_lines:], [])
        self.assertIsNone(relay.proc.poll())

    def test_dropped_connection_is_logged(self):
        # What the probe avoids, so that the test above would see it: a connection reset under
        # the relay leaves an error line.
        relay, _, err_lines = self.quiet_relay()
        s = socket.create_connection(("127.0.0.1", relay.port))
        s.recv(100)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        self.assertTrue(relay.wait_for(lambda: len(relay.err_lines) > err_lines, timeout=5))
        self.assertIn("error", relay.err_lines[-1])

    def test_nothing_listening(self):
        code, out, err, _ = healthcheck("127.0.0.1:%d" % free_port())
        self.assertEqual((code, out), (1, ""))
        self.assertRegex(err, r"^brimlet: healthcheck 127\.0\.0\.1:\d+: connect: Connection refused\n$")

    def test_refused_client(self):
        relay, _, _ = self.quiet_relay(args=["--allow", "10.0.0.0/8"])
        code, out, err, _ = healthcheck(relay.addr)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "brimlet: healthcheck %s: greeted with 554 5.7.1 Access denied: "
                              "your address is not allowed\n" % relay.addr)

    def test_silent_server_times_out(self):
        server = FakeServer(None)
        self.addCleanup(server.close)
        code, out, err, took = healthcheck("127.0.0.1:%d" % server.port)
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "brimlet: healthcheck 127.0.0.1:%d: no greeting within 3s\n" % server.port)
        self.assertLess(took, 5.5)

    def test_multiline_greeting_then_quit(self):
        server = FakeServer(b"220-first line\r\n220 ready\r\n")
        self.addCleanup(server.close)
        code, out, err, _ = healthcheck("127.0.0.1:%d" % server.port)
        self.assertEqual((code, out, err), (0, "", ""))
        server.thread.join(timeout=10)
        self.assertEqual(server.received, b"QUIT\r\n")

    def test_bad_arguments(self):
        code, out, err, _ = healthcheck("no-port")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, "brimlet: healthcheck no-port: address no-port: missing port in address\n")
        code, out, err, _ = healthcheck("127.0.0.1:1", "127.0.0.1:2")
        self.assertEqual((code, out), (2, ""))
        self.assertIn("usage: brimlet healthcheck [HOST:PORT]", err)

    def test_default_address(self):
        try:
            server = FakeServer(b"220 ready\r\n", port=2525)
        except OSError:
            self.skipTest("127.0.0.1:2525 is taken on this host")
        self.addCleanup(server.close)
        code, out, err, _ = healthcheck()
        self.assertEqual((code, out, err), (0, "", ""))
        server.thread.join(timeout=10)
        self.assertEqual(server.received, b"QUIT\r\n")


if __name__ == "__main__":
    unittest.main()
