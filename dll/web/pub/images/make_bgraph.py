#!/usr/bin/env python3
# make_bgraph.py: draws the bandwidth graph's background (520 x 350: a
# white page, the plot panel from x 14 to 508 and y 6 to 332 with a grey
# frame and a faint vertical shade, a light band for the axis labels) and
# writes it as a 24-bit BMP file beside this script.
import os
import struct

W, H = 520, 350


def colour(x, y):
    if 14 <= x <= 508 and 6 <= y <= 332:
        if x in (14, 508) or y in (6, 332):
            return (0x9A, 0xA4, 0xB0)
        v = int(252 - 10 * (y - 6) / 326.0)
        return (v, v, min(255, v + 3))
    if y >= 336:
        return (0xEE, 0xF0, 0xF3)
    return (0xFF, 0xFF, 0xFF)


def main():
    rows = []
    for y in range(H):
        row = bytearray()
        for x in range(W):
            r, g, b = colour(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row))
    data = b''.join(reversed(rows))
    head = b'BM' + struct.pack('<IHHI', 54 + len(data), 0, 0, 54)
    head += struct.pack('<IiiHHIIiiII', 40, W, H, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'bgraph.bmp'), 'wb') as f:
        f.write(head + data)


if __name__ == '__main__':
    main()
