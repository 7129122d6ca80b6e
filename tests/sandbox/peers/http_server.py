#!/usr/bin/env python3
"""Loopback HTTP file server for firmware descriptions and images in tests.

Serves the files of one directory. The first path segment picks how the
answer is sent, so one server covers every case:

  /normal/<name>    200 with Content-Length, the whole file; ETag and
                    Last-Modified, and "Range: bytes=N-" (with If-Range)
                    answered 206 with Content-Range. Options in the query:
                      drop=F     the first response (or the first ?drops=N)
                                 ends, connection closed, once F (0..1) of
                                 the whole file has been sent
                      norange=1  Range is ignored: always 200, whole file
                      etag=change  the ETag changes with every request, so
                                 an If-Range never matches
  /nolength/<name>  200 without Content-Length; the body ends when the
                    connection closes
  /error/<name>     404 with a short HTML page (any name)
  /stall/<name>     200 with the full Content-Length, but only the first half
                    of the file (or ?bytes=N) is sent; then the connection is
                    held open, silent, until the client goes away
  /redirect/<name>  302 to /normal/<name>
  /gate/<name>      200 with Content-Length; the first half of the file is
                    sent, the rest only once someone has requested /open
                    (so a test holds a transfer running as long as it needs)
  /slow/<name>      200 with Content-Length; the file in 20 pieces (or
                    ?pieces=N), 250 ms apart (or ?gap_ms=N), so that a
                    client sees its progress move for a few seconds

When ready it prints "listening on <port>" on stdout (and writes the port to
--port-file if given). Every request line is appended to --log if given, so a
test can count transfers. Stops on SIGTERM or SIGINT.
"""

import argparse
import email.utils
import http.server
import os
import signal
import socket
import sys
import threading
import time
import urllib.parse

ERROR_PAGE = b"<html><body><h1>404 Not Found</h1></body></html>\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fwhttp/1"

    def log_message(self, fmt, *args):  # keep stderr quiet
        pass

    def _record(self):
        log = self.server.request_log
        if log:
            with self.server.log_lock, open(log, "a", encoding="utf-8") as f:
                f.write(f"{self.command} {self.path}\n")

    def _file(self, name):
        # Only plain names inside the served directory.
        if not name or "/" in name or name in (".", ".."):
            return None
        path = os.path.join(self.server.root, name)
        return path if os.path.isfile(path) else None

    def _not_found(self):
        self.send_response(404)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(ERROR_PAGE)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(ERROR_PAGE)
        self.close_connection = True

    def do_GET(self):
        self._record()
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.lstrip("/").split("/", 1)
        mode = parts[0]
        name = urllib.parse.unquote(parts[1]) if len(parts) > 1 else ""
        query = urllib.parse.parse_qs(url.query)

        if mode == "open":
            self.server.gate.set()
            self.send_response(200)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if mode == "redirect":
            self.send_response(302)
            self.send_header("Location", "/normal/" + urllib.parse.quote(name))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = self._file(name)
        if mode == "error" or path is None or mode not in ("normal", "nolength", "stall", "gate", "slow"):
            self._not_found()
            return

        size = os.path.getsize(path)
        if mode == "normal":
            self._normal(path, size, query)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode != "nolength":
            self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True

        with open(path, "rb") as f:
            if mode == "stall":
                count = int(query.get("bytes", [size // 2])[0])
                self.wfile.write(f.read(count))
                self.wfile.flush()
                # Hold the connection silent until the client closes it.
                try:
                    while self.connection.recv(4096):
                        pass
                except OSError:
                    pass
                return
            if mode == "slow":
                pieces = max(1, int(query.get("pieces", [20])[0]))
                gap = int(query.get("gap_ms", [250])[0]) / 1000.0
                step = -(-size // pieces)
                try:
                    while True:
                        piece = f.read(step)
                        if not piece:
                            return
                        self.wfile.write(piece)
                        self.wfile.flush()
                        time.sleep(gap)
                except OSError:
                    return
            if mode == "gate":
                self.wfile.write(f.read(size // 2))
                self.wfile.flush()
                self.server.gate.wait()
            try:
                self.connection.sendfile(f, f.tell())
            except OSError:
                pass


    def _validators(self, path, query):
        st = os.stat(path)
        etag = f'"{st.st_size:x}-{st.st_mtime_ns:x}'
        if query.get("etag", [""])[0] == "change":
            with self.server.log_lock:
                self.server.etag_serial += 1
                etag += f"-{self.server.etag_serial}"
        return etag + '"', email.utils.formatdate(st.st_mtime, usegmt=True)

    def _range_start(self, size, etag, modified, query):
        """The first byte asked for, when the request may be answered 206."""
        wanted = self.headers.get("Range", "")
        if query.get("norange", ["0"])[0] == "1" or not wanted.startswith("bytes="):
            return None
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range not in (etag, modified):
            return None
        first, _, last = wanted[len("bytes="):].partition("-")
        if not first.isdigit() or last:
            return None
        return int(first)

    def _normal(self, path, size, query):
        etag, modified = self._validators(path, query)
        start = self._range_start(size, etag, modified, query)
        if start is not None and start >= size:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        drop_at = None
        if "drop" in query:
            with self.server.log_lock:
                served = self.server.drops.get(path, 0)
                if served < int(query.get("drops", ["1"])[0]):
                    self.server.drops[path] = served + 1
                    drop_at = int(size * float(query["drop"][0]))
        first = start or 0
        self.send_response(206 if start is not None else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size - first))
        if start is not None:
            self.send_header("Content-Range", f"bytes {first}-{size - 1}/{size}")
        self.send_header("ETag", etag)
        self.send_header("Last-Modified", modified)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        with open(path, "rb") as f:
            try:
                if drop_at is None:
                    self.connection.sendfile(f, first)
                    return
                f.seek(first)
                self.wfile.write(f.read(max(0, drop_at - first)))
                self.wfile.flush()
                # Gone mid-body, as a Wi-Fi link that drops.
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--root", required=True, help="directory of the served files")
    ap.add_argument("--port", type=int, default=0, help="port (0: a free one)")
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port-file", help="write the port here once listening")
    ap.add_argument("--log", help="append each request line here")
    args = ap.parse_args()

    server = http.server.ThreadingHTTPServer((args.bind, args.port), Handler)
    server.daemon_threads = True
    server.root = os.path.abspath(args.root)
    server.request_log = args.log
    server.log_lock = threading.Lock()
    server.gate = threading.Event()
    server.drops = {}
    server.etag_serial = 0

    def stop(_signum, _frame):
        # Stalled handlers hold their connections forever: end at once.
        sys.stdout.flush()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    print(f"listening on {port}", flush=True)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
