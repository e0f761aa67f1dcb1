#!/usr/bin/env python3
"""A stand-in for the maker's API service on 127.0.0.1, for tests.

Replies are scripted per path (without its query): POST /_script with
{"path", "status", "body" (text), "body_b64", "headers": {..}, "hang": bool,
"redirects": n, "location", "delay_ms"}. A path with no script answers 404.
"redirects" makes the path answer 302 to /_hop/<n-1>/<path>, and so on, before
the scripted reply; "location" makes it answer 307 to that address once (a
/_hop/0/<path> there gets the scripted reply). "hang" accepts the request and never answers.

Control: GET /_log (the requests seen: method, path, query, headers, body),
POST /_reset (forgets scripts and the log). Control requests are not logged.
Usage: fake_maker_service.py PORT_FILE
"""
import base64
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

LOCK = threading.Lock()
LOG = []
SCRIPTS = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body_bytes(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def reply(self, status, data=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(data)

    def control(self, path, body):
        if path == "/_log":
            with LOCK:
                data = json.dumps(LOG).encode()
            self.reply(200, data, {"Content-Type": "application/json"})
        elif path == "/_reset":
            with LOCK:
                LOG.clear()
                SCRIPTS.clear()
            self.reply(200, b"{}", {"Content-Type": "application/json"})
        elif path == "/_script":
            script = json.loads(body or b"{}")
            with LOCK:
                SCRIPTS[script["path"]] = script
            self.reply(200, b"{}", {"Content-Type": "application/json"})
        else:
            self.reply(404)

    def serve(self):
        parts = urlsplit(self.path)
        path = parts.path
        body = self.body_bytes()
        if path.startswith("/_") and not path.startswith("/_hop/"):
            return self.control(path, body)
        hops_left = None
        if path.startswith("/_hop/"):
            _, _, n, rest = path.split("/", 3)
            hops_left = int(n)
            path = "/" + rest
        with LOCK:
            LOG.append({
                "method": self.command,
                "path": parts.path,
                "query": parts.query,
                "raw_path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
                "body_b64": base64.b64encode(body).decode(),
            })
            script = SCRIPTS.get(path)
        if script is None:
            return self.reply(404, b"no script")
        if hops_left is None:
            hops_left = script.get("redirects", 0)
        if hops_left > 0:
            return self.reply(302, b"", {"Location": "/_hop/%d%s" % (hops_left - 1, path)})
        if script.get("location") and not self.path.startswith("/_hop/"):
            return self.reply(307, b"", {"Location": script["location"]})
        if script.get("hang"):
            # Keep the connection open and say nothing until the client leaves.
            end = time.time() + 120
            while time.time() < end:
                time.sleep(0.2)
                try:
                    self.connection.setblocking(False)
                    if self.connection.recv(1) == b"":
                        break
                except BlockingIOError:
                    pass
                except OSError:
                    break
            self.close_connection = True
            return
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        if "body_b64" in script:
            data = base64.b64decode(script["body_b64"])
        else:
            data = script.get("body", "").encode()
        self.reply(script.get("status", 200), data, script.get("headers"))

    do_GET = serve
    do_POST = serve


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(tmp, sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
