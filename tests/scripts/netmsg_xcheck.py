#!/usr/bin/python3
"""Message-record cross-checks on Python's struct module.

One request a line on stdin, one answer line each ("OK" and the words). Lists
are comma-separated, "-" for an empty one; integers in decimal, doubles in
C99 hexadecimal float form (float.fromhex / float.hex), strings as
ALLOCATED:HEX with "-" for no content bytes:
  pack INTS DOUBLES STRINGS -> the wire form as hex: three big-endian u32
                               counts, the i32s, the big-endian doubles, then
                               per string its allocated and written lengths
                               and its bytes.
  unpack HEX                -> INTS DOUBLES STRINGS read back from a wire form
                               (the strings' written lengths are their bytes).
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import crypto_xcheck  # noqa: E402  (the request/answer loop)


def items(word):
    return [] if word == "-" else word.split(",")


def join(words):
    return ",".join(words) if words else "-"


def pack(ints, dbls, strs):
    ints = [int(v) for v in items(ints)]
    dbls = [float.fromhex(v) for v in items(dbls)]
    strs = [(int(s.split(":")[0]), bytes.fromhex("" if s.split(":")[1] == "-" else s.split(":")[1])) for s in items(strs)]
    out = struct.pack(">III", len(ints), len(dbls), len(strs))
    out += struct.pack(">%di" % len(ints), *ints)
    out += struct.pack(">%dd" % len(dbls), *dbls)
    for alloc, content in strs:
        out += struct.pack(">II", alloc, len(content)) + content
    return out.hex() or "-"


def unpack(hexed):
    b = bytes.fromhex(hexed)
    nb_int, nb_flt, nb_str = struct.unpack_from(">III", b, 0)
    at = 12
    ints = struct.unpack_from(">%di" % nb_int, b, at)
    at += 4 * nb_int
    dbls = struct.unpack_from(">%dd" % nb_flt, b, at)
    at += 8 * nb_flt
    strs = []
    for _ in range(nb_str):
        alloc, written = struct.unpack_from(">II", b, at)
        at += 8
        strs.append("%d:%s" % (alloc, b[at:at + written].hex() or "-"))
        at += written
    return [join([str(v) for v in ints]), join([v.hex() for v in dbls]), join(strs)]


def answer(op, a):
    if op == "pack":
        return [pack(a[0], a[1], a[2])]
    if op == "unpack":
        return unpack(a[0])
    raise ValueError("unknown op " + op)


if __name__ == "__main__":
    sys.exit(crypto_xcheck.serve(answer))
