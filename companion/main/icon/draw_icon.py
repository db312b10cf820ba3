#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico of several sizes, Python's standard
library only: a blue rounded square with a white V and a green presence dot. Sizes up to 48
pixels are 32-bit bitmaps, larger ones PNG.

  draw_icon.py [OUT.ico] [--png SIZE OUT.png]

With no argument it writes vexlan-presence.ico beside itself; --png writes one size as a PNG too
(for looking at it)."""

import os
import struct
import sys
import zlib

SIZES = (16, 20, 24, 32, 40, 48, 64, 256)
PNG_FROM = 64  # sizes from this one up are stored as PNG
SUBSAMPLES = 4  # per axis, for smooth edges
BLUE = (0x2B, 0x5F, 0xC8)
WHITE = (0xFF, 0xFF, 0xFF)
GREEN = (0x2E, 0xCC, 0x71)


def in_rounded_square(x, y, radius=0.22):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and 0 <= x <= 1 and 0 <= y <= 1


def near_segment(x, y, a, b, half_width):
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width ** 2


def colour_at(x, y):
    """The colour at (x, y) in the unit square, or None where the icon is transparent."""
    dot = (0.76, 0.76)
    d2 = (x - dot[0]) ** 2 + (y - dot[1]) ** 2
    if d2 <= 0.15 ** 2:
        return GREEN
    if d2 <= 0.21 ** 2:
        return None  # a transparent ring keeps the dot apart at small sizes
    if not in_rounded_square(x, y):
        return None
    if near_segment(x, y, (0.22, 0.24), (0.47, 0.74), 0.085) or \
            near_segment(x, y, (0.72, 0.24), (0.47, 0.74), 0.085):
        return WHITE
    return BLUE


def render(size):
    """Rows of (r, g, b, a) pixels, top row first."""
    rows = []
    n = SUBSAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            r = g = b = hits = 0
            for sy in range(n):
                for sx in range(n):
                    c = colour_at((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c:
                        r, g, b, hits = r + c[0], g + c[1], b + c[2], hits + 1
            if hits:
                row.append((r // hits, g // hits, b // hits, 255 * hits // (n * n)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(rows):
    """A 32-bit BGRA device-independent bitmap as an icon holds it: bottom row first, twice the
    height, and an all-clear AND mask after the colours."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (mask_row * size)


def ico(sizes):
    # Bitmaps for the small sizes, which every icon reader takes; PNG, a fraction of the bytes, for
    # the large ones, as Windows Vista and later read them.
    images = [(s, png(render(s)) if s >= PNG_FROM else dib(render(s))) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in images:
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main(argv):
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vexlan-presence.ico")
    args = list(argv)
    if "--png" in args:
        i = args.index("--png")
        with open(args[i + 2], "wb") as f:
            f.write(png(render(int(args[i + 1]))))
        del args[i:i + 3]
    if args:
        out = args[0]
    with open(out, "wb") as f:
        f.write(ico(SIZES))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
