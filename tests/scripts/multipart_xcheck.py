#!/usr/bin/python3
"""Reads multipart/form-data bodies with Python's email package, a parser
written apart from ours and more lenient (it also splits lines at a lone CR
or LF), for the multipart tests.

Reads one request per line on stdin and writes one answer line per request
(the loop of crypto_xcheck.serve); values are hex, "-" for no bytes:
    parse BOUNDARY BODY  -> OK N, then per part NAME FILENAME TYPE DATA
Names and file names come back with the escapes browsers write for form
fields (%22, %0D, %0A, %5C, and %25 for a '%' that would read as one) undone.
"""

import email.parser
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_xcheck import b, h, serve  # noqa: E402

ESCAPES = {"%22": '"', "%0D": "\r", "%0A": "\n", "%5C": "\\", "%25": "%"}


def unescape(text):
    return re.sub("%22|%0D|%0A|%5C|%25", lambda m: ESCAPES[m.group(0)], text or "")


def parse(boundary, body):
    quoted = boundary.replace(b"\\", b"\\\\").replace(b'"', b'\\"')
    head = b'Content-Type: multipart/form-data; boundary="' + quoted + b'"\r\nMIME-Version: 1.0\r\n\r\n'
    msg = email.parser.BytesParser().parsebytes(head + body)
    out = []
    parts = msg.get_payload() if msg.is_multipart() else []
    for part in parts:
        name = unescape(part.get_param("name", header="content-disposition"))
        filename = unescape(part.get_param("filename", header="content-disposition"))
        ctype = part.get("Content-Type", "")
        data = part.get_payload(decode=True) or b""
        out += [h(name.encode()), h(filename.encode()), h(ctype.encode()), h(data)]
    return [str(len(parts))] + out


def answer(op, a):
    if op == "parse":
        return parse(b(a[0]), b(a[1]))
    return "OP"


if __name__ == "__main__":
    sys.exit(serve(answer))
