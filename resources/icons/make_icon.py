#!/usr/bin/env python3
"""Turns a pixel map (resources/icons/*.txt) into a Windows .ico file with one 16 x 16 image of
24-bit colour and a transparency mask.

    make_icon.py MAP.txt OUT.ico

The map: lines "colour <char> <RRGGBB> [comment]" name the colours, a line "pixels" is followed
by 16 lines of 16 characters; '.' is transparent. Lines starting with '#' are comments.
"""
import struct
import sys

SIZE = 16


def read_map(path):
    colours = {}
    rows = []
    in_pixels = False
    with open(path, encoding="ascii") as source:
        for number, line in enumerate(source, 1):
            line = line.rstrip("\n")
            if in_pixels:
                rows.append(line)
            elif line.startswith("#") or not line.strip():
                continue
            elif line.startswith("colour "):
                _, char, value = line.split()[:3]
                colours[char] = int(value, 16)
            elif line == "pixels":
                in_pixels = True
            else:
                sys.exit(f"{path}:{number}: cannot read: {line}")
    if len(rows) != SIZE or any(len(row) != SIZE for row in rows):
        sys.exit(f"{path}: the pixels must be {SIZE} lines of {SIZE} characters")
    for row in rows:
        for char in row:
            if char != "." and char not in colours:
                sys.exit(f"{path}: pixel '{char}' has no colour")
    return colours, rows


def icon_bytes(colours, rows):
    # The image: a BITMAPINFOHEADER of twice the height (colour and mask), then the colour rows
    # and the mask rows, both bottom-up; mask rows are padded to 32 bits.
    colour_rows = b""
    mask_rows = b""
    for row in reversed(rows):
        line = b""
        mask = 0
        for x, char in enumerate(row):
            if char == ".":
                line += b"\0\0\0"
                mask |= 1 << (SIZE - 1 - x)
            else:
                value = colours[char]
                line += bytes((value & 0xFF, (value >> 8) & 0xFF, value >> 16))
            # 16 pixels of 3 bytes are 48 bytes: already a multiple of 4.
        colour_rows += line
        mask_rows += struct.pack(">H", mask) + b"\0\0"
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 24, 0,
                         len(colour_rows) + len(mask_rows), 0, 0, 0, 0)
    image = header + colour_rows + mask_rows
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 24, len(image), 6 + 16)
    return directory + entry + image


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_icon.py MAP.txt OUT.ico")
    colours, rows = read_map(sys.argv[1])
    with open(sys.argv[2], "wb") as out:
        out.write(icon_bytes(colours, rows))


if __name__ == "__main__":
    main()
