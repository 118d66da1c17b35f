#!/usr/bin/env python3
"""Turns a pixel map (resources/icons/*.txt) into a Windows .ico file with one 16 x 16 image of
24-bit colour and a transparency mask (a program's icon: and one of 32 x 32).

    make_icon.py [--program] MAP.txt OUT.ico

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


def image_bytes(colours, rows, scale):
    # The image: a BITMAPINFOHEADER of twice the height (colour and mask), then the colour rows
    # and the mask rows, both bottom-up; each pixel of the map becomes scale x scale pixels.
    # Rows of 16 or 32 pixels of 3 bytes are multiples of 4 bytes; mask rows are padded to 32
    # bits.
    size = SIZE * scale
    colour_rows = b""
    mask_rows = b""
    for row in reversed(rows):
        line = b""
        mask = 0
        for x, char in enumerate(row):
            for step in range(scale):
                if char == ".":
                    line += b"\0\0\0"
                    mask |= 1 << (size - 1 - (x * scale + step))
                else:
                    value = colours[char]
                    line += bytes((value & 0xFF, (value >> 8) & 0xFF, value >> 16))
        mask_row = mask.to_bytes(size // 8, "big")
        mask_row += b"\0" * (-len(mask_row) % 4)
        colour_rows += line * scale
        mask_rows += mask_row * scale
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 24, 0,
                         len(colour_rows) + len(mask_rows), 0, 0, 0, 0)
    return header + colour_rows + mask_rows


def icon_bytes(colours, rows, scales):
    images = [image_bytes(colours, rows, scale) for scale in scales]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for scale, image in zip(scales, images):
        size = SIZE * scale
        entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 24, len(image), offset)
        offset += len(image)
    return directory + entries + b"".join(images)


def main():
    # --program: the icon of a program, with the 16 x 16 image and one of 32 x 32 (each pixel of
    # the map doubled), for the Start menu and the file manager.
    args = sys.argv[1:]
    scales = [1]
    if args and args[0] == "--program":
        scales = [1, 2]
        args = args[1:]
    if len(args) != 2:
        sys.exit("usage: make_icon.py [--program] MAP.txt OUT.ico")
    colours, rows = read_map(args[0])
    with open(args[1], "wb") as out:
        out.write(icon_bytes(colours, rows, scales))


if __name__ == "__main__":
    main()
