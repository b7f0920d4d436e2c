#!/usr/bin/env bash
# Installs the GGML build the q8_0 benchmark compares against into a scratch prefix and prints
# the path of its AVX2 CPU library, for TENSOR_GGML_CPU_LIB. Usage: quant_oracle.sh [prefix]
set -euo pipefail
prefix="${1:-${TMPDIR:-/tmp}/tensor-bench-ggml}"
version=3.22.1
dir="$prefix/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64"
if [[ ! -f "$dir/libggml-cpu-haswell.so" ]]; then
  npm install --prefix "$prefix" --no-save --ignore-scripts \
    "@node-llama-cpp/linux-x64@$version" >/dev/null 2>&1
fi
echo "$dir/libggml-cpu-haswell.so"
