"""The scriptable HTTP(S) peer of the tests.

Prints "port N" once listening on 127.0.0.1. Every request is written to stdout as
one JSON line before it is answered. Commands arrive on stdin as JSON lines and are
acknowledged with "ok":
  {"push": {"status": 429, "reason": "Too Many Requests", "body": "..."}}  queue one answer
  {"default": {"status": 204}}                                             answer when the queue is empty
  {"push": {"drop": true}}                                                 close without answering
  {"push": {"status": 500, "body": "...", "cut": 3}}                       announce the whole body, send
                                                                           its first 3 bytes, then close
An answer may also carry "headers" ([[name, value], ...]), "delay" (seconds to wait before
answering), "repeat" (the body sent that many times over), "bare" (a status line without
a reason phrase) and "endless" (a chunked body that never ends).

The answer {"by_query": true} is made from each request's own query instead:
  status=N  reason=TEXT ("none": no phrase)  body=TEXT (default: the request record as JSON)
  ctype=TEXT (default application/json)  location=URL  header=N:V (repeatable)  sleep=MS
  partial=1 (a longer body announced than sent)  bigmib=N (a body of N MiB)  endless=1
  close=1 (no answer)
and a path /hops/N redirects (code from ?code=, default 302) to /hops/N-1 with the same query.
"""
import base64
import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
queue = []
default = {"status": 200}


def emit(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def by_query(target, record):
    parsed = urllib.parse.urlsplit(target)
    query = urllib.parse.parse_qs(parsed.query, keep_blank_values=True)

    def one(name, default=None):
        v = query.get(name)
        return v[0] if v else default

    if parsed.path.startswith("/hops/"):
        n = int(parsed.path[len("/hops/"):])
        if n > 0:
            location = "/hops/%d" % (n - 1) + ("?" + parsed.query if parsed.query else "")
            return {"status": int(one("code", "302")),
                    "headers": [["Content-Type", "text/plain"], ["Location", location]]}
    body = one("body")
    answer = {
        "status": int(one("status", "200")),
        "body": json.dumps(record) if body is None else body,
        "headers": [["Content-Type", one("ctype", "application/json")]],
        "delay": int(one("sleep", "0")) / 1000.0,
    }
    if one("reason") == "none":
        answer["bare"] = True
    elif one("reason") is not None:
        answer["reason"] = one("reason")
    if one("location") is not None:
        answer["headers"].append(["Location", one("location")])
    for h in query.get("header", []):
        answer["headers"].append(list(h.partition(":")[::2]))
    if one("close"):
        answer["drop"] = True
    if one("bigmib"):
        answer.update(body="x", repeat=int(one("bigmib")) << 20)
    if one("endless"):
        answer["endless"] = True
    if one("partial"):
        answer.update(cut=len(answer["body"].encode()), body=answer["body"] + " " * 100)
    return answer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        record = {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
            "conn": self.client_address[1],
        }
        emit(record)
        with lock:
            answer = queue.pop(0) if queue else default
        if answer.get("by_query"):
            answer = by_query(self.path, record)
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if answer.get("drop"):
            self.close_connection = True
            return
        status = answer["status"]
        # These answers carry no body.
        payload = b"" if status in (204, 304) or status < 200 else answer.get("body", "").encode("utf-8", "surrogateescape") * answer.get("repeat", 1)
        if answer.get("bare"):
            self.wfile.write(b"HTTP/1.1 %d\r\n" % status)
        else:
            self.send_response(status, answer.get("reason"))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if answer.get("endless"):
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
            try:
                while True:
                    self.wfile.write(chunk)
            except OSError:
                pass
            self.close_connection = True
            return
        if payload or status not in (204, 304):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if "cut" in answer:
            self.wfile.write(payload[:answer["cut"]])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any

    def __getattr__(self, name):
        # Any other method (e.g. PROPFIND) is handled the same way.
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that stops reading a long reply is expected.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def commands():
    global default
    for line in sys.stdin:
        cmd = json.loads(line)
        with lock:
            if "push" in cmd:
                queue.append(cmd["push"])
            if "default" in cmd:
                default = cmd["default"]
        emit("ok")
    server.shutdown()


server = Server(("127.0.0.1", 0), Handler)
if len(sys.argv) == 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
emit("port %d" % server.server_address[1])
threading.Thread(target=commands, daemon=True).start()
server.serve_forever()
