#!/usr/bin/python3
"""Writes half_golden.txt: float32 bit patterns and the IEEE half numpy rounds them to.

Run through ./make_half_golden, which installs python3-numpy first.
"""
import warnings

import numpy as np

warnings.simplefilter("ignore", RuntimeWarning)  # values past 65520 overflow to infinity, as meant

rng = np.random.default_rng(20261216)
samples = []
# Every exponent a half can reach, and a little beyond on both sides, with random mantissas.
for exponent in range(-30, 18):
    for _ in range(24):
        samples.append(np.float32(rng.uniform(1.0, 2.0)) * np.float32(2.0 ** exponent))
# Exact ties between two halves (mantissa bit 12 set, lower bits clear), normal and subnormal.
for _ in range(200):
    bits = (int(rng.integers(103, 143)) << 23) | (int(rng.integers(0, 1 << 10)) << 13) | (1 << 12)
    samples.append(np.frombuffer(np.uint32(bits).tobytes(), dtype=np.float32)[0])
samples += [np.float32(v) for v in (0.0, 65504.0, 65519.99, 65520.0, 1e-8, 2.0 ** -24, 2.0 ** -25,
                                   3 * 2.0 ** -26, np.inf)]
with open("half_golden.txt", "w") as out:
    out.write("# float32 bits, half bits (numpy float32 -> float16), one pair per line\n")
    for value in samples:
        for signed in (value, -value):
            f = np.float32(signed)
            h = f.astype(np.float16)
            out.write("%08x %04x\n" % (f.view(np.uint32), h.view(np.uint16)))
