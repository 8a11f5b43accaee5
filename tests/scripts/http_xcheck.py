#!/usr/bin/python3
"""Independent HTTP peers and formats for the HTTP helpers' tests.

capture OUT: listens on a free loopback port, prints the port, takes one
    connection, reads the head and the body its Content-Length claims, writes
    the raw bytes to OUT, answers 204 and exits.
client PORT METHOD TARGET BODYFILE: one request with http.client (body from
    BODYFILE when it is not "-"); prints the status, the reason, the headers
    as "name: value" lines, a blank line, then the body as hex.
date TEXT: parses an HTTP date and prints email.utils.formatdate(that
    instant, usegmt=True).
compress KIND IN OUT: gzip, deflate (raw) or zlib stream of IN's bytes.
"""
import email.utils
import http.client
import socket
import sys
import zlib


def capture(out):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    print(s.getsockname()[1], flush=True)
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = c.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = c.recv(65536)
        if not chunk:
            break
        body += chunk
    with open(out, "wb") as f:
        f.write(head + b"\r\n\r\n" + body)
    c.sendall(b"HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
    c.close()
    s.close()


def client(port, method, target, bodyfile):
    body = None
    if bodyfile != "-":
        with open(bodyfile, "rb") as f:
            body = f.read()
    conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=60)
    conn.request(method, target, body=body)
    r = conn.getresponse()
    data = r.read()
    out = ["%d %s" % (r.status, r.reason)]
    out += ["%s: %s" % (k, v) for k, v in r.getheaders()]
    out += ["", data.hex()]
    print("\n".join(out))


def date(text):
    when = email.utils.parsedate_to_datetime(text)
    print(email.utils.formatdate(when.timestamp(), usegmt=True))


def compress(kind, src, dst):
    with open(src, "rb") as f:
        data = f.read()
    bits = {"gzip": 31, "deflate": -15, "zlib": 15}[kind]
    c = zlib.compressobj(6, zlib.DEFLATED, bits)
    with open(dst, "wb") as f:
        f.write(c.compress(data) + c.flush())


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    {"capture": capture, "client": client, "date": date, "compress": compress}[cmd](*args)


if __name__ == "__main__":
    main()
