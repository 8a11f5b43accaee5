#!/usr/bin/python3
"""WebSocket peers for the client's tests and benchmark.

  websocket_peer.py serve PORTFILE [CERT KEY]
      Debian's python3-websockets server on 127.0.0.1 (TLS with CERT and KEY
      when given), its port written to PORTFILE. By the request path:
        /echo       every message sent back as it came (text or binary)
        /fragments  first a text message in three fragments, then echo
        /ping       first a ping "are you there", then echo
        /close      a close frame with code 1000 and reason "bye"

  websocket_peer.py raw PORTFILE ANSWER REQUESTFILE [ADDRESS]
      A misbehaving peer on the standard library alone, on ADDRESS
      (127.0.0.1 unless given; "::1" listens on IPv6): takes one
      connection, writes the request head it read to REQUESTFILE and sends
      the bytes of the file ANSWER, where "{accept}" stands for the accept
      value of the client's key (computed here with hashlib). A line
      "@trickle" at the top sends it a byte at a time; "@hold" keeps the
      connection open until the client sends more or closes it.

  websocket_peer.py raw-each PORTFILE REQUESTFILE ANSWER...
      As raw, for one connection after another: the n-th connection gets the
      n-th ANSWER, each with its own "@" lines, on 127.0.0.1.

  websocket_peer.py client URI COUNT SIZE
      Python's own client: COUNT binary messages of SIZE bytes echoed one
      after another; prints the seconds taken.
"""
import asyncio
import base64
import hashlib
import os
import socket
import ssl
import sys
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % port)
    os.rename(tmp, path)


async def handler(ws, path=None):
    import websockets
    path = ws.path
    try:
        if path == "/fragments":
            await ws.send(["frag-one-", "frag-two-", "frag-three"])
        elif path == "/ping":
            await ws.ping(b"are you there")
        elif path == "/close":
            await ws.close(1000, "bye")
            return
        async for msg in ws:
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def serve(portfile, cert, key):
    import websockets
    ctx = None
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=None, compression=None,
                                ping_interval=None) as server:
        write_port(portfile, server.sockets[0].getsockname()[1])
        await asyncio.Future()


def raw(portfile, answer_files, request_file, address):
    srv = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
    srv.bind((address, 0))
    srv.listen(1)
    write_port(portfile, srv.getsockname()[1])
    srv.settimeout(120)
    for answer_file in answer_files:
        answer_one(srv, answer_file, request_file)


def answer_one(srv, answer_file, request_file):
    with open(answer_file, "rb") as f:
        answer = f.read()
    trickle = hold = False
    while answer.startswith(b"@"):
        line, _, answer = answer.partition(b"\n")
        trickle |= line == b"@trickle"
        hold |= line == b"@hold"
    conn, _ = srv.accept()
    conn.settimeout(120)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = conn.recv(1)
        if not chunk:
            conn.close()
            return
        head += chunk
    with open(request_file + ".tmp", "wb") as f:
        f.write(head)
    os.rename(request_file + ".tmp", request_file)
    key = b""
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    answer = answer.replace(b"{accept}", accept)
    try:
        if trickle:
            for i in range(len(answer)):
                conn.sendall(answer[i:i + 1])
        else:
            conn.sendall(answer)
        if hold:
            conn.recv(65536)
    except OSError:
        pass
    conn.close()


async def client(uri, count, size):
    import websockets
    msg = os.urandom(size)
    async with websockets.connect(uri, max_size=None, compression=None, ping_interval=None) as ws:
        start = time.perf_counter()
        for _ in range(count):
            await ws.send(msg)
            if await ws.recv() != msg:
                raise SystemExit("echo differs")
        print("%.6f" % (time.perf_counter() - start))


def main():
    mode = sys.argv[1]
    if mode == "serve":
        cert = sys.argv[3] if len(sys.argv) > 4 else None
        key = sys.argv[4] if len(sys.argv) > 4 else None
        asyncio.run(serve(sys.argv[2], cert, key))
    elif mode == "raw":
        raw(sys.argv[2], [sys.argv[3]], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1")
    elif mode == "raw-each":
        raw(sys.argv[2], sys.argv[4:], sys.argv[3], "127.0.0.1")
    elif mode == "client":
        asyncio.run(client(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
