#!/usr/bin/python3
"""An event-stream server on Python's http.server for the SSE client's tests.

  sse_peer.py PORTFILE [CERT KEY]

Listens on 127.0.0.1 (TLS with CERT and KEY when given), writes its port to
PORTFILE, and answers GET by path (query "eol=cr" or "eol=crlf" changes the
line ends of /events):
  /events     a fixed stream of events in chunked coding, cut into chunks of
              1, 2, 3, 5, 8 and 13 bytes (one of them with an extension), then
              the last chunk
  /whoami     one event with the request's Host, User-Agent and Accept
  /status503  a 503 whose body and Content-Length hold "200"
  /long-line  a data line of 20 MB, then an event "after", then the end
  /big-event  data lines of 2 MB in one event, then an event "small"
  /idle       one event "first", then nothing until the client goes
  /sized      one event "one" in a body of known length, then the
              connection kept open until the client goes
  /empty      an empty body of known length, the connection kept open
"""
import os
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

EVENTS = (
    ": a comment first\n"
    "retry: 3000\n"
    "data: first\n"
    "\n"
    "event: update\n"
    "id: 7\n"
    "data: line one\n"
    "data: line two\n"
    "data\n"
    "\n"
    "event: named-only\n"
    "\n"
    "data:no space after colon\n"
    "data:  two spaces\n"
    "\n"
    "data: \u00fcn\u00efc\u00f6d\u00e9 \u2713\n"
    "id\n"
    "\n"
    "data: unfinished at the end\n"
)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def start(self, chunked=True, length=None):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def chunk(self, data, ext=b""):
        self.wfile.write(b"%x%s\r\n%s\r\n" % (len(data), ext, data))
        self.wfile.flush()

    def end(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def do_GET(self):
        path, _, query = self.path.partition("?")
        try:
            if path == "/events":
                eol = {"eol=cr": "\r", "eol=crlf": "\r\n"}.get(query, "\n")
                body = EVENTS.replace("\n", eol).encode()
                self.start()
                sizes = [1, 2, 3, 5, 8, 13]
                i = n = 0
                while i < len(body):
                    piece = body[i:i + sizes[n % len(sizes)]]
                    self.chunk(piece, b";piece=%d" % n if n == 4 else b"")
                    i += len(piece)
                    n += 1
                self.end()
            elif path == "/whoami":
                self.start()
                h = self.headers
                self.chunk(("data: host=%s|agent=%s|accept=%s\n\n" % (h.get("Host"), h.get("User-Agent"), h.get("Accept"))).encode())
                self.end()
            elif path == "/status503":
                body = b"data: 200\n\n" + b"2" * 1189
                self.send_response(503)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif path == "/long-line":
                self.start()
                self.chunk(b"data: ")
                block = b"x" * 65536
                for _ in range(20 * 1000 * 1000 // len(block)):
                    self.chunk(block)
                self.chunk(b"\n\ndata: after\n\n")
                self.end()
            elif path == "/big-event":
                self.start()
                line = b"data: " + b"y" * 1000 + b"\n"
                for _ in range(2000):
                    self.chunk(line)
                self.chunk(b"\ndata: small\n\n")
                self.end()
            elif path == "/idle":
                self.start()
                self.chunk(b"data: first\n\n")
                self.connection.settimeout(120)
                self.connection.recv(1)
            elif path in ("/sized", "/empty"):
                body = b"data: one\n\n" if path == "/sized" else b""
                self.start(chunked=False, length=len(body))
                self.wfile.write(body)
                self.wfile.flush()
                self.connection.settimeout(120)
                self.connection.recv(1)
            else:
                self.send_error(404)
        except OSError:
            pass
        self.close_connection = True


def main():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % srv.server_address[1])
    os.rename(tmp, sys.argv[1])
    srv.serve_forever()


if __name__ == "__main__":
    main()
