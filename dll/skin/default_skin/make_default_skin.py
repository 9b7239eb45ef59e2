#!/usr/bin/env python3
# make_default_skin.py: draws the pictures of the product's default skin
# (net.ini beside this script): the 200 x 64 background, a dark panel with a
# lighter frame and a recessed graph field, and the 16 x 16 button of the
# active area in its three states (normal, pressed, hover) as one strip.
# Both are 32-bit BMP files with alpha, rows bottom-up.
import os
import struct


def bmp32(width, height, pixel):
    """pixel(x, y) -> (r, g, b, a), y from the top."""
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r, g, b, a = pixel(x, y)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    data = b''.join(reversed(rows))
    head = b'BM' + struct.pack('<IHHI', 54 + len(data), 0, 0, 54)
    head += struct.pack('<IiiHHIIiiII', 40, width, height, 1, 32, 0, len(data), 2835, 2835, 0, 0)
    return head + data


def background(x, y):
    w, h = 200, 64
    # Corners cut by one pixel so the panel looks rounded.
    if (x in (0, w - 1)) and (y in (0, h - 1)):
        return (0, 0, 0, 0)
    if x in (0, w - 1) or y in (0, h - 1):
        return (0x4A, 0x60, 0x78, 255)
    if 8 <= x <= 191 and 28 <= y <= 56:
        if x in (8, 191) or y in (28, 56):
            return (0x2C, 0x3A, 0x4A, 255)
        return (0x0B, 0x11, 0x19, 255)
    t = y / (h - 1)
    return (int(0x1E - 12 * t), int(0x2A - 16 * t), int(0x3A - 20 * t), 255)


def button(x, y):
    state = y // 16
    yy = y % 16
    dx, dy = x - 7.5, yy - 7.5
    if dx * dx + dy * dy > 56:
        return (0, 0, 0, 0)
    fill = [(0x3C, 0x78, 0x5A), (0x2A, 0x5A, 0x42), (0x5A, 0xC8, 0x82)][state]
    if dx * dx + dy * dy > 40:
        return (0x9A, 0xB4, 0xC8, 255)
    return fill + (255,)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, 'bg.bmp'), 'wb') as f:
        f.write(bmp32(200, 64, background))
    with open(os.path.join(here, 'button.bmp'), 'wb') as f:
        f.write(bmp32(16, 48, button))


if __name__ == '__main__':
    main()
