#!/usr/bin/env python3
"""Writes the runner's icon group: six 32-bit images of 16, 32, 48, 64, 128 and 256 pixels
square, made from one 256-pixel RGBA PNG (the application's own artwork).

  make_icon.py SOURCE.png OUT.ico

The 256-pixel image is stored as the PNG itself, as Windows expects at that size; the others
are area-averaged down (colours weighted by their alpha) and stored as 32-bit BGRA bitmaps
with their AND mask. Only the standard library is used."""
import struct
import sys
import zlib

SIZES = (16, 32, 48, 64, 128)


def read_png(data):
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('not a PNG')
    pos = 8
    idat = b''
    width = height = None
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b'IHDR':
            width, height, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', body)
            if (depth, colour, interlace) != (8, 6, 0):
                raise ValueError('only 8-bit RGBA, not interlaced')
        elif kind == b'IDAT':
            idat += body
        elif kind == b'IEND':
            break
    raw = zlib.decompress(idat)
    stride = width * 4
    rows = []
    previous = bytearray(stride)
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                predictor = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + predictor) & 0xFF
        rows.append(line)
        previous = line
    return width, height, rows


def weights(source, target):
    """For each target index, (source index, share) pairs covering its span."""
    scale = source / target
    out = []
    for t in range(target):
        start, end = t * scale, (t + 1) * scale
        pairs = []
        s = int(start)
        while s < end and s < source:
            share = min(end, s + 1) - max(start, s)
            if share > 0:
                pairs.append((s, share))
            s += 1
        out.append(pairs)
    return out


def downscale(width, height, rows, size):
    wx, wy = weights(width, size), weights(height, size)
    image = []
    for y in range(size):
        line = []
        for x in range(size):
            total = alpha = r = g = b = 0.0
            for sy, fy in wy[y]:
                row = rows[sy]
                for sx, fx in wx[x]:
                    w = fx * fy
                    a = row[sx * 4 + 3] * w
                    total += w
                    alpha += a
                    r += row[sx * 4] * a
                    g += row[sx * 4 + 1] * a
                    b += row[sx * 4 + 2] * a
            if alpha > 0:
                pixel = (round(r / alpha), round(g / alpha), round(b / alpha), round(alpha / total))
            else:
                pixel = (0, 0, 0, 0)
            line.append(pixel)
        image.append(line)
    return image


def bitmap_entry(image, size):
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for line in reversed(image):  # bottom-up
        for r, g, b, a in line:
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for line in reversed(image):
        row = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(line):
            if a == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + bytes(pixels) + bytes(mask)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], 'rb') as f:
        png = f.read()
    width, height, rows = read_png(png)
    if (width, height) != (256, 256):
        raise ValueError('the artwork must be 256 pixels square')
    images = [(size, bitmap_entry(downscale(width, height, rows, size), size)) for size in SIZES]
    images.append((256, png))
    directory = struct.pack('<HHH', 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b''
    for size, body in images:
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(body), offset)
        offset += len(body)
    with open(argv[2], 'wb') as f:
        f.write(directory + entries + b''.join(body for _, body in images))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
