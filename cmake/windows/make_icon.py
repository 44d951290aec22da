#!/usr/bin/env python3
"""Draws the product's icon, a cairn of three stones, as a Windows icon file with nine sizes (256
to 16 pixels, 32-bit with alpha), so that no image is kept in the tree. The programs carry it as
their first icon (the tray's), the Explorer extension as its menu's."""
import struct
import sys

SIZES = [256, 128, 64, 48, 40, 32, 24, 20, 16]
# Stones from the bottom up: centre x, centre y, half width, half height (of a unit square),
# and colour.
STONES = [
    (0.50, 0.80, 0.42, 0.15, (0x6B, 0x64, 0x5C)),
    (0.50, 0.55, 0.31, 0.13, (0x8A, 0x82, 0x78)),
    (0.50, 0.33, 0.20, 0.11, (0xA8, 0xA0, 0x95)),
]
SAMPLES = 4


def pixel(x, y):
    """The colour and coverage of one point of the unit square: the topmost stone wins."""
    for cx, cy, rx, ry, colour in reversed(STONES):
        if ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0:
            return colour
    return None


def image(size):
    """Rows of BGRA bytes, bottom row first, with the AND mask that follows them."""
    rows = []
    for row in range(size - 1, -1, -1):
        line = bytearray()
        for col in range(size):
            r = g = b = hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = pixel((col + (sx + 0.5) / SAMPLES) / size, (row + (sy + 0.5) / SAMPLES) / size)
                    if c:
                        r, g, b, hits = r + c[0], g + c[1], b + c[2], hits + 1
            if hits:
                line += bytes((b // hits, g // hits, r // hits, 255 * hits // (SAMPLES * SAMPLES)))
            else:
                line += bytes(4)
        rows.append(bytes(line))
    mask_row = ((size + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, size * size * 4, 0, 0, 0, 0)
    return header + b"".join(rows) + bytes(mask_row * size)


def main():
    images = [image(s) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(SIZES)))
    offset = 6 + 16 * len(SIZES)
    for size, data in zip(SIZES, images):
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
