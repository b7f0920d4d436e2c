#!/usr/bin/env bash
# Makes the Voxtral Realtime fixtures in this folder:
#   bundle/            a model directory: et_model_config.json, model.pte (the scripted streaming
#                      model: 16 mel bins, dim 16, the 266-entry Tekken vocabulary below, Float),
#                      preprocessor.pte and tekken.json (the tokenizers' tekken_tiny.json, whose
#                      byte pieces split multi-byte characters)
#   bf16_golden.txt    float32 bit patterns and the BFloat16 each rounds to (nearest, ties to
#                      even), found by Python with exact rational arithmetic rather than by bit
#                      manipulation
# Needs only python3.
set -euo pipefail
cd "$(dirname "$0")"

mkdir -p bundle
cp ../../../../../../platform/tokenizers/testdata/tekken_tiny.json bundle/tekken.json

/usr/bin/python3 - <<'PY'
import json

bins, dim, vocab = 16, 16, 266
constants = {"max_seq_len": 4096, "vocab_size": vocab, "dim": dim, "streaming": 1,
             "num_mel_bins": bins, "chunk_mel_len": 8, "max_enc_len": 750, "enc_dim": 1280,
             "conv1_pad": 2, "conv2_pad": 2, "step_samples": 1280, "stft_left_overlap": 320,
             "stft_right_lookahead": 40, "mel_skip_frames": 2, "delay_tokens": 6,
             "sliding_window": 0}
def tensor(dtype, sizes):
    return {"dtype": dtype, "sizes": sizes}
model = {
    "kind": "voxtral_realtime",
    "constants": constants,
    "methods": {
        "encode_audio_chunk": {"inputs": [tensor("Float", [1, 128, 8]), tensor("Long", [4])]},
        "audio_encoder": {"inputs": [tensor("Float", [1, 128, 30000])]},
        "token_embedding": {"inputs": [tensor("Long", [1, 1])]},
        "text_decoder": {"inputs": [tensor("Float", [1, 1, dim]), tensor("Long", [1])]},
    },
    "params": {},
}
preprocessor = {
    "kind": "voxtral_preprocessor",
    "methods": {"forward": {"inputs": [tensor("Float", [4800000])]}},
    "params": {"bins": bins, "hop": 160},
}
for name, doc in (("model.pte", model), ("preprocessor.pte", preprocessor)):
    with open("bundle/" + name, "w") as f:
        f.write("ETREF-PROGRAM 1\n" + json.dumps(doc, indent=1) + "\n")
with open("bundle/et_model_config.json", "w") as f:
    json.dump({"model_type": "voxtral_realtime",
               "model_manifest": {"artifacts": {"model_pte": "model.pte",
                                                "preprocessor_pte": "preprocessor.pte",
                                                "tokenizer": "tekken.json",
                                                "data_path": None}}}, f, indent=1)
    f.write("\n")
PY

/usr/bin/python3 - <<'PY'
import random, struct
from fractions import Fraction

def value(bits32):
    return struct.unpack("<f", struct.pack("<I", bits32))[0]

def bf16(bits32):
    exponent = (bits32 >> 23) & 0xFF
    if exponent == 0xFF:
        return 0x7FC0 if bits32 & 0x7FFFFF else bits32 >> 16   # NaN, or infinity kept
    x = abs(Fraction(value(bits32)))
    sign = bits32 & 0x80000000
    low = (bits32 & 0x7FFFFFFF) >> 16                # the BFloat16 at or below |x|
    def magnitude(b):                                # 0x7F80 stands for 2^128, past the max
        return Fraction(2) ** 128 if b == 0x7F80 else abs(Fraction(value(b << 16)))
    below, above = magnitude(low), magnitude(low + 1)
    if x - below < above - x or (x - below == above - x and low % 2 == 0):
        chosen = low
    else:
        chosen = low + 1
    return (sign >> 16) | chosen

rng = random.Random(20261216)
samples = [0x3F800000, 0x3F808000, 0x3F818000, 0x7FC00000, 0x7F800001, 0x7F800000, 0,
           0x80000000, 0x7F7FFFFF, 0x7F7F8000, 0x7F7F7FFF, 0x00000001, 0x00008000, 0x00018000]
for _ in range(400):                                  # every exponent, random mantissas
    samples.append(rng.getrandbits(32))
for _ in range(200):                                  # exact ties, both parities
    samples.append((rng.getrandbits(16) << 16) | 0x8000)
with open("bf16_golden.txt", "w") as out:
    out.write("# float32 bits, BFloat16 bits (nearest, ties to even; NaN 7fc0), one pair per line\n")
    for bits in samples:
        out.write("%08x %04x\n" % (bits, bf16(bits)))
PY
# Seeds of vocarin_voxtral_step_fuzzer: faults (count, then method, call, damage, amount),
# the dtype and constants bytes, then (symbol, chunk size / 16) pairs.
/usr/bin/python3 - <<'PY'
import os
os.makedirs("step_corpus", exist_ok=True)
speech = bytes(b for c in b"Hi!" for b in (5 + c, 90)) + bytes([0, 90] * 8)
seeds = {
    "clean_float": bytes([0, 0x80, 0xDF]) + speech,
    "bf16_half_rows": bytes([0, 0x80 | 0x1B, 0xDF]) + speech,
    "short_logits": bytes([1, 3, 9, 3, 10, 0x80, 0xDF]) + speech,
    "missing_embedding": bytes([1, 2, 8, 0, 0, 0x80, 0xDF]) + speech,
    "mel_rank_and_end": bytes([2, 0, 9, 2, 2, 1, 10, 4, 0, 0x81, 0x03]) + speech + bytes([0xFF, 90]),
}
for name, data in seeds.items():
    with open("step_corpus/" + name, "wb") as f:
        f.write(data)
PY
echo "fixtures written to $(pwd)"
