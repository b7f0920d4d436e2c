#!/usr/bin/python3
"""Checks the accent table against Python's unicodedata.

Derives the pairs independently (canonical decomposition = one ASCII letter + combining marks,
precomposed letters U+00C0..U+1FFF, the five languages' own letters kept) and compares them with
the table file given on the command line, pair by pair and in order.
"""
import re
import sys
import unicodedata

KEPT = set("ÀÁÂÃÄÅÇÈÉÊËÍÎÏÑÓÔÕÖÙÚÛÜàáâãäåçèéêëíîïñóôõöùúûü")


def expected():
    pairs = []
    for cp in range(0xC0, 0x2000):
        c = chr(cp)
        if not unicodedata.category(c).startswith("L") or c in KEPT:
            continue
        d = unicodedata.normalize("NFD", c)
        if len(d) < 2 or not (d[0].isascii() and d[0].isalpha()):
            continue
        if all(unicodedata.category(m).startswith("M") for m in d[1:]):
            pairs.append((cp, d[0]))
    return pairs


def main():
    text = open(sys.argv[1], encoding="utf-8").read()
    got = [(int(h, 16), b) for h, b in re.findall(r"\{0x([0-9A-F]+), '([A-Za-z])'\}", text)]
    want = expected()
    if got != want:
        missing = sorted(set(want) - set(got))
        extra = sorted(set(got) - set(want))
        print(f"accent table differs from unicodedata {unicodedata.unidata_version}: "
              f"missing {missing[:10]}, extra {extra[:10]}, got {len(got)} want {len(want)}")
        return 1
    print(f"accent table: {len(got)} pairs agree with unicodedata {unicodedata.unidata_version}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
