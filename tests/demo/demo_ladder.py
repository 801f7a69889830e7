#!/usr/bin/env python3
"""Checks a screenshot of the viewer's window: does the ladder show rows on both sides?

The ladder's rows are painted in six level colours across the whole table; a side that has a
level at a row shows its size, exchange and price there as dark text. So: find the pixel lines
of level-coloured rows, split each at the middle of the coloured span, and count dark text
pixels on the bid (left) and ask (right) half.

Exit status 0 when the ladder has rows on both sides; 1 otherwise.
"""
import argparse
import subprocess
import sys

LEVEL_COLOURS = [(0x2F, 0x97, 0x55), (0x38, 0x5E, 0xC7), (0xC7, 0xAA, 0x25),
                 (0xA0, 0x38, 0x97), (0x25, 0xA1, 0xB3), (0xC7, 0x5E, 0x2F)]
TOLERANCE = 6          # per channel
MIN_ROW_PIXELS = 150   # level-coloured pixels for a pixel line to count as a ladder line
MIN_TEXT_PIXELS = 40   # dark pixels a side needs over the whole ladder


def read_image(path):
    ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True,
                         stdout=subprocess.PIPE).stdout
    # P6 <w> <h> <max> then raw RGB; no comments in ImageMagick's output.
    fields = ppm.split(maxsplit=4)
    if fields[0] != b"P6":
        raise ValueError("not a P6 image")
    return int(fields[1]), int(fields[2]), fields[4]


def is_level(p):
    return any(all(abs(p[i] - c[i]) <= TOLERANCE for i in range(3)) for c in LEVEL_COLOURS)


def ladder(width, height, rgb):
    """(lines, bid text pixels, ask text pixels) of the ladder."""
    lines, bid, ask = 0, 0, 0
    for y in range(height):
        row = rgb[y * width * 3:(y + 1) * width * 3]
        xs = [x for x in range(width) if is_level(row[3 * x:3 * x + 3])]
        if len(xs) < MIN_ROW_PIXELS:
            continue
        lines += 1
        x0, x1 = xs[0], xs[-1]
        mid = (x0 + x1) // 2
        for x in range(x0, x1 + 1):
            r, g, b = row[3 * x:3 * x + 3]
            if max(r, g, b) < 80:
                if x < mid:
                    bid += 1
                else:
                    ask += 1
    return lines, bid, ask


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("shot")
    args = ap.parse_args()
    w, h, rgb = read_image(args.shot)
    lines, bid, ask = ladder(w, h, rgb)
    print(f"ladder: {lines} pixel lines, bid text {bid} px, ask text {ask} px")
    ok = lines > 0 and bid >= MIN_TEXT_PIXELS and ask >= MIN_TEXT_PIXELS
    if not ok:
        print("ladder: no rows on both sides", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
