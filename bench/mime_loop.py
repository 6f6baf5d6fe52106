#!/usr/bin/env python3
"""How much decoding hostile MIME mail delays other clients.

Starts the relay with --mime (forwarding to logger://) on a free loopback port. A probe
client measures, every 20 ms, the greeting round trip of a new connection (connect to
220) and the NOOP round trip of one connection kept open: first for a few seconds alone,
then while SENDERS clients keep sending a message nested DEPTH multiparts deep. Bounded:
each sender sends at most MESSAGES messages, and the loaded phase ends after SECONDS.

    bench/mime_loop.py RELAY [--senders 4] [--depth 15000] [--html BYTES] [--messages 50] [--seconds 15] [--raw]

--html BYTES sends instead a message nested 99 deep around an HTML part of that size, which
the relay decodes in full; --raw starts the relay without --mime: the cost of taking in the
same mail, for comparison.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def nested(depth):
    parts = ["Subject: deep\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=0\r\n\r\n"]
    for i in range(1, depth):
        parts.append("--%x\r\nContent-Type: multipart/mixed; boundary=%x\r\n\r\n" % (i - 1, i))
    parts.append("--%x\r\n\r\nbottom\r\n" % (depth - 1))
    return "".join(parts).encode()


def nested_html(size):
    parts = ["Subject: html\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n"]
    for i in range(1, 100):
        parts.append("--b%d\r\nContent-Type: multipart/mixed; boundary=b%d\r\n\r\n" % (i - 1, i))
    parts.append("--b99\r\nContent-Type: text/html\r\n\r\n")
    head = "".join(parts)
    return (head + "<p>x</p>\r\n" * ((size - len(head)) // 10)).encode()


def reply(f):
    while True:
        line = f.readline()
        if not line or line[3:4] != b"-":
            return line


def send(port, message):
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        f = s.makefile("rb")
        reply(f)
        for cmd in (b"EHLO bench", b"MAIL FROM:<a@lan>", b"RCPT TO:<b@lan>", b"DATA"):
            s.sendall(cmd + b"\r\n")
            reply(f)
        s.sendall(message + b".\r\n")
        code = reply(f)
        s.sendall(b"QUIT\r\n")
        reply(f)
        return code


def probe(port, stop, greetings, noops):
    keep = socket.create_connection(("127.0.0.1", port), timeout=30)
    kf = keep.makefile("rb")
    reply(kf)
    keep.sendall(b"EHLO probe\r\n")
    reply(kf)
    while not stop.is_set():
        t0 = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.makefile("rb").readline()
            greetings.append((time.perf_counter() - t0) * 1000)
            s.sendall(b"QUIT\r\n")
        t0 = time.perf_counter()
        keep.sendall(b"NOOP\r\n")
        reply(kf)
        noops.append((time.perf_counter() - t0) * 1000)
        time.sleep(0.02)
    keep.close()


def summary(name, values):
    values = sorted(values)
    p90 = values[int(len(values) * 0.9) - 1] if len(values) >= 10 else values[-1]
    return "%s: n=%d median %.1f ms, p90 %.1f ms, max %.1f ms" % (
        name, len(values), statistics.median(values), p90, values[-1])


def phase(port, seconds, senders, message, messages):
    stop = threading.Event()
    greetings, noops, sent = [], [], []
    p = threading.Thread(target=probe, args=(port, stop, greetings, noops))
    p.start()

    def sender():
        for _ in range(messages):
            if stop.is_set():
                return
            sent.append(send(port, message))

    workers = [threading.Thread(target=sender) for _ in range(senders)]
    for w in workers:
        w.start()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and (not workers or any(w.is_alive() for w in workers)):
        time.sleep(0.05)
    stop.set()
    for w in workers:
        w.join()
    p.join()
    return greetings, noops, sent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("relay")
    ap.add_argument("--senders", type=int, default=4)
    ap.add_argument("--depth", type=int, default=15000)
    ap.add_argument("--messages", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=15)
    ap.add_argument("--html", type=int, default=0)
    ap.add_argument("--raw", action="store_true")
    args = ap.parse_args()

    port = free_port()
    env = dict(os.environ, NOTIFICATION_URL="logger://")
    relay = subprocess.Popen([args.relay, "--addr", "127.0.0.1:%d" % port] + ([] if args.raw else ["--mime"]), env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        message = nested_html(args.html) if args.html else nested(args.depth)
        t0 = time.perf_counter()
        send(port, message)
        print("one message of %d bytes, %s: %.0f ms end to end" % (
            len(message), "HTML" if args.html else "%d deep" % args.depth, (time.perf_counter() - t0) * 1000))
        g, n, _ = phase(port, 3, 0, message, 0)
        print("alone:   " + summary("greeting", g) + "; " + summary("NOOP", n))
        g, n, sent = phase(port, args.seconds, args.senders, message, args.messages)
        print("%d senders (%d messages): " % (args.senders, len(sent)) + summary("greeting", g) + "; " +
              summary("NOOP", n))
    finally:
        relay.terminate()
        relay.wait()


if __name__ == "__main__":
    sys.exit(main())
