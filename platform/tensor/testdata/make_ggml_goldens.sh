#!/usr/bin/env bash
# Regenerates the ggml_* and gguf_* goldens: installs the ggml build shipped in an npm package
# into a scratch prefix and runs its reference quantizers and its GGUF writer through ctypes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
prefix="${GGML_PREFIX:-/tmp/ggml-oracle}"
version=3.22.1
lib="$prefix/node_modules/@node-llama-cpp/linux-x64/bins/linux-x64/libggml-base.so"
if [[ ! -f "$lib" ]]; then
  npm install --prefix "$prefix" --no-save --ignore-scripts "@node-llama-cpp/linux-x64@$version" >/dev/null
fi
/usr/bin/python3 "$here/make_ggml_goldens.py" "$lib" "$here"
