"""The scriptable HTTP(S) peer of the service tests.

Prints "port N" once listening on 127.0.0.1. Every request is written to stdout as
one JSON line before it is answered. Commands arrive on stdin as JSON lines and are
acknowledged with "ok":
  {"push": {"status": 429, "reason": "Too Many Requests", "body": "..."}}  queue one answer
  {"default": {"status": 204}}                                             answer when the queue is empty
  {"push": {"drop": true}}                                                 close without answering
  {"push": {"status": 500, "body": "...", "cut": 3}}                       announce the whole body, send
                                                                           its first 3 bytes, then close
An answer may also carry "headers" ([[name, value], ...]), "delay" (seconds to wait before
answering) and "repeat" (the body sent that many times over).
"""
import base64
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
queue = []
default = {"status": 200}


def emit(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        emit({
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode(),
        })
        with lock:
            answer = queue.pop(0) if queue else default
        if answer.get("delay"):
            time.sleep(answer["delay"])
        if answer.get("drop"):
            self.close_connection = True
            return
        status = answer["status"]
        # These answers carry no body.
        payload = b"" if status in (204, 304) or status < 200 else answer.get("body", "").encode() * answer.get("repeat", 1)
        self.send_response(status, answer.get("reason"))
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if payload or status not in (204, 304):
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if "cut" in answer:
            self.wfile.write(payload[:answer["cut"]])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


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


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) == 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
emit("port %d" % server.server_address[1])
threading.Thread(target=commands, daemon=True).start()
server.serve_forever()
