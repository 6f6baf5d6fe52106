#!/usr/bin/python3
"""A scriptable HTTP/1.1 server on 127.0.0.1 for the tests.

Prints "PORT <n>" once listening. Every request except GET /_log is recorded; GET /_log
returns the records as JSON (and clears them with ?clear=1).

Any path answers as its query says:
  status=N        status code (default 200)
  reason=TEXT     reason phrase; "none" sends a status line without one
  body=TEXT       reply body (default: the request record as JSON)
  ctype=TEXT      Content-Type of the reply (default application/json)
  location=URL    Location header
  header=N:V      extra reply header (repeatable)
  sleep=MS        wait before answering
  partial=1       announce a longer body than is sent, then close
  bigmib=N        reply with a body of N MiB
  endless=1       reply with a chunked body that never ends
  close=1         close the connection without answering
A path /hops/N redirects (code from ?code=, default 302) to /hops/N-1, and /hops/0 answers as above.
Options: --tls CERT KEY serves HTTPS.
"""

import json
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer

RECORDS = []
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)

        if self.command == "GET" and parsed.path == "/_log":
            with LOCK:
                data = json.dumps(RECORDS).encode()
                if query.get("clear"):
                    RECORDS.clear()
            return self.reply(200, None, data, "application/json", [])

        record = {
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_hex": body.hex(),
            "conn": self.client_address[1],
            "host": self.headers.get("Host", ""),
        }
        with LOCK:
            RECORDS.append(record)

        def one(name, default=None):
            v = query.get(name)
            return v[0] if v else default

        if parsed.path.startswith("/hops/"):
            n = int(parsed.path[len("/hops/"):])
            if n > 0:
                code = int(one("code", "302"))
                loc = "/hops/%d" % (n - 1)
                if parsed.query:
                    loc += "?" + parsed.query
                return self.reply(code, None, b"", "text/plain", [("Location", loc)])

        if one("sleep"):
            time.sleep(int(one("sleep")) / 1000.0)
        if one("close"):
            self.close_connection = True
            return
        status = int(one("status", "200"))
        reason = one("reason")
        body_out = one("body")
        data = json.dumps(record).encode() if body_out is None else body_out.encode("utf-8", "surrogateescape")
        if one("bigmib"):
            data = b"x" * (int(one("bigmib")) << 20)
        headers = []
        if one("location") is not None:
            headers.append(("Location", one("location")))
        for h in query.get("header", []):
            name, _, value = h.partition(":")
            headers.append((name, value))
        if one("endless"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")
            chunk = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if one("partial"):
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (len(data) + 100))
            self.wfile.write(data)
            self.wfile.flush()
            self.close_connection = True
            return
        self.reply(status, reason, data, one("ctype", "application/json"), headers)

    def reply(self, status, reason, data, ctype, headers):
        if reason == "none":
            self.wfile.write(b"HTTP/1.1 %d\r\n" % status)
        else:
            self.send_response_only(status, reason)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any

    def __getattr__(self, name):
        # Any other method name (e.g. do_PROPFIND) is handled the same way.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that stops reading a long reply is expected.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) >= 4 and sys.argv[1] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
