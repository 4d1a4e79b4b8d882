#!/usr/bin/env python3
"""Draws the product icon and writes every image the build and packaging use.

A light rounded square with transparent, anti-aliased corners carrying a dark
"K". Standard library only, so it runs wherever python3 does:

    python3 tools/make_icons.py [output-dir]   # default: config/icons

Writes 16/24/32/48/64/256 px PNGs, the packaging names (32x32.png,
128x128.png, 128x128@2x.png), icon.ico (PNG images 32, 16, 24, 48, 64, 256 in
that order) and 32x32.rgba, the raw pixels of the default window icon.
"""

import os
import struct
import sys
import zlib

LIGHT = (242, 239, 233)
DARK = (30, 29, 27)
CORNER_RADIUS = 0.22
SUBSAMPLES = 6  # per axis; enough to soften the edges at 16 px

# The emblem in unit coordinates, y pointing down. The arms run past the
# emblem's box and are cut by it, which gives them level ends.
BOX = (0.29, 0.22, 0.75, 0.78)  # x0, y0, x1, y1
STEM = (0.29, 0.22, 0.42, 0.78)
ARMS = (
    ((0.36, 0.66), (0.80, 0.12), 0.068),  # from, to, half width
    ((0.47, 0.47), (0.79, 0.86), 0.068),
)

ICO_ORDER = (32, 16, 24, 48, 64, 256)


def in_square(x, y):
    cx = min(max(x, CORNER_RADIUS), 1.0 - CORNER_RADIUS)
    cy = min(max(y, CORNER_RADIUS), 1.0 - CORNER_RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER_RADIUS**2


def near_segment(x, y, a, b, half_width):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    if not 0.0 <= t <= 1.0:
        return False
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width**2


def in_emblem(x, y):
    bx0, by0, bx1, by1 = BOX
    if not (bx0 <= x <= bx1 and by0 <= y <= by1):
        return False
    x0, y0, x1, y1 = STEM
    if x0 <= x <= x1 and y0 <= y <= y1:
        return True
    return any(near_segment(x, y, a, b, w) for a, b, w in ARMS)


def render(size):
    """RGBA bytes, not premultiplied, rows top to bottom."""
    out = bytearray()
    n = SUBSAMPLES
    for row in range(size):
        for col in range(size):
            inside = 0
            sums = [0, 0, 0]
            for sy in range(n):
                y = (row + (sy + 0.5) / n) / size
                for sx in range(n):
                    x = (col + (sx + 0.5) / n) / size
                    if not in_square(x, y):
                        continue
                    inside += 1
                    colour = DARK if in_emblem(x, y) else LIGHT
                    for i in range(3):
                        sums[i] += colour[i]
            if inside == 0:
                out += bytes(4)
                continue
            rgb = [round(s / inside) for s in sums]
            alpha = round(255 * inside / (n * n))
            out += bytes(rgb + [alpha])
    return bytes(out)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    stride = size * 4
    raw = b"".join(b"\x00" + rgba[r * stride : (r + 1) * stride] for r in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(images):
    """images: list of (size, png bytes), stored in the given order."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries = b""
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return head + entries + data


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "config", "icons")
    os.makedirs(out_dir, exist_ok=True)

    pngs = {}
    rgba32 = None
    for size in sorted(set(ICO_ORDER) | {128}):
        rgba = render(size)
        if size == 32:
            rgba32 = rgba
        pngs[size] = png(size, rgba)

    def write(name, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)

    for size in ICO_ORDER:
        write(f"{size}x{size}.png", pngs[size])
    write("128x128.png", pngs[128])
    write("128x128@2x.png", pngs[256])
    write("icon.ico", ico([(s, pngs[s]) for s in ICO_ORDER]))
    write("32x32.rgba", rgba32)


if __name__ == "__main__":
    main()
