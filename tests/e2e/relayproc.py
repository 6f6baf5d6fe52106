"""Starts the built relay on a free loopback port and collects its log lines."""
import json
import os
import random
import socket
import subprocess
import threading
import time

RELAY = os.environ.get("BRIMLET_RELAY_BIN", os.path.join(os.path.dirname(__file__), "../../build/brimlet-relay"))


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port free on every address, below the range the kernel takes client ports from: one
    the kernel hands out could become another test's source port before the relay binds it."""
    high = _ephemeral_low()
    for _ in range(100):
        port = random.randint(10000, high - 1)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port")


class Relay:
    """The relay as a child process; stdout lines are parsed as JSON."""

    def __init__(self, url=None, env=None, args=None, port=None, preexec_fn=None):
        self.port = port or free_port()
        self.addr = f"127.0.0.1:{self.port}"
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("NOTIFICATION_URL", "NOTIFICATION_URL_FILE", "CREDENTIALS_DIRECTORY")}
        if url is not None:
            full_env["NOTIFICATION_URL"] = url
        full_env.update(env or {})
        cmd = [RELAY, "--addr", self.addr] + (args or [])
        self.proc = subprocess.Popen(cmd, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        self.lines = []
        self.err_lines = []
        self._cond = threading.Condition()
        self._pumps = [threading.Thread(target=self._pump, args=(stream, into), daemon=True)
                       for stream, into in ((self.proc.stdout, self.lines), (self.proc.stderr, self.err_lines))]
        for t in self._pumps:
            t.start()

    def _pump(self, stream, into):
        for raw in stream:
            with self._cond:
                into.append(raw.decode("utf-8", "replace"))
                self._cond.notify_all()

    def wait_for(self, predicate, timeout=15):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def wait_started(self, *more_ports):
        """Waits until the relay accepts on its port and on more_ports (e.g. its TLS port)."""
        ok = self.wait_for(lambda: any("Starting server at" in l for l in self.lines))
        if not ok:
            raise RuntimeError("relay did not start: %r %r" % (self.lines, self.err_lines))
        # The listeners bind one after the other right after the log line.
        for port in (self.port,) + more_ports:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise RuntimeError("relay not accepting on port %d" % port)
                    time.sleep(0.05)
        return self

    def records(self):
        with self._cond:
            return [json.loads(l) for l in self.lines]

    def errors(self):
        return [r for r in self.records() if r["level"] == "ERROR"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        # The pumps end at the pipes' end of file; then the pipes can go.
        for t in self._pumps:
            t.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()



def wait_until(predicate, timeout=30):
    """Polls predicate until it holds or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def run_to_exit(env=None, args=None, timeout=15):
    """Runs the relay expecting it to exit; returns (status, stdout records, stderr text)."""
    full_env = {k: v for k, v in os.environ.items()
                if k not in ("NOTIFICATION_URL", "NOTIFICATION_URL_FILE", "CREDENTIALS_DIRECTORY")}
    full_env.update(env or {})
    p = subprocess.run([RELAY] + (args or []), env=full_env, capture_output=True, timeout=timeout)
    records = [json.loads(l) for l in p.stdout.decode().splitlines() if l.strip()]
    return p.returncode, records, p.stderr.decode()
