#!/usr/bin/env python3
"""A small HTTP server for the tool download tests: serves the files of one
folder, and under /stall/ sends a few bytes and then nothing, under
/nolength/ sends the file without a Content-Length. Writes its port to a
file once listening, notes each requested path in "<port file>.log" (one a
line, written before the answer) and runs until killed."""
import http.server
import os
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    log = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with open(self.log, "a") as f:
            f.write(path + "\n")
        mode = ""
        for prefix in ("/stall/", "/nolength/"):
            if path.startswith(prefix):
                mode, path = prefix.strip("/"), "/" + path[len(prefix):]
        file = os.path.join(self.root, path.lstrip("/"))
        if not os.path.isfile(file):
            self.send_error(404)
            return
        if mode == "":
            # The file straight from the page cache (sendfile), so that a
            # large download measures the client rather than this server.
            with open(file, "rb") as f:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(os.fstat(f.fileno()).st_size))
                self.end_headers()
                self.wfile.flush()
                self.connection.sendfile(f)
            return
        with open(file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            for i in range(0, len(data), 4096):
                self.wfile.write(data[i:i + 4096])
                self.wfile.flush()
            self.close_connection = True
            return
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        # stall
        self.wfile.write(data[:16])
        self.wfile.flush()
        time.sleep(30)


def main():
    root, port_file = sys.argv[1], sys.argv[2]
    Handler.root = root
    Handler.log = port_file + ".log"
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
