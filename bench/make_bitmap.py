#!/usr/bin/env python3
"""Writes one random picture twice: as an uncompressed 24-bit BMP for voltena and as a binary PPM
for the reference converter, pixel for pixel the same.

    make_bitmap.py WIDTH HEIGHT SEED BMP_PATH PPM_PATH

The pixels come from a seeded generator, so the same arguments give the same files. Random
samples leave the printer stream without runs or repeated rows that anything downstream could
profit from.
"""

import random
import struct
import sys


def main() -> int:
    if len(sys.argv) != 6:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    width, height, seed = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    bmp_path, ppm_path = sys.argv[4], sys.argv[5]
    if not (1 <= width <= 1280 and height >= 1):
        print(f"width 1 to 1280 and a positive height, not {width}x{height}", file=sys.stderr)
        return 2

    row_length = 3 * width
    # Top row first, each pixel red, green, blue: the PPM order.
    rgb = random.Random(seed).randbytes(row_length * height)

    with open(ppm_path, "wb") as ppm:
        ppm.write(b"P6\n%d %d\n255\n" % (width, height))
        ppm.write(rgb)

    # The BMP stores blue, green, red, its rows bottom row first, each padded to 4 bytes.
    bgr = bytearray(len(rgb))
    bgr[0::3] = rgb[2::3]
    bgr[1::3] = rgb[1::3]
    bgr[2::3] = rgb[0::3]
    padding = bytes(-row_length % 4)
    stored_row_length = row_length + len(padding)
    pixel_bytes = stored_row_length * height
    headers_size = 14 + 40
    file_header = struct.pack("<2sIHHI", b"BM", headers_size + pixel_bytes, 0, 0, headers_size)
    info_block = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, pixel_bytes,
                             2835, 2835, 0, 0)
    with open(bmp_path, "wb") as bmp:
        bmp.write(file_header)
        bmp.write(info_block)
        for row in range(height - 1, -1, -1):
            start = row * row_length
            bmp.write(bgr[start:start + row_length])
            bmp.write(padding)
    return 0


if __name__ == "__main__":
    sys.exit(main())
