#!/usr/bin/env python3
"""The relay under the faults of an attack, on loopback, each case bounded in count and time.

  silent-tls N  N clients connect to the TLS address and send nothing: the relay's RSS
                before, with them (per client) and after they left.
  health        the relay limited to 256 descriptors, 400 silent SMTP clients: how long
                20 /healthz probes take, and the relay's CPU meanwhile.
  refused S     clients from ever new loopback addresses outside --allow for S seconds:
                connections refused, log lines and bytes.
  stuck N       N messages waiting on a webhook that never answers: the relay's RSS
                before, with them (per message) and after they failed.

  bench/attack.py [--relay build/brimlet-relay] silent-tls 10000 | health | refused 5 | stuck 2000
"""

import argparse
import http.client
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import relayproc  # noqa: E402
from test_faults import SilentHook, all_in_hand, self_signed  # noqa: E402

MESSAGE = b"From: printer@example.org\r\nTo: admin@example.org\r\nSubject: toner\r\n\r\n" + b"x" * 950 + b"\r\n"


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def mib(kb):
    return "%.1f MiB" % (kb / 1024)


def all_descriptors():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def settle(pid, seconds=1.0):
    time.sleep(seconds)
    return status_kb(pid, "VmRSS")


def wait_until(check, seconds):
    deadline = time.monotonic() + seconds
    while not check() and time.monotonic() < deadline:
        time.sleep(0.05)
    return check()


def silent_tls(n):
    all_descriptors()
    with tempfile.TemporaryDirectory() as folder:
        cert, key = self_signed(folder)
        tls_port = relayproc.free_port()
        with relayproc.Relay("logger://", args=["--tls-cert", cert, "--tls-key", key,
                                                "--tls-addr", f"127.0.0.1:{tls_port}"],
                             preexec_fn=all_descriptors) as relay:
            relay.wait_started(tls_port)
            pid = relay.proc.pid
            idle = settle(pid)
            idle_fds = fds(pid)
            clients = []
            t0 = time.monotonic()
            try:
                # Four threads connect, so that all are open well within the read time-out (5 s).
                def connect(k):
                    for _ in range(k):
                        clients.append(socket.create_connection(("127.0.0.1", tls_port), timeout=10))
                threads = [threading.Thread(target=connect, args=(n // 4 + (i < n % 4),)) for i in range(4)]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
                took = time.monotonic() - t0
                wait_until(lambda: fds(pid) >= idle_fds + n, 5)
                held, open_now = settle(pid, 1.0), fds(pid) - idle_fds
                peak = status_kb(pid, "VmHWM")
            finally:
                for c in clients:
                    c.close()
            wait_until(lambda: fds(pid) <= idle_fds, 10)
            after = settle(pid)
            print(f"silent TLS clients: {n} connected in {took:.1f} s, {open_now} open in the relay")
            print(f"  relay RSS idle {mib(idle)}, with the clients {mib(held)} "
                  f"({(held - idle) / open_now:.2f} KiB a client open; peak {mib(peak)}, "
                  f"{(peak - idle) / n:.2f} KiB a client), after they left {mib(after)} "
                  f"({100 * (after - idle) / idle:+.0f} % of idle)")


def health(probes=20):
    mport = relayproc.free_port()

    def few():
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

    with relayproc.Relay("logger://", args=["--metrics-addr", f"127.0.0.1:{mport}"], preexec_fn=few) as relay:
        relay.wait_started(mport)
        pid = relay.proc.pid
        clients = [socket.create_connection(("127.0.0.1", relay.port), timeout=10) for _ in range(400)]
        try:
            relay.wait_for(lambda: any("too many open files" in l for l in relay.err_lines), 10)
            c0, t0 = cpu_seconds(pid), time.monotonic()
            took = []
            for _ in range(probes):
                start = time.monotonic()
                c = http.client.HTTPConnection("127.0.0.1", mport, timeout=10)
                try:
                    c.request("GET", "/healthz")
                    r = c.getresponse()
                    r.read()
                    ok = r.status == 200
                except OSError:
                    ok = False
                finally:
                    c.close()
                took.append((time.monotonic() - start, ok))
                time.sleep(0.05)
            cpu = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
            lines = sum("accept error" in l for l in relay.err_lines)
        finally:
            for c in clients:
                c.close()
        print("probes, ms:", " ".join("%.1f" % (1000 * t) for t, _ in took))
        times = sorted(t for t, _ in took)
        print(f"health under descriptor exhaustion: {sum(ok for _, ok in took)}/{probes} probes answered 200; "
              f"median {1000 * times[len(times) // 2]:.1f} ms, slowest {1000 * times[-1]:.1f} ms; "
              f"relay CPU {100 * cpu:.0f} % of a core; {lines} accept error lines")


def refused(seconds):
    with relayproc.Relay("logger://", args=["--allow", "10.0.0.0/8"]) as relay:
        relay.wait_for(lambda: any("Starting server at" in l for l in relay.lines))
        time.sleep(0.2)
        count, t0 = 0, time.monotonic()
        while time.monotonic() - t0 < seconds:
            a = 2 + count
            addr = f"127.{(a >> 16) & 255}.{(a >> 8) & 255}.{a & 255}"
            try:
                with socket.socket() as s:
                    s.settimeout(5)
                    s.bind((addr, 0))
                    s.connect(("127.0.0.1", relay.port))
                    s.recv(100)
                count += 1
            except OSError:
                time.sleep(0.01)
        time.sleep(0.5)
        with relay._cond:
            lines = [l for l in relay.lines if "Refused connection" in l]
        print(f"refused clients from {count} addresses in {seconds} s: {len(lines)} log lines, "
              f"{sum(len(l) for l in lines)} bytes")


def send(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    f = s.makefile("rb")
    f.readline()
    for cmd in (b"EHLO bench", b"MAIL FROM:<a@example.org>", b"RCPT TO:<b@example.org>", b"DATA"):
        s.sendall(cmd + b"\r\n")
        while True:
            line = f.readline()
            if line[3:4] != b"-":
                break
    s.sendall(MESSAGE + b".\r\n")
    return s, f


def stuck(n):
    all_descriptors()
    hook = SilentHook(answer_first=True)
    with relayproc.Relay(f"generic+http://127.0.0.1:{hook.port}/hook", preexec_fn=all_descriptors) as relay:
        relay.wait_started()
        pid = relay.proc.pid
        s, f = send(relay.port)
        f.readline()
        s.close()
        idle = settle(pid)
        t0 = time.monotonic()
        sessions = [send(relay.port) for _ in range(n)]
        took = time.monotonic() - t0
        all_in_hand(hook)
        held = settle(pid, 1.0)
        webhook = hook.accepted()
        hook.hang_up()
        replies = [f.readline()[:3] for _, f in sessions]
        for s, f in sessions:
            f.close()
            s.close()
        after = settle(pid)
        print(f"stuck messages: {n} of {len(MESSAGE)} bytes sent in {took:.1f} s, {webhook} webhook "
              f"connections; replies {sorted(set(replies))}")
        print(f"  relay RSS idle {mib(idle)}, with them {mib(held)} ({(held - idle) / n:.2f} KiB a message), "
              f"after they failed {mib(after)} ({100 * (after - idle) / idle:+.0f} % of idle)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--relay", default=os.path.join(HERE, "..", "build", "brimlet-relay"))
    p.add_argument("case", choices=["silent-tls", "health", "refused", "stuck"])
    p.add_argument("n", nargs="?", type=int)
    a = p.parse_args()
    relayproc.RELAY = os.path.abspath(a.relay)
    if a.case == "silent-tls":
        silent_tls(a.n or 10000)
    elif a.case == "health":
        health()
    elif a.case == "refused":
        refused(a.n or 5)
    else:
        stuck(a.n or 2000)


if __name__ == "__main__":
    main()
