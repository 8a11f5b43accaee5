#!/usr/bin/python3
"""Contrast ratios as WCAG 2 defines them, over the IEC 61966-2-1 (sRGB)
transfer function, computed here from the formulas in double precision and
nothing else, as an oracle for the palette's own ratios.

One request a line on standard input, one answer line each:
    ratio RRGGBB RRGGBB   -> the contrast ratio of the two colours
    linear C              -> the linear value of the 8-bit channel C (0-255)
"""
import sys


def linear(c8):
    c = c8 / 255.0
    if c <= 0.04045:
        return c / 12.92
    return ((c + 0.055) / 1.055) ** 2.4


def luminance(hex6):
    r, g, b = (int(hex6[i:i + 2], 16) for i in (0, 2, 4))
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)


def ratio(a, b):
    la, lb = luminance(a), luminance(b)
    hi, lo = max(la, lb), min(la, lb)
    return (hi + 0.05) / (lo + 0.05)


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "ratio" and len(words) == 3:
            print("%.12f" % ratio(words[1], words[2]))
        elif words[0] == "linear" and len(words) == 2:
            print("%.12f" % linear(int(words[1])))
        else:
            print("error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
