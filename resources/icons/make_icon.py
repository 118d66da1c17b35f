#!/usr/bin/env python3
"""Turns a pixel map (resources/icons/*.txt) into a Windows .ico file: its 16 x 16 image of
24-bit colour with a transparency mask, drawn pixel by pixel, and the same disc drawn smoothly
(32-bit colour with alpha) at 20, 24, 32 and 48 pixels and, compressed as PNG, at 256, so that
the icon is sharp at every scale.

    make_icon.py [--program] MAP.txt OUT.ico

The map: lines "colour <char> <RRGGBB> [comment]" name the colours, a line "pixels" is followed
by 16 lines of 16 characters; '.' is transparent. Lines starting with '#' are comments. A map
with a colour "r" (the cross) is drawn crossed out at the larger sizes too. --program is accepted
for the program's icon, which has the same sizes.
"""
import math
import struct
import sys
import zlib

LARGER = (20, 24, 32, 48, 256)
SAMPLES = 4  # per pixel and axis, for smooth edges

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


def disc_colour(colours, x, y):
    """The colour (RRGGBB) and whether it is there, at (x, y) of the unit square."""
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    crossed = "r" in colours
    if crossed:
        # Two bars along the diagonals, 0.11 wide, inside a margin.
        for along, across in ((dx + dy, dx - dy), (dx - dy, dx + dy)):
            if abs(across) / math.sqrt(2) < 0.065 and abs(along) / math.sqrt(2) < 0.4:
                return colours["r"], True
    if r > 0.47 or r < 0.10:
        return 0, False
    if r > 0.43 or r < 0.13:
        return colours["k"], True
    if r < 0.19:
        return colours["m"], True
    # The light falls on two opposite sectors: above left and below right.
    angle = math.degrees(math.atan2(dy, dx)) % 180
    if 25 < angle < 75 and r > 0.22:
        return colours["b"], True
    return colours["s"], True


def smooth_pixels(colours, size):
    """Rows of (red, green, blue, alpha) from the top, each pixel sampled SAMPLES^2 times."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            red = green = blue = hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    value, there = disc_colour(colours, (px + (sx + 0.5) / SAMPLES) / size,
                                               (py + (sy + 0.5) / SAMPLES) / size)
                    if there:
                        red += value >> 16
                        green += (value >> 8) & 0xFF
                        blue += value & 0xFF
                        hits += 1
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append((red // hits, green // hits, blue // hits,
                            255 * hits // (SAMPLES * SAMPLES)))
        rows.append(row)
    return rows


def bitmap_bytes(pixels):
    """A 32-bit image with alpha and its (unused) mask, rows bottom-up."""
    size = len(pixels)
    colour_rows = b"".join(bytes(c for p in row for c in (p[2], p[1], p[0], p[3]))
                           for row in reversed(pixels))
    mask_row = b"\0" * (((size + 31) // 32) * 4)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                         len(colour_rows) + len(mask_row) * size, 0, 0, 0, 0)
    return header + colour_rows + mask_row * size


def png_bytes(pixels):
    size = len(pixels)
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in pixels)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon_bytes(colours, rows):
    images = [(SIZE, 24, image_bytes(colours, rows, 1))]
    for size in LARGER:
        pixels = smooth_pixels(colours, size)
        images.append((size, 32, png_bytes(pixels) if size == 256 else bitmap_bytes(pixels)))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, bits, image in images:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, bits, len(image),
                               offset)
        offset += len(image)
    return directory + entries + b"".join(image for _, _, image in images)


def main():
    args = sys.argv[1:]
    if args and args[0] == "--program":
        args = args[1:]
    if len(args) != 2:
        sys.exit("usage: make_icon.py [--program] MAP.txt OUT.ico")
    colours, rows = read_map(args[0])
    with open(args[1], "wb") as out:
        out.write(icon_bytes(colours, rows))


if __name__ == "__main__":
    main()
