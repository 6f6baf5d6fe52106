"""A recording webhook on 127.0.0.1 for end-to-end tests: answers every request with the
current status (or holds it until released), and keeps method, path, headers and body."""
import http.server
import json
import threading


class Webhook(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, status=200):
        self.status = status
        self.hold = threading.Event()
        self.hold.set()
        self.requests = []
        self.cond = threading.Condition()
        super().__init__(("127.0.0.1", 0), _Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def base(self):
        return "127.0.0.1:%d" % self.server_address[1]

    def url(self, path="/hook", query=""):
        return "generic+http://%s%s%s" % (self.base, path, ("?" + query) if query else "")

    def bodies(self, path=None):
        with self.cond:
            return [r["body"] for r in self.requests if path is None or r["path"].split("?")[0] == path]

    def json_bodies(self, path=None):
        return [json.loads(b) for b in self.bodies(path)]

    def wait_count(self, n, timeout=15):
        with self.cond:
            return self.cond.wait_for(lambda: len(self.requests) >= n, timeout)

    def close(self):
        self.hold.set()
        self.shutdown()
        self.server_close()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _any(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.hold.wait()
        code = self.server.status
        with self.server.cond:
            if code < 300:
                self.server.requests.append({"method": self.command, "path": self.path,
                                             "headers": dict(self.headers), "body": body.decode("utf-8", "replace")})
            self.server.cond.notify_all()
        reply = b"" if code < 300 else b"failed"
        self.send_response(code)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    do_POST = do_PUT = do_GET = _any

    def log_message(self, *args):
        pass
