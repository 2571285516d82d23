#!/usr/bin/env python3
"""Writes the two sample images: a shaded pattern and a copy with mild, deterministic noise."""
import math
import pathlib

WIDTH, HEIGHT = 128, 96
here = pathlib.Path(__file__).resolve().parent


def reference(x, y):
    # A diagonal gradient with a soft ring in the middle.
    gradient = 255 * (x + y) / (WIDTH + HEIGHT - 2)
    r = math.hypot(x - WIDTH / 2, y - HEIGHT / 2)
    ring = 60 * math.cos(r / 4)
    return max(0, min(255, round(gradient * 0.7 + ring + 30)))


def write(name, samples):
    header = b"P5\n%d %d\n255\n" % (WIDTH, HEIGHT)
    (here / name).write_bytes(header + bytes(samples))


ref = [reference(x, y) for y in range(HEIGHT) for x in range(WIDTH)]
state = 12345
test = []
for value in ref:
    state = (state * 1103515245 + 12345) % 2**31
    test.append(max(0, min(255, value + (state >> 16) % 7 - 3)))

write("reference.pgm", ref)
write("test.pgm", test)
