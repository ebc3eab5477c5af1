#!/usr/bin/env python3
"""Writes the fuzz seed corpus: small GIFs that between them reach every block kind the reader
knows, both decoder paths and the reader's error paths. Run from anywhere; the files land in
corpus/ next to this script. Deterministic, so the committed files can be regenerated."""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def lzw(pixels, min_code_size):
    """Plain GIF LZW: code width grows at 2^w, clear when the table is full."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    codes = [clear]
    table = {bytes([i]): i for i in range(clear)}
    next_code, width = end + 1, min_code_size + 1
    widths = [width]
    prefix = b""
    for p in pixels:
        s = prefix + bytes([p])
        if s in table:
            prefix = s
            continue
        codes.append(table[prefix]); widths.append(width)
        if next_code < 4096:
            table[s] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        prefix = bytes([p])
    if prefix:
        codes.append(table[prefix]); widths.append(width)
    codes.append(end); widths.append(width)
    acc = nbits = 0
    out = bytearray()
    for c, w in zip(codes, widths):
        acc |= c << nbits
        nbits += w
        while nbits >= 8:
            out.append(acc & 255); acc >>= 8; nbits -= 8
    if nbits:
        out.append(acc & 255)
    return bytes([min_code_size]) + sub_blocks(bytes(out))


def sub_blocks(data, size=255):
    out = bytearray()
    for i in range(0, len(data), size):
        chunk = data[i:i + size]
        out += bytes([len(chunk)]) + chunk
    return bytes(out) + b"\0"


def screen(w, h, colors=None, background=0, version=b"89a"):
    packed = 0
    table = b""
    if colors:
        bits = max(1, (len(colors) - 1).bit_length())
        packed = 0x80 | (bits - 1)
        table = b"".join(bytes(c) for c in colors) + b"\0" * 3 * ((1 << bits) - len(colors))
    return b"GIF" + version + struct.pack("<HHBBB", w, h, packed, background, 0) + table


def image(left, top, w, h, pixels, min_code_size=2, interlace=False, local=None):
    packed = 0x40 if interlace else 0
    table = b""
    if local:
        bits = max(1, (len(local) - 1).bit_length())
        packed |= 0x80 | (bits - 1)
        table = b"".join(bytes(c) for c in local) + b"\0" * 3 * ((1 << bits) - len(local))
    return b"\x2c" + struct.pack("<HHHHB", left, top, w, h, packed) + table + lzw(pixels, min_code_size)


def gce(delay=0, disposal=0, transparent=None):
    packed = (disposal << 2) | (1 if transparent is not None else 0)
    return b"\x21\xf9\x04" + struct.pack("<BHB", packed, delay, transparent or 0) + b"\0"


def loop(count):
    return b"\x21\xff\x0bNETSCAPE2.0\x03\x01" + struct.pack("<H", count) + b"\0"


def comment(text):
    return b"\x21\xfe" + sub_blocks(text)


def name(text):
    return b"\x21\xce" + sub_blocks(text)


PALETTE = [(0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 0, 255)]


def pattern(w, h, colors=4):
    return bytes((x // 2 + y) % colors for y in range(h) for x in range(w))


def seeds():
    yield "still87a.gif", screen(4, 4, PALETTE, version=b"87a") + image(0, 0, 4, 4, pattern(4, 4)) + b";"
    yield "animation.gif", (screen(16, 16, PALETTE) + loop(0) + comment(b"seed") + name(b"first")
                            + gce(10, 2, 0) + image(0, 0, 16, 16, pattern(16, 16))
                            + b"\x21\xff\x0bEXAMPLE1.00\x02ab\0"
                            + gce(20, 3, 3) + image(4, 4, 8, 8, bytes([3, 1] * 32))
                            + gce(5, 1) + image(2, 2, 6, 9, pattern(6, 9), interlace=True)
                            + comment(b"end") + b";")
    yield "local-colormap.gif", (screen(8, 8) + image(0, 0, 8, 8, pattern(8, 8, 8), 3,
                                                       local=PALETTE + [(9, 9, 9)] * 4) + b";")
    yield "repeats.gif", screen(32, 8, PALETTE) + image(0, 0, 32, 8, bytes(256)) + b";"
    body = screen(8, 8, PALETTE) + image(0, 0, 8, 8, pattern(8, 8))
    yield "truncated.gif", body[:len(body) - 6]
    yield "trailing.gif", body + b";garbage"
    yield "unknown-block.gif", screen(4, 4, PALETTE) + b"\0\0\x99" + image(0, 0, 4, 4, pattern(4, 4)) + b";"
    yield "odd-extensions.gif", (screen(4, 4, PALETTE) + b"\x21\xf9\x03\1\2\3\x01\x07\0"
                                 + b"\x21\xff\x0bNETSCAPE2.0\x05\1\2\3\4\5\0"
                                 + b"\x21\x01\x04abcd\0" + image(0, 0, 4, 4, pattern(4, 4)) + b";")
    yield "code-size-1.gif", screen(4, 4, PALETTE) + b"\x2c" + struct.pack("<HHHHB", 0, 0, 4, 4, 0) + b"\x01\x03\x44\x01\x00\0;"


if __name__ == "__main__":
    os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
    for file_name, data in seeds():
        with open(os.path.join(HERE, "corpus", file_name), "wb") as f:
            f.write(data)
