#!/usr/bin/python3
"""A peer of the digit-headed text frame, written from its description.

Listens on 127.0.0.1 (a free port, written to the file named by the first
argument once listening), takes one connection and answers every frame it
reads (ten size digits, three code digits, the payload) with a frame of its
own: the payload reversed under the code plus one. It prints one line per
frame read, "CODE HEX" ("-" for an empty payload), and ends when the client
closes.
"""
import os
import socket
import sys


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, sys.argv[1])
    srv.settimeout(120)
    conn, _ = srv.accept()
    conn.settimeout(120)
    while True:
        head = read_exact(conn, 13)
        if head is None:
            break
        size, code = int(head[:10]), int(head[10:13])
        payload = read_exact(conn, size) if size else b""
        if payload is None:
            break
        print("%d %s" % (code, payload.hex() or "-"), flush=True)
        back = payload[::-1]
        conn.sendall(b"%010d%03d" % (len(back), code + 1) + back)
    conn.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
