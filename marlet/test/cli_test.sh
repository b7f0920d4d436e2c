#!/usr/bin/env bash
# The extension loaded by the sqlite3 command-line shell: each row is SQL and the exact output
# (or error line) the shell prints for it.
set -u
sqlite3=$1
extension=$2
failures=0
passes=0

check() {
  local sql=$1 expected=$2 actual
  actual=$("$sqlite3" -batch :memory: ".load $extension" "$sql" 2>&1)
  if [[ $actual == "$expected" ]]; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$sql" "$expected" "$actual"
  fi
}

check "SELECT hex(vec_create_f32_l2_norm(x'00004040'))" "010000000000404000004040"
check "SELECT hex(vec_create_f32_l2_norm(x'0000404000008040'))" "010000000000A0400000404000008040"
check "SELECT vec_f32_cosine_similarity(vec_create_f32_l2_norm(x'0000803f00000040'), vec_create_f32_l2_norm(x'0000803f00000040'))" "1.0"
check "SELECT vec_f32_cosine_similarity(vec_create_f32_l2_norm(x'0000803f00000000'), vec_create_f32_l2_norm(x'000000000000803f'))" "0.0"
check "SELECT quote(vec_f32_cosine_similarity(vec_create_f32_l2_norm(x'00000000'), vec_create_f32_l2_norm(x'00000000')))" "NULL"
check "SELECT vec_create_f32_l2_norm(x'')" "Error: stepping, vec_create_f32_l2_norm expects at least 4 bytes, but got 0"
check "SELECT vec_create_f32_l2_norm(x'000000000000')" "Error: stepping, vec_create_f32_l2_norm expects sizes that are multiples of 4, but got 6"
check "SELECT vec_create_f32_l2_norm('text')" "Error: stepping, vec_create_f32_l2_norm expects blob argument, but the argument has type TEXT"
check "SELECT vec_f32_cosine_similarity(x'02', x'01')" "Error: stepping, vec_f32_cosine_similarity: Currently only vec with tag 0x01 is supported, but the first argument has tag 0x02"
check "SELECT vec_f32_cosine_similarity(x'01', x'01')" "Error: stepping, vec_f32_cosine_similarity: the first argument is too small to be a vec_f32_l2_norm. Expected at least 12 bytes, but got 1"
check "SELECT vec_f32_cosine_similarity(vec_create_f32_l2_norm(x'0000803f'), x'')" "Error: stepping, vec_f32_cosine_similarity expects the second argument to be non-empty."

echo "$passes passed, $failures failed"
((failures == 0))
