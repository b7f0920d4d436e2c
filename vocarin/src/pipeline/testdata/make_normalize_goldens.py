#!/usr/bin/env python3
"""Writes normalize_goldens.json: generated texts and what the text normalisation of the
local-agreement comparator must make of them, computed here with Python's own notion of ASCII
punctuation (string.punctuation) and letters, independently of the C++ code."""
import json
import os
import random
import re
import string

ALPHABET = (string.ascii_letters + string.digits + string.punctuation + "    \t\n\r\v\f-" +
            "\u00e9\u2014\u00fc")


def normalize(text):
    if any(ord(ch) >= 0x80 for ch in text):
        return text
    out = []
    for ch in text:
        if ch == "-":
            out.append(" ")
        elif ch in string.ascii_uppercase:
            out.append(ch.lower())
        elif ch in string.punctuation:
            continue
        else:
            out.append(ch)
    return re.sub(" +", " ", "".join(out)).strip("\t\n\v\f\r ")


def main():
    rng = random.Random(20261216)
    cases = []
    for i in range(400):
        length = rng.randint(0, 24)
        # Most texts stay ASCII so that the mapping itself is exercised.
        pool = ALPHABET if i % 5 == 0 else ALPHABET[:-3]
        text = "".join(rng.choice(pool) for _ in range(length))
        cases.append({"text": text, "normalized": normalize(text)})
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "normalize_goldens.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(cases, f, ensure_ascii=False, indent=0)
        f.write("\n")


if __name__ == "__main__":
    main()
