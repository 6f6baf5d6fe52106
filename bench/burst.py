#!/usr/bin/env python3
"""A burst of mail to one rate-limited target, with and without --pace.

A local webhook keeps Discord's limit for a webhook, 5 requests in any 2 s (a sliding
window), and answers the rest 429 with {"retry_after": SECONDS, "global": false} and a
Retry-After header (whole seconds, rounded up). A discord:// URL always goes to discord.com
over TLS, so the relay forwards to it as generic://127.0.0.1:PORT/hook?...&pace=5/2s; the
relay reads a throttled reply the same way whatever the service.

MESSAGES messages arrive over SMTP within 2 s, each on its own connection, from CLIENTS
client threads that each send their share in order; the replies are read once all are sent,
so that the messages wait inside the relay together. Three runs, each with a fresh relay:

- unlimited: the same burst to a target without a limit, with --pace but no pace key
  (nothing to wait for); the yardstick for CPU and memory;
- no pace: the limited target without --pace; most messages fail with 554;
- pace: the limited target with --pace; every message must arrive exactly once, each client's
  in the order it sent them, and no request may come before a 429's Retry-After is over.

The relay's CPU time (utime + stime) and RSS are sampled every second from /proc. Exits 1
when the paced run falls short.

    bench/burst.py RELAY [--messages 200] [--clients 20] [--seconds 2] [--rate 5/2s] [--idle 10]

--rate sets the URL's pace key (the relay's rate for the limited target); --idle how long the
relay is measured idle before each burst, the yardstick for its CPU and RSS.
"""

import argparse
import collections
import http.server
import json
import math
import os
import re
import smtplib
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import relayproc  # noqa: E402

COUNT, PERIOD = 5, 2.0
# A request that arrives this soon after a 429 was already on its way when the relay read it.
IN_FLIGHT = 0.25
TOKEN = re.compile(r"burst c(\d+) m(\d+)")


class Target(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, limited):
        super().__init__(("127.0.0.1", 0), Hook)
        self.limited = limited
        self.lock = threading.Lock()
        self.window = collections.deque()  # arrival times of accepted requests in the last PERIOD
        # (time, status, (client, message) or None, Retry-After, retry_after of the body)
        self.log = []

    def admit(self, token):
        with self.lock:
            now = time.monotonic()
            while self.window and self.window[0] <= now - PERIOD:
                self.window.popleft()
            if not self.limited or len(self.window) < COUNT:
                self.window.append(now)
                self.log.append((now, 200, token, 0, 0.0))
                return None
            wait = self.window[0] + PERIOD - now
            self.log.append((now, 429, token, max(1, math.ceil(wait)), wait))
            return self.log[-1][3:]


class Hook(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The 429's body goes in a write of its own: with Nagle it would wait for the relay's delayed ACK.
    disable_nagle_algorithm = True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        m = TOKEN.search(body)
        asked = self.server.admit((int(m.group(1)), int(m.group(2))) if m else None)
        if asked is None:
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        after, wait = asked
        reply = json.dumps({"message": "You are being rate limited.", "retry_after": round(wait, 3),
                            "global": False}).encode()
        self.send_response(429)
        self.send_header("Retry-After", str(after))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


TICK = os.sysconf("SC_CLK_TCK")


def usage(pid):
    """CPU seconds and RSS KiB of the process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return cpu, int(line.split()[1])
    return cpu, 0


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.stop = pid, [], threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.samples.append((time.monotonic(),) + usage(self.pid))
            self.stop.wait(1.0)


def client(port, c, indices, start, spacing, codes):
    """Sends message i at start + i * spacing, each on its own connection; reads the replies after."""
    pending = []
    for i in indices:
        time.sleep(max(0.0, start + i * spacing - time.monotonic()))
        s = smtplib.SMTP("127.0.0.1", port, local_hostname="burst", timeout=600)
        s.ehlo()
        s.mail("cam%02d@lan" % c)
        s.rcpt("ops@lan")
        code, _ = s.docmd("DATA")
        if code != 354:
            codes[(c, i)] = code
            s.close()
            continue
        body = "From: cam%02d@lan\r\nTo: ops@lan\r\nSubject: burst\r\n\r\nburst c%d m%d\r\n" % (c, c, i)
        s.send(body.encode() + b".\r\n")
        pending.append((i, s))
    for i, s in pending:
        codes[(c, i)] = s.getreply()[0]
        try:
            s.quit()
        except smtplib.SMTPException:
            s.close()


def run(binary, args, limited, pace):
    target = Target(limited)
    threading.Thread(target=target.serve_forever, daemon=True).start()
    url = "generic://127.0.0.1:%d/hook?disabletls=yes&template=json" % target.server_address[1]
    if limited:
        url += "&pace=" + args.rate
    relayproc.RELAY = os.path.abspath(binary)
    relay = relayproc.Relay(url, args=["--log-messages"] + (["--pace"] if pace else []))
    port = relay.port
    try:
        relay.wait_started()
        time.sleep(0.5)
        idle0 = time.monotonic(), usage(relay.proc.pid)
        time.sleep(args.idle)
        idle1 = time.monotonic(), usage(relay.proc.pid)
        sampler = Sampler(relay.proc.pid)
        sampler.start()

        codes = {}
        start = time.monotonic() + 0.1
        spacing = args.seconds / args.messages
        threads = [threading.Thread(target=client, args=(port, c, range(c, args.messages, args.clients), start, spacing,
                                                         codes)) for c in range(args.clients)]
        for t in threads:
            t.start()
        time.sleep(max(0.0, start + args.seconds - time.monotonic()))
        sent = time.monotonic(), usage(relay.proc.pid)
        for t in threads:
            t.join()
        done = time.monotonic(), usage(relay.proc.pid)
        sampler.stop.set()
        sampler.join()
    finally:
        relay.stop()
        target.shutdown()
        target.server_close()
    text = "".join(relay.lines + relay.err_lines)
    return dict(codes=codes, log=list(target.log), idle=(idle0, idle1), start=start, sent=sent, done=done,
                samples=sampler.samples, waited=text.count("message waited"),
                throttled=text.count("message throttled"))


def check(r, args):
    """The paced run's shortfalls, as text."""
    problems = []
    delivered = collections.Counter(tok for _, status, tok, *_ in r["log"] if status == 200)
    every = {(c, i) for c in range(args.clients) for i in range(c, args.messages, args.clients)}
    missing = every - set(delivered)
    twice = [tok for tok, n in delivered.items() if n > 1]
    not250 = [k for k, code in r["codes"].items() if code != 250]
    if missing:
        problems.append("%d messages never arrived, e.g. %s" % (len(missing), sorted(missing)[:5]))
    if twice:
        problems.append("%d messages arrived more than once, e.g. %s" % (len(twice), twice[:5]))
    if not250 or len(r["codes"]) != len(every):
        problems.append("%d replies other than 250 (of %d)" % (len(not250) + len(every) - len(r["codes"]), len(every)))
    for c, seq in sorted(arrivals(r["log"]).items()):
        if seq != sorted(seq):
            problems.append("client %d's messages arrived out of order: %s" % (c, seq))
    early = early_requests(r["log"])
    if early:
        problems.append("%d requests came earlier than a 429's Retry-After asked, e.g. %.3f s before" % (
            len(early), max(early)))
    return problems


def arrivals(log):
    """Each client's delivered messages, in the order they arrived."""
    order = collections.defaultdict(list)
    for _, status, tok, *_ in log:
        if status == 200 and tok:
            order[tok[0]].append(tok[1])
    return order


def overtaken(log):
    """Messages that arrived after a later one of their client."""
    late = set()
    for c, seq in arrivals(log).items():
        for k, i in enumerate(seq):
            late.update((c, j) for j in seq[k + 1:] if j < i)
    return late


def early_requests(log):
    """For each request earlier than a previous 429's Retry-After (those in flight aside), how much earlier."""
    early = []
    asks = [(t, t + after) for t, status, _, after, _ in log if status == 429]
    for t, *_ in log:
        until = max((end for at, end in asks if at + IN_FLIGHT < t), default=0.0)
        if t < until:
            early.append(until - t)
    return early


def after_429(log):
    """Per 429: the wait its body asked, and how long after it the next request came (those in flight aside)."""
    out = []
    for t, status, _, after, wait in log:
        if status == 429:
            nxt = min((u for u, *_ in log if u > t + IN_FLIGHT), default=None)
            out.append((wait, after, None if nxt is None else nxt - t))
    return out


def in_flight(log):
    """Requests that came within IN_FLIGHT of a 429, before the wait it asked was over."""
    asks = [(t, t + after) for t, status, _, after, _ in log if status == 429]
    return sum(1 for t, *_ in log if any(at < t <= at + IN_FLIGHT and t < end for at, end in asks))


def summarise(name, r, messages):
    codes = collections.Counter(r["codes"].values())
    (t0, (c0, rss0)), (t1, (c1, _)) = r["idle"]
    ts, (cs, rss_sent) = r["sent"]
    td, (cd, rss_done) = r["done"]
    idle_rate = (c1 - c0) / (t1 - t0)
    wall = td - r["start"]
    cpu = cd - c1
    return dict(name=name, ok=codes.get(250, 0), failed=codes.get(554, 0),
                other=sum(n for code, n in codes.items() if code not in (250, 554)),
                delivered=sum(1 for _, status, *_ in r["log"] if status == 200),
                limited=sum(1 for _, status, *_ in r["log"] if status == 429),
                refused={tok for _, status, tok, *_ in r["log"] if status == 429},
                overtaken=overtaken(r["log"]), in_flight=in_flight(r["log"]), after_429=after_429(r["log"]),
                wall=wall, cpu=cpu, per=cpu / messages, net=(cpu - idle_rate * wall) / messages, idle_rate=idle_rate,
                idle_rss=rss0, rss_sent=rss_sent, end=rss_done,
                rss=[(t - ts, rss) for t, _, rss in r["samples"] if t >= ts],
                wait_s=td - ts, wait_cpu=cd - cs, waited=r["waited"], throttled=r["throttled"])


def mib(kib):
    return "%.1f" % (kib / 1024)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("relay")
    ap.add_argument("--messages", type=int, default=200)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--seconds", type=float, default=2.0, help="the burst's length")
    ap.add_argument("--rate", default="%d/%gs" % (COUNT, PERIOD), help="the URL's pace key for the limited target")
    ap.add_argument("--idle", type=float, default=10.0, help="how long the relay is measured idle before the burst")
    args = ap.parse_args()
    args.clients = min(args.clients, args.messages)

    print("%d messages in %g s from %d clients; target: %d requests in any %g s; pace=%s; load average %s" % (
        args.messages, args.seconds, args.clients, COUNT, PERIOD, args.rate, loadavg()))
    rows = []
    for name, limited, pace in (("unlimited, --pace", False, True), ("limited, no pace", True, False),
                                ("limited, --pace", True, True)):
        r = run(args.relay, args, limited, pace)
        rows.append((summarise(name, r, args.messages), r))
        print("  %s: done in %.1f s; load average %s" % (name, rows[-1][0]["wall"], loadavg()), flush=True)

    print()
    print("%-18s %5s %5s %5s %9s %9s %5s %7s %6s %8s %8s %8s %8s" % (
        "run", "250", "554", "other", "delivered", "overtaken", "429", "wall s", "CPU s", "CPU/msg", "idle MiB",
        "peak MiB", "end MiB"))
    for s, _ in rows:
        print("%-18s %5d %5d %5d %9d %9d %5d %7.1f %6.2f %5.2f ms %8s %8s %8s" % (
            s["name"], s["ok"], s["failed"], s["other"], s["delivered"], len(s["overtaken"]), s["limited"], s["wall"],
            s["cpu"], s["per"] * 1000, mib(s["idle_rss"]), mib(max([s["end"]] + [k for _, k in s["rss"]])),
            mib(s["end"])))

    free, paced = rows[0][0], rows[2][0]
    peak = max([paced["end"]] + [k for _, k in paced["rss"]])
    free_peak = max([free["end"]] + [k for _, k in free["rss"]])
    print()
    print("paced wait: %.1f s after the burst; relay CPU %.2f s, %.2f %% of a core (idle before the burst: %.2f %%)" % (
        paced["wait_s"], paced["wait_cpu"], 100 * paced["wait_cpu"] / paced["wait_s"], 100 * paced["idle_rate"]))
    print("paced RSS: idle %s MiB, all messages in %s MiB, peak while waiting %s MiB, end %s MiB" % (
        mib(paced["idle_rss"]), mib(paced["rss_sent"]), mib(peak), mib(paced["end"])))
    print("paced RSS every 10 s of the wait, MiB: " + " ".join(mib(k) for t, k in paced["rss"][::10]))
    print("ratios: peak RSS while waiting / idle RSS %.2f (unlimited run: %.2f); paced peak / unlimited peak %.2f" % (
        peak / paced["idle_rss"], free_peak / free["idle_rss"], peak / free_peak))
    print("CPU per message above the idle rate: paced %.2f ms, unlimited %.2f ms, ratio %.2f" % (
        paced["net"] * 1000, free["net"] * 1000, paced["net"] / free["net"] if free["net"] > 0 else float("nan")))
    print("log lines (--log-messages): paced 'message waited' %d, 'message throttled' %d; unpaced %d and %d" % (
        paced["waited"], paced["throttled"], rows[1][0]["waited"], rows[1][0]["throttled"]))
    asked = sorted(w for w, _, _ in paced["after_429"])
    gaps = sorted(g for _, _, g in paced["after_429"] if g is not None)
    if asked:
        print("paced 429s: the body asked %.3f-%.3f s (median %.3f; Retry-After %s); next request %.3f-%.3f s later; "
              "%d requests in flight (within %g s)" % (
                  asked[0], asked[-1], asked[len(asked) // 2],
                  "/".join(sorted({str(a) for _, a, _ in paced["after_429"]})),
                  gaps[0] if gaps else float("nan"), gaps[-1] if gaps else float("nan"), paced["in_flight"], IN_FLIGHT))
    print("paced: %d messages overtaken by a later one of their client; %d of them had been answered 429" % (
        len(paced["overtaken"]), len(paced["overtaken"] & paced["refused"])))

    problems = check(rows[2][1], args)
    print()
    if problems:
        for p in problems:
            print("FAIL: " + p)
        return 1
    print("OK: with --pace every message arrived exactly once, each client's in order, none before a 429's Retry-After")
    return 0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


if __name__ == "__main__":
    sys.exit(main())
