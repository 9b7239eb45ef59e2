#!/usr/bin/env python3
# make_program_icons.py: draws the default program pictures of the status
# pages (a plain application window: frame, title bar, client area) and
# writes them as PNG files beside this script, 32 and 16 pixels square.
import os
import struct
import zlib


def window(side):
    """RGBA rows of a window picture with a transparent margin."""
    margin = max(1, side // 16)
    title = max(2, side // 5)
    rows = []
    for y in range(side):
        row = bytearray()
        for x in range(side):
            inside = margin <= x < side - margin and margin + 1 <= y < side - margin
            if not inside:
                row += bytes((0, 0, 0, 0))
                continue
            edge = x in (margin, side - margin - 1) or y in (margin + 1, side - margin - 1)
            if edge:
                row += bytes((40, 56, 88, 255))
            elif y < margin + 1 + title:
                shade = 120 + (90 * (x - margin)) // max(1, side - 2 * margin)
                row += bytes((32, 84, shade, 255))
            else:
                row += bytes((236, 240, 246, 255))
        rows.append(bytes(row))
    return rows


def png(side, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


here = os.path.dirname(os.path.abspath(__file__))
for name, side in (("program_icon.png", 32), ("program_icon_sm.png", 16)):
    with open(os.path.join(here, name), "wb") as f:
        f.write(png(side, window(side)))
