#!/usr/bin/env python3
# make_program_icons.py: draws the tray program's own icon (a round gauge:
# a dark ring, a green arc and a white needle on blue) and writes it beside
# this script as .ico files with one 32-bit image each, as the program reads
# them from its install folder: varo.ico 32 pixels square, varo_sm.ico 16.
import math
import os
import struct


def gauge(side):
    """BGRA rows, top row first, of the gauge with a transparent outside."""
    c = (side - 1) / 2.0
    outer = side / 2.0 - 0.5
    rows = []
    for y in range(side):
        row = []
        for x in range(side):
            dx, dy = x - c, c - y
            r = math.hypot(dx, dy)
            if r > outer:
                row.append((0, 0, 0, 0))
                continue
            angle = math.degrees(math.atan2(dy, dx))
            if r > outer - max(1.0, side / 16):
                row.append((60, 40, 24, 255))              # ring
            elif r > outer - max(2.0, side / 6) and -30 <= angle <= 210:
                row.append((64, 190, 72, 255))             # arc
            else:
                row.append((176, 96, 32, 255))             # face
            # needle from the centre toward 60 degrees
            nx, ny = math.cos(math.radians(60)), math.sin(math.radians(60))
            along = dx * nx + dy * ny
            if 0 <= along <= outer * 0.8 and abs(dx * ny - dy * nx) <= max(0.6, side / 24):
                row[-1] = (255, 255, 255, 255)
        rows.append(row)
    return rows


def ico(side, rows):
    """An .ico file holding one image: BITMAPINFOHEADER, 32-bit colour rows
    bottom-up, then the AND mask (1 where transparent), rows padded to 4 bytes."""
    colour = b"".join(bytes(p) for row in reversed(rows) for p in row)
    stride = ((side + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, side, side * 2, 1, 32, 0, len(colour) + len(mask), 0, 0, 0, 0)
    image = header + colour + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), 22)
    return directory + image


here = os.path.dirname(os.path.abspath(__file__))
for name, side in (("varo.ico", 32), ("varo_sm.ico", 16)):
    with open(os.path.join(here, name), "wb") as f:
        f.write(ico(side, gauge(side)))
