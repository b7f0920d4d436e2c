#!/usr/bin/env bash
# Makes the Parakeet TDT fixtures in this folder:
#   tokenizer.model   a SentencePiece BPE model trained by spm_train on a small English corpus
#   golden.json       what python3-sentencepiece and Python's unicodedata say about it: every
#                     piece, the punctuation set a vocabulary scan must find, sp.decode of the
#                     worked sequences, and frame-to-millisecond values computed in doubles
#   bundle/           a Parakeet model directory: et_model_config.json, model.pte (the scripted
#                     reference program, sized for this vocabulary) and tokenizer.model
#   speech.wav        16-bit mono 16 kHz speech for that program ("Hello, world. Hi? Yes!")
# Needs the Debian packages sentencepiece and python3-sentencepiece (installed when missing).
set -euo pipefail
cd "$(dirname "$0")"

../../../../../../scripts/install-missing sentencepiece python3-sentencepiece

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

/usr/bin/python3 - "$work/corpus.txt" <<'PY'
import sys
words = ("Hello world Hi Yes a b next the speech model hears words in a stream and writes "
         "them down with times").split()
lines = []
for i in range(300):
    n = 4 + (i * 7) % 9
    text = " ".join(words[(i * 11 + k * 3) % len(words)] for k in range(n))
    lines.append(text + [".", "?", "!", ",", ""][i % 5])
# Sentences with punctuation glued to words, a Spanish question mark, an ellipsis and words
# that end in "world" (so that "world" is also a piece without the word-start mark).
lines += ["Hello, world.", "Hi. Yes.", "Hello ? world ...", "\u00bfHello? ...",
          "helloworld xworld yworld"] * 20
open(sys.argv[1], "w", encoding="utf-8").write("\n".join(lines) + "\n")
PY

spm_train --input="$work/corpus.txt" --model_prefix="$work/sp" --vocab_size=120 \
  --model_type=bpe --byte_fallback=false --character_coverage=1.0 \
  --normalization_rule_name=identity --unk_id=0 --bos_id=1 --eos_id=2 --pad_id=-1 \
  --user_defined_symbols='...,<sil>' --num_threads=1 --minloglevel=2 >/dev/null
cp "$work/sp.model" tokenizer.model

/usr/bin/python3 - <<'PY'
import json, os, shutil, struct, unicodedata, wave
import sentencepiece as spm

sp = spm.SentencePieceProcessor(model_file="tokenizer.model")
n = sp.get_piece_size()
pieces = [sp.id_to_piece(i) for i in range(n)]

# The punctuation a vocabulary scan finds: skip empty, special ([..] or <..>) and
# whitespace-only pieces and pieces of three bytes or more that start with the word-start
# mark; every other piece adds its code points of Unicode category P.
def special(p):
    b = p.encode()
    return len(b) >= 2 and ((b[:1] == b"[" and b[-1:] == b"]") or (b[:1] == b"<" and b[-1:] == b">"))
punct = set()
for p in pieces:
    if not p or special(p) or all(ch.isspace() for ch in p):
        continue
    if len(p.encode()) >= 3 and p.startswith("\u2581"):
        continue
    punct.update(ch for ch in p if unicodedata.category(ch).startswith("P"))

ids = {p: i for i, p in enumerate(pieces)}
sequences = {
    "hello_world": ["\u2581Hello", ",", "\u2581world", "."],
    "two_sentences": ["\u2581Hi", ".", "\u2581Yes", "."],
    "space_question": ["\u2581Hello", "\u2581", "?"],
    "space_continuation": ["\u2581Hello", "\u2581", "world"],
    "speech": ["\u2581Hello", ",", "\u2581world", ".", "\u2581Hi", "?", "\u2581Yes", "!"],
}
decoded = {k: {"ids": [ids[p] for p in v], "text": sp.decode([ids[p] for p in v])}
           for k, v in sequences.items()}

# Milliseconds of encoder frames: int((s * f) * 1000.0) in doubles, s = 0.01 * 8.
s = 0.01 * 8.0
frames = list(range(0, 2000)) + [803, 7500, 45000, 10**6 + 3]
ms = [[f, int((s * float(f)) * 1000.0)] for f in frames]

golden = {"vocab_size": n, "bos": sp.bos_id(), "pieces": pieces,
          "punctuation": sorted(punct), "sequences": decoded,
          "frame_seconds": s, "frame_ms": ms}
with open("golden.json", "w", encoding="utf-8") as f:
    json.dump(golden, f, ensure_ascii=False, indent=0)
    f.write("\n")

# The model directory: the reference program sized for this vocabulary (blank = n).
os.makedirs("bundle", exist_ok=True)
program = {
    "kind": "parakeet_tdt",
    "constants": {"num_rnn_layers": 2, "pred_hidden": 8, "vocab_size": n, "blank_id": n,
                  "sample_rate": 16000, "window_stride": 0.01, "encoder_subsampling_factor": 8},
    "methods": {
        "preprocessor": {"inputs": [{"dtype": "Float", "sizes": [4800000]},
                                    {"dtype": "Long", "sizes": [1]}]},
        "encoder": {"inputs": [{"dtype": "Float", "sizes": [1, 1, 30000]},
                               {"dtype": "Long", "sizes": [1]}]},
        "decoder_step": {"inputs": [{"dtype": "Long", "sizes": [1, 1]},
                                    {"dtype": "Float", "sizes": [2, 1, 8]},
                                    {"dtype": "Float", "sizes": [2, 1, 8]}]},
        "joint": {"inputs": [{"dtype": "Float", "sizes": [1, 1, 8]},
                             {"dtype": "Float", "sizes": [1, 1, 8]}]}},
    "params": {"proj_dim": 8}}
with open("bundle/model.pte", "w") as f:
    f.write("ETREF-PROGRAM 1\n" + json.dumps(program, indent=1) + "\n")
with open("bundle/et_model_config.json", "w") as f:
    json.dump({"model_type": "parakeet_tdt",
               "model_manifest": {"artifacts": {"model_pte": "model.pte",
                                                "tokenizer": "tokenizer.model",
                                                "data_path": None}}}, f, indent=1)
    f.write("\n")
shutil.copy("tokenizer.model", "bundle/tokenizer.model")

# Speech: each encoder frame (1280 samples) holds the level token_id / 1000; silence between
# words. Runs (frames): silence 3, then each token with its run length, silence 2 after each
# sentence end.
frame = 1280
runs = [(0, 3), (ids["\u2581Hello"], 5), (ids[","], 1), (ids["\u2581world"], 6), (ids["."], 2),
        (0, 6), (ids["\u2581Hi"], 4), (ids["?"], 1), (0, 5), (ids["\u2581Yes"], 7),
        (ids["!"], 1), (0, 4)]
samples = []
for token, count in runs:
    value = round(token / 1000.0 * 32767)
    samples += [value] * (frame * count)
with wave.open("speech.wav", "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(16000)
    w.writeframes(struct.pack("<%dh" % len(samples), *samples))
PY
# Seeds of the step fuzzer (format in parakeet_step_fuzzer.cc): no damage over speech; a joint
# output without elements; BFloat16 joint and state carried into a second step; an encoder that
# reports more frames than it holds.
mkdir -p step_corpus
/usr/bin/python3 - <<'PY'
seeds = {
    "speech": [0, 0, 0, 2, 0, 12, 3, 10, 1, 5, 27, 27, 27, 0, 0, 19, 19, 116, 5, 5, 5, 5, 5, 0],
    "short_joint": [1, 3, 4, 3, 0, 0, 0, 0, 2, 0, 255, 0, 10, 0, 27, 27, 0, 19, 19],
    "bf16_carry": [0, 1, 1, 2, 1, 4, 4, 10, 1, 22, 22, 22, 22, 22, 1, 3, 3, 0, 23],
    "long_encoder": [0, 0, 0, 3, 0, 255, 0, 10, 0, 23, 23, 0],
}
for name, data in seeds.items():
    open("step_corpus/" + name, "wb").write(bytes(data))
PY
echo "fixtures written to $(pwd)"
