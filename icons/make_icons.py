#!/usr/bin/env python3
"""Draws the Corvane application icons (no dependencies beyond Python).

A teal rounded square with a white screen and stand, and an amber pointer
on the screen: one computer looking at (and steering) another.
Run from this folder: python3 make_icons.py
"""
import struct
import zlib

SS = 4  # supersampling factor for smooth edges


def inside_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_triangle(x, y, a, b, c):
    def side(p, q, r):
        return (p[0] - r[0]) * (q[1] - r[1]) - (q[0] - r[0]) * (p[1] - r[1])
    d1, d2, d3 = side((x, y), a, b), side((x, y), b, c), side((x, y), c, a)
    neg = d1 < 0 or d2 < 0 or d3 < 0
    pos = d1 > 0 or d2 > 0 or d3 > 0
    return not (neg and pos)


def shade(u, v):
    """Colour (r, g, b, a) at unit coordinates u, v in [0, 1]."""
    if not inside_round_rect(u, v, 0.02, 0.02, 0.98, 0.98, 0.2):
        return (0, 0, 0, 0)
    t = v
    bg = (int(20 + 8 * t), int(140 - 50 * t), int(130 - 40 * t), 255)
    # screen frame and glass
    if inside_round_rect(u, v, 0.18, 0.22, 0.82, 0.66, 0.05):
        if inside_round_rect(u, v, 0.23, 0.27, 0.77, 0.61, 0.02):
            # pointer on the screen
            if inside_triangle(u, v, (0.44, 0.32), (0.51, 0.57), (0.63, 0.45)):
                return (251, 176, 59, 255)
            return (16, 60, 66, 255)
        return (250, 250, 250, 255)
    # stand
    if inside_round_rect(u, v, 0.46, 0.66, 0.54, 0.74, 0.0):
        return (250, 250, 250, 255)
    if inside_round_rect(u, v, 0.34, 0.74, 0.66, 0.79, 0.025):
        return (250, 250, 250, 255)
    return bg


def render(size):
    rows = []
    n = size * SS
    for y in range(size):
        row = bytearray([0])  # PNG filter: none
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = shade((x * SS + sx + 0.5) / n, (y * SS + sy + 0.5) / n)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (SS * SS)
            if acc[3]:
                row += bytes([round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                              round(acc[2] / acc[3]), round(alpha)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """A Windows icon holding PNG images: [(size, png_bytes)]."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + entries + data


def icns(images):
    """An Apple icon file holding PNG images: [(type, png_bytes)]."""
    body = b"".join(kind + struct.pack(">I", 8 + len(blob)) + blob for kind, blob in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    p32, p128, p256 = render(32), render(128), render(256)
    files = {
        "32x32.png": p32,
        "128x128.png": p128,
        "128x128@2x.png": p256,
        "icon.ico": ico([(32, p32), (128, p128), (256, p256)]),
        "icon.icns": icns([(b"ic07", p128), (b"ic08", p256)]),
    }
    for name, blob in files.items():
        with open(name, "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main()
