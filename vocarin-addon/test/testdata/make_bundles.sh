#!/usr/bin/env bash
# Makes the model bundles and recordings the add-on's tests and demo use, from the reference
# programs of platform/executorch:
#   parakeet/   a Parakeet TDT model directory: et_model_config.json, model.pte (the scripted
#               transducer sized for the runtime fixtures' SentencePiece vocabulary) and that
#               tokenizer.model (made by spm_train, see the runtime's make_parakeet_fixtures.sh)
#   voxtral/    a Voxtral Realtime model directory (scripted streaming model and preprocessor,
#               the tokenizers' tiny Tekken vocabulary)
#   speech.wav  5.6 s of 16-bit mono 16 kHz audio for the Parakeet program: each encoder frame
#               (1280 samples) holds the level token_id / 1000, silence between the words of
#               "Hello, world. Hi? Yes! the next speech model."
# Needs only python3.
set -euo pipefail
cd "$(dirname "$0")"
root=../../..
runtime=$root/vocarin/src/executorch/src/testdata

mkdir -p parakeet voxtral
cp "$runtime/parakeet/tokenizer.model" parakeet/tokenizer.model
cp "$root/platform/tokenizers/testdata/tekken_tiny.json" voxtral/tekken.json

/usr/bin/python3 - "$runtime/parakeet/golden.json" <<'PY'
import json, struct, sys, wave

pieces = json.load(open(sys.argv[1], encoding="utf-8"))["pieces"]
n = len(pieces)
ids = {p: i for i, p in enumerate(pieces)}

def tensor(dtype, sizes):
    return {"dtype": dtype, "sizes": sizes}

def program(doc):
    return "ETREF-PROGRAM 1\n" + json.dumps(doc, indent=1) + "\n"

parakeet = {
    "kind": "parakeet_tdt",
    "constants": {"num_rnn_layers": 2, "pred_hidden": 8, "vocab_size": n, "blank_id": n,
                  "sample_rate": 16000, "window_stride": 0.01, "encoder_subsampling_factor": 8},
    "methods": {
        "preprocessor": {"inputs": [tensor("Float", [4800000]), tensor("Long", [1])]},
        "encoder": {"inputs": [tensor("Float", [1, 1, 30000]), tensor("Long", [1])]},
        "decoder_step": {"inputs": [tensor("Long", [1, 1]), tensor("Float", [2, 1, 8]),
                                    tensor("Float", [2, 1, 8])]},
        "joint": {"inputs": [tensor("Float", [1, 1, 8]), tensor("Float", [1, 1, 8])]}},
    "params": {"proj_dim": 8}}
open("parakeet/model.pte", "w").write(program(parakeet))
json.dump({"model_type": "parakeet_tdt",
           "model_manifest": {"artifacts": {"model_pte": "model.pte",
                                            "tokenizer": "tokenizer.model", "data_path": None}}},
          open("parakeet/et_model_config.json", "w"), indent=1)

bins, dim = 16, 16
voxtral = {
    "kind": "voxtral_realtime",
    "constants": {"max_seq_len": 4096, "vocab_size": 266, "dim": dim, "streaming": 1,
                  "num_mel_bins": bins, "chunk_mel_len": 8, "max_enc_len": 750, "enc_dim": 1280,
                  "conv1_pad": 2, "conv2_pad": 2, "step_samples": 1280,
                  "stft_left_overlap": 320, "stft_right_lookahead": 40, "mel_skip_frames": 2,
                  "delay_tokens": 6, "sliding_window": 0},
    "methods": {
        "encode_audio_chunk": {"inputs": [tensor("Float", [1, 128, 8]), tensor("Long", [4])]},
        "audio_encoder": {"inputs": [tensor("Float", [1, 128, 30000])]},
        "token_embedding": {"inputs": [tensor("Long", [1, 1])]},
        "text_decoder": {"inputs": [tensor("Float", [1, 1, dim]), tensor("Long", [1])]}},
    "params": {}}
preprocessor = {"kind": "voxtral_preprocessor",
                "methods": {"forward": {"inputs": [tensor("Float", [4800000])]}},
                "params": {"bins": bins, "hop": 160}}
open("voxtral/model.pte", "w").write(program(voxtral))
open("voxtral/preprocessor.pte", "w").write(program(preprocessor))
json.dump({"model_type": "voxtral_realtime",
           "model_manifest": {"artifacts": {"model_pte": "model.pte",
                                            "preprocessor_pte": "preprocessor.pte",
                                            "tokenizer": "tekken.json", "data_path": None}}},
          open("voxtral/et_model_config.json", "w"), indent=1)

frame = 1280
runs = [(0, 3), ("\u2581Hello", 5), (",", 1), ("\u2581world", 6), (".", 2), (0, 6),
        ("\u2581Hi", 4), ("?", 1), (0, 5), ("\u2581Yes", 7), ("!", 1), (0, 6),
        ("\u2581the", 3), ("\u2581next", 4), ("\u2581speech", 5), ("\u2581model", 5), (".", 1),
        (0, 5)]
samples = []
for piece, count in runs:
    token = 0 if piece == 0 else ids[piece]
    samples += [round(token / 1000.0 * 32767)] * (frame * count)
with wave.open("speech.wav", "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(16000)
    w.writeframes(struct.pack("<%dh" % len(samples), *samples))
print("frames:", sum(c for _, c in runs))
PY
echo "bundles written to $(pwd)"
