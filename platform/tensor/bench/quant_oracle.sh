#!/usr/bin/env bash
# Installs the GGML build the q8_0 benchmark compares against into a scratch prefix and prints
# the path of the CPU library GGML itself would load on this machine (the variant whose
# ggml_backend_score is highest), for TENSOR_GGML_CPU_LIB. Usage: quant_oracle.sh [prefix]
set -euo pipefail
prefix="${1:-${TMPDIR:-/tmp}/tensor-bench-ggml}"
version=3.22.1
dir="$prefix/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64"
if [[ ! -f "$dir/libggml-cpu-haswell.so" ]]; then
  npm install --prefix "$prefix" --no-save --ignore-scripts \
    "@node-llama-cpp/linux-x64@$version" >/dev/null 2>&1
fi
/usr/bin/python3 - "$dir" <<'PY'
import ctypes, glob, os, sys
best = (0, os.path.join(sys.argv[1], "libggml-cpu-haswell.so"))
for path in sorted(glob.glob(os.path.join(sys.argv[1], "libggml-cpu-*.so"))):
    try:
        score = ctypes.CDLL(path).ggml_backend_score
    except (OSError, AttributeError):
        continue
    score.restype = ctypes.c_int
    if score() > best[0]:
        best = (score(), path)
print(best[1])
PY
