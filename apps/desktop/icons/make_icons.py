#!/usr/bin/env python3
"""Draws the program's icon, the brand mark of the page (three level bars on a teal tile), as
PNG files of every size the desktop asks for. Run once after changing the drawing; the PNGs are
committed. Needs only Python's standard library."""
import struct
import sys
import zlib
from pathlib import Path

SIZES = (16, 24, 32, 48, 64, 128, 256)
SUPERSAMPLE = 8

# The page's mark is a 26-unit tile with 5 units of padding and three 3-unit bars 2 units apart.
TILE = 26.0
RADIUS = 7.0 / TILE
PADDING = 5.0 / TILE
BAR_WIDTH = 3.0 / TILE
BAR_GAP = 2.0 / TILE
BARS = ((7.0 / TILE, 0.80), (13.0 / TILE, 1.0), (9.0 / TILE, 0.85))  # height, opacity
TOP_COLOUR = (0x0E, 0x9A, 0xA6)
BOTTOM_COLOUR = (0x00, 0x6C, 0x79)


def inside_rounded_rect(x, y, left, top, right, bottom, radius):
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def tile_colour(x, y):
    # The page's 135-degree gradient plus its soft highlight on the upper half.
    t = min(max((x + y) / 2.0, 0.0), 1.0)
    rgb = [a + (b - a) * t for a, b in zip(TOP_COLOUR, BOTTOM_COLOUR)]
    shine = max(0.0, 0.18 * (1.0 - y / 0.45)) if y < 0.45 else 0.0
    return [c + (255 - c) * shine for c in rgb]


def bar_rects():
    total = 3 * BAR_WIDTH + 2 * BAR_GAP
    left = 0.5 - total / 2
    floor = 1.0 - PADDING
    for i, (height, opacity) in enumerate(BARS):
        x0 = left + i * (BAR_WIDTH + BAR_GAP)
        yield (x0, floor - height, x0 + BAR_WIDTH, floor, opacity)


def sample(x, y, margin):
    """Premultiplied RGBA of one point of the unit square."""
    scale = 1.0 - 2 * margin
    u, v = (x - margin) / scale, (y - margin) / scale
    if not inside_rounded_rect(u, v, 0.0, 0.0, 1.0, 1.0, RADIUS):
        return (0.0, 0.0, 0.0, 0.0)
    r, g, b = tile_colour(u, v)
    for x0, y0, x1, y1, opacity in bar_rects():
        if inside_rounded_rect(u, v, x0, y0, x1, y1, BAR_WIDTH / 2):
            r, g, b = (c + (255 - c) * opacity for c in (r, g, b))
            break
    return (r, g, b, 255.0)


def render(size):
    # Small sizes use the whole square; large ones keep the margin desktop icons usually have.
    margin = 0.0 if size <= 32 else 1.0 / 32
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = bytearray([0])  # PNG filter type: none
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    s = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size, margin)
                    for k in range(4):
                        acc[k] += s[k]
            alpha = acc[3] / (n * n)
            if alpha <= 0:
                row += bytes(4)
                continue
            colour = [round(acc[k] / acc[3] * 255) if acc[3] else 0 for k in range(3)]
            row += bytes([min(255, c) for c in colour] + [round(alpha)])
        rows.append(bytes(row))
    return png(size, size, b"".join(rows))


def png(width, height, raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent
    for size in SIZES:
        path = out / f"vexorandel-{size}.png"
        path.write_bytes(render(size))
        print(path)


if __name__ == "__main__":
    main()
