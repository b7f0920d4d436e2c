#!/usr/bin/env bash
# Writes unicode_punctuation_runs.json: every code point classified by Python's unicodedata as
# punctuation (general category P*), other, or unassigned (Cn), as runs [first, last, class].
# The tests check ICU's punctuation flag against it wherever Python's Unicode data assigns the
# code point (ICU may know a newer Unicode version).
set -euo pipefail
cd "$(dirname "$0")"
/usr/bin/python3 - <<'PY'
import json, unicodedata
runs = []
for cp in range(0x110000):
    cat = unicodedata.category(chr(cp))
    cls = "unassigned" if cat == "Cn" else ("punctuation" if cat.startswith("P") else "other")
    if runs and runs[-1][2] == cls and runs[-1][1] == cp - 1:
        runs[-1][1] = cp
    else:
        runs.append([cp, cp, cls])
with open("unicode_punctuation_runs.json", "w") as f:
    json.dump({"unicode_version": unicodedata.unidata_version, "runs": runs}, f)
    f.write("\n")
print(len(runs), "runs, Unicode", unicodedata.unidata_version)
PY
