#!/usr/bin/env python3
"""Password guessing against the relay's login, over loopback, bounded in time and count.

    bench/login.py guess   [--conns 200] [--seconds 4]     wrong passwords from 127.0.0.1
    bench/login.py timing  [--rounds 12]                   failed-login reply time per hash kind
    bench/login.py latency [--conns 512] [--seconds 6]     a real login from 127.0.0.2 while
                                                           127.0.0.1 guesses

The guessers try the passwords of --user (yescrypt, bcrypt, sha512, or an unknown name).

Each mode starts build/brimlet-relay (or --relay PATH) with NOTIFICATION_URL=logger:// and
a users file of one yescrypt, one bcrypt (cost 10) and one sha-512 user."""

import argparse
import asyncio
import base64
import ctypes
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "right-Pa55"
PATIENCE = 20.0  # seconds a real login may take
KINDS = [("yescrypt", b"$y$", 0), ("bcrypt", b"$2b$", 10), ("sha512", b"$6$", 0)]

_crypt = ctypes.CDLL("libcrypt.so.1")
_crypt.crypt_gensalt.restype = ctypes.c_char_p
_crypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
_crypt.crypt.restype = ctypes.c_char_p
_crypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def hashed(password, prefix, cost):
    return _crypt.crypt(password.encode(), _crypt.crypt_gensalt(prefix, cost, None, 0)).decode()


def b64(text):
    return base64.b64encode(text.encode()).decode()


def plain(user, password):
    return f"AUTH PLAIN {b64(chr(0) + user + chr(0) + password)}\r\n".encode()


class Relay:
    def __init__(self, binary, folder):
        users = os.path.join(folder, "users")
        with open(users, "w") as f:
            for name, prefix, cost in KINDS:
                f.write(f"{name}:{hashed(PASSWORD, prefix, cost)}\n")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.log = open(os.path.join(folder, "log"), "w+")
        self.proc = subprocess.Popen([binary, "--addr", f"127.0.0.1:{self.port}", "--users", users],
                                     env=dict(os.environ, NOTIFICATION_URL="logger://"), stdout=self.log,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("the relay did not start")
                time.sleep(0.05)

    def warnings(self):
        self.log.flush()
        self.log.seek(0)
        return [r for r in map(json.loads, self.log) if r["level"] == "WARN"]

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Client:
    @classmethod
    async def open(cls, port, source="127.0.0.1"):
        c = cls()
        c.reader, c.writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(source, 0), limit=1 << 16)
        await c.reply()
        await c.cmd(b"EHLO bench\r\n")
        return c

    async def reply(self):
        lines = []
        while True:
            line = (await self.reader.readline()).decode()
            if not line:
                return "<closed>"
            lines.append(line.rstrip("\r\n"))
            if len(line) < 4 or line[3] != "-":
                return "\n".join(lines)

    async def cmd(self, data):
        self.writer.write(data)
        return await self.reply()

    def close(self):
        self.writer.close()


async def guesser(port, stop, counts, n, user):
    """Wrong passwords for user on a connection, a new one whenever the relay closes it."""
    c = None
    while time.monotonic() < stop:
        try:
            if c is None:
                c = await Client.open(port)
                failed = 0
            answer = await c.cmd(plain(user, f"guess-{n}-{counts['sent']}"))
            counts["sent"] += 1
            code = answer[:3]
            counts[code] = counts.get(code, 0) + 1
            if code == "535":
                failed += 1
                if failed == 3:
                    await c.reply()  # 421, and the relay closes the connection
                    c.close()
                    c = None
            elif code != "454":
                c.close()
                c = None
        except OSError:
            counts["errors"] = counts.get("errors", 0) + 1
            c = None
            await asyncio.sleep(0.05)
    if c is not None:
        c.close()


async def guess(args, relay):
    counts = {"sent": 0}
    start = time.monotonic()
    stop = start + args.seconds
    await settle(asyncio.gather(*(guesser(relay.port, stop, counts, n, args.user) for n in range(args.conns))), 30)
    took = time.monotonic() - start
    checked = counts.get("535", 0)
    warned = relay.warnings()
    print(f"{args.conns} connections from 127.0.0.1 guessing {args.user} for {took:.1f} s: {checked} passwords checked (535), "
          f"{checked / took:.1f} a second; {counts.get('454', 0)} answered 454 without a check; "
          f"{len(warned)} WARN lines; other: { {k: v for k, v in counts.items() if k not in ('sent', '535', '454')} }")


async def timing(args, relay):
    """Sequential failed logins, a fresh source address every 3 so that no throttle applies."""
    results = {}
    source = 2
    for name, _, _ in KINDS + [("unknown", None, None)]:
        times = []
        for r in range(args.rounds):
            if r % 3 == 0:
                if r:
                    c.close()
                c = await Client.open(relay.port, f"127.0.1.{source}")
                source += 1
            t = time.monotonic()
            answer = await c.cmd(plain(name, "wrong"))
            times.append(time.monotonic() - t)
            assert answer.startswith("535"), answer
            if (r + 1) % 3 == 0:
                await c.reply()  # the 421 after the third failure
        c.close()
        results[name] = times
    for name, times in results.items():
        ms = sorted(1000 * t for t in times)
        print(f"{name:9} failed login answered after {statistics.median(ms):.1f} ms "
              f"(min {ms[0]:.1f}, max {ms[-1]:.1f}, {len(ms)} tries)")


async def settle(task, limit):
    """Waits for task at most limit seconds, then cancels it."""
    try:
        await asyncio.wait_for(task, limit)
    except asyncio.TimeoutError:
        pass


def real_login(port):
    """Seconds from AUTH to 235 for a login from 127.0.0.2, on a blocking socket; None when it took too long."""
    with socket.create_connection(("127.0.0.1", port), timeout=PATIENCE, source_address=("127.0.0.2", 0)) as s:
        f = s.makefile("rb")

        def reply():
            while True:
                line = f.readline().decode()
                if len(line) < 4 or line[3] != "-":
                    return line

        reply()
        s.sendall(b"EHLO bench\r\n")
        reply()
        t = time.monotonic()
        s.sendall(plain("yescrypt", PASSWORD))
        try:
            answer = reply()
        except socket.timeout:
            return None
        assert answer.startswith("235"), answer
        return time.monotonic() - t


def latency(args, relay):
    """The guessers run in a process of their own, so that they do not hold up the measuring client."""
    idle = sorted(real_login(relay.port) for _ in range(3))
    attack = subprocess.Popen([sys.executable, __file__, "attack", "--port", str(relay.port), "--conns", str(args.conns),
                               "--seconds", str(args.seconds), "--user", args.user], stdout=subprocess.PIPE, text=True)
    time.sleep(1.0)
    stop = time.monotonic() + args.seconds - 1.5
    times = []
    while time.monotonic() < stop:
        times.append(real_login(relay.port))
        time.sleep(0.3)
    counts = json.loads(attack.communicate(timeout=args.seconds + 60)[0])
    ms = [1000 * t if t is not None else float("inf") for t in times]
    if args.verbose:
        print("each, in order (ms):", " ".join(f"{t:.0f}" for t in ms))
    ms.sort()
    print(f"real login (yescrypt) from 127.0.0.2: {1000 * idle[1]:.0f} ms alone; while {args.conns} connections "
          f"from 127.0.0.1 guess {args.user}: median {statistics.median(ms):.0f} ms, max {ms[-1]:.0f} ms over "
          f"{len(ms)} logins (inf: none within {PATIENCE:.0f} s); guesses checked {counts.get('535', 0)}, "
          f"answered 454 {counts.get('454', 0)}")


async def attack(args):
    counts = {"sent": 0}
    stop = time.monotonic() + args.seconds
    await settle(asyncio.gather(*(guesser(args.port, stop, counts, n, args.user) for n in range(args.conns))), 10)
    print(json.dumps(counts))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["guess", "timing", "latency", "attack"])
    p.add_argument("--port", type=int, help="attack: the port of a relay already running")
    p.add_argument("--relay", default=os.path.join(HERE, "../build/brimlet-relay"))
    p.add_argument("--conns", type=int, default=None)
    p.add_argument("--seconds", type=float, default=None)
    p.add_argument("--rounds", type=int, default=12)
    p.add_argument("--user", default="yescrypt", help="whose password the guessers try")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    args.conns = min(args.conns or (512 if args.mode in ("latency", "attack") else 200), 1000)
    args.seconds = min(args.seconds or (6 if args.mode in ("latency", "attack") else 4), 60)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4096)), hard))
    if args.mode == "attack":
        asyncio.run(attack(args))
        return
    with tempfile.TemporaryDirectory() as folder:
        relay = Relay(args.relay, folder)
        try:
            if args.mode == "latency":
                latency(args, relay)
            else:
                asyncio.run({"guess": guess, "timing": timing}[args.mode](args, relay))
        finally:
            relay.stop()


if __name__ == "__main__":
    main()
