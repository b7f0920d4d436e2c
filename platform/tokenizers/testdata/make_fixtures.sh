#!/usr/bin/env bash
# Makes the tokenizer test fixtures in this folder:
#   tiny_sp.model       a SentencePiece BPE model trained by spm_train (byte fallback on)
#   tiny_sp_golden.json pieces and decodings of that model according to python3-sentencepiece
#   tekken_tiny.json    a small Tekken vocabulary (special tokens + base64 byte vocabulary)
# Needs the Debian packages sentencepiece and python3-sentencepiece (installed when missing).
set -euo pipefail
cd "$(dirname "$0")"

../../../scripts/install-missing sentencepiece python3-sentencepiece

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A small corpus: plain English words with a few accented ones; rarer characters (the euro
# sign, CJK) stay out so that they reach the model only through byte pieces.
/usr/bin/python3 - "$work/corpus.txt" <<'PY'
import sys
words = ("the quick brown fox jumps over the lazy dog and then sleeps under a tree "
         "hello world this is a small test of speech recognition with a tiny vocabulary "
         "numbers like one two three four five and punctuation , . ? ! are common "
         "cafe caf\u00e9 na\u00efve r\u00e9sum\u00e9 stream audio model token window").split()
lines = []
for i in range(400):
    n = 5 + (i * 7) % 11
    lines.append(" ".join(words[(i * 13 + k * 5) % len(words)] for k in range(n)))
open(sys.argv[1], "w", encoding="utf-8").write("\n".join(lines) + "\n")
PY

spm_train --input="$work/corpus.txt" --model_prefix="$work/tiny_sp" --vocab_size=360 \
  --model_type=bpe --byte_fallback=true --character_coverage=1.0 \
  --normalization_rule_name=identity --unk_id=0 --bos_id=1 --eos_id=2 --pad_id=-1 \
  --control_symbols='<ctrl>' --user_defined_symbols='[NOISE]' --num_threads=1 \
  --minloglevel=2 >/dev/null
cp "$work/tiny_sp.model" tiny_sp.model

/usr/bin/python3 - <<'PY'
import json
import sentencepiece as spm
sp = spm.SentencePieceProcessor(model_file="tiny_sp.model")
n = sp.get_piece_size()
texts = ["hello world", "the lazy dog sleeps.", "caf\u00e9 r\u00e9sum\u00e9",
         "price 5 \u20ac today", "\u65e5\u672c", "  two  spaces", "a [NOISE] b",
         "line\nbreak", "zebra quartz"]
golden = {
    "vocab_size": n,
    "bos": sp.bos_id(),
    "eos": sp.eos_id(),
    "pieces": [sp.id_to_piece(i) for i in range(n)],
    "control": [i for i in range(n) if sp.is_control(i)],
    "byte": [i for i in range(n) if sp.is_byte(i)],
    "sequences": [],
}
for t in texts:
    ids = sp.encode(t)
    assert sp.unk_id() not in ids, t
    golden["sequences"].append({"text": t, "ids": ids, "decoded": sp.decode(ids)})
with open("tiny_sp_golden.json", "w", encoding="utf-8") as f:
    json.dump(golden, f, ensure_ascii=False, indent=1)
    f.write("\n")
PY

# Tekken: five special tokens, then every single byte, then a few merges. The file lists two
# more vocabulary entries than default_vocab_size admits; they must stay out of the vocabulary.
/usr/bin/python3 - <<'PY'
import base64, json
specials = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]"]
merged = [b"He", b"llo", b" world", b"\xc3\xa9", b"caf", b"unused-1", b"unused-2"]
vocab = [bytes([b]) for b in range(256)] + merged
used = len(vocab) - 2
doc = {
    "config": {"pattern": "[^\\r\\n]+|\\s+", "num_vocab_tokens": len(vocab),
               "default_vocab_size": len(specials) + used,
               "default_num_special_tokens": len(specials), "version": "v7"},
    "vocab": [{"rank": i, "token_bytes": base64.b64encode(v).decode(),
               "token_str": v.decode("utf-8", "replace")} for i, v in enumerate(vocab)],
    "special_tokens": [{"rank": i, "token_str": s, "is_control": True}
                       for i, s in enumerate(specials)],
}
with open("tekken_tiny.json", "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=None)
    f.write("\n")
PY
echo "fixtures written to $(pwd)"
