#!/usr/bin/env python3
"""What a large mail with a file costs the relay in memory, beside what the same mail costs
without forwarding the file.

Starts the relay on a free loopback port three times, forwarding to a local generic JSON
webhook: without options (the raw message), with --mime, and with --attachments. Each time it
sends one mail holding a FILE_MIB MiB JPEG (base64, so the mail is about 4/3 of that) and
prints the growth of the relay's peak resident memory (VmHWM) over its size before the mail.

    bench/attachments_memory.py RELAY [--file-mib 18]
"""

import argparse
import http.server
import os
import smtplib
import sys
import threading
from email.message import EmailMessage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import relayproc  # noqa: E402


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def peak_kib(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM"):
            return int(line.split()[1])
    return 0


def measure(binary, url, args, raw):
    relayproc.RELAY = os.path.abspath(binary)
    with relayproc.Relay(url, args=["--max-message-size", str(len(raw) + 4096)] + args) as relay:
        relay.wait_started()
        before = peak_kib(relay.proc.pid)
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=300) as c:
            c.sendmail("cam@lan", ["ops@lan"], raw)
        return (peak_kib(relay.proc.pid) - before) / 1024


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("relay")
    ap.add_argument("--file-mib", type=int, default=18)
    a = ap.parse_args()
    sink = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    threading.Thread(target=sink.serve_forever, daemon=True).start()
    url = "generic://127.0.0.1:%d/hook?disabletls=yes&template=json" % sink.server_address[1]
    m = EmailMessage()
    m["Subject"], m["From"], m["To"] = "Motion", "cam@lan", "ops@lan"
    m.set_content("Motion on camera 2")
    m.add_attachment(os.urandom(a.file_mib << 20), maintype="image", subtype="jpeg", filename="snapshot.jpg")
    raw = m.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    mib = len(raw) / (1 << 20)
    print("mail: %.1f MiB holding a %d MiB file" % (mib, a.file_mib))
    rows = [("raw (no options)", []), ("--mime", ["--mime"]), ("--attachments", ["--attachments"])]
    base = None
    for name, args in rows:
        grew = measure(a.relay, url, args, raw)
        base = base or grew
        print("%-18s peak grew %6.1f MiB  = %.2f x the mail, %.2f x raw" % (name, grew, grew / mib, grew / base))


if __name__ == "__main__":
    main()
