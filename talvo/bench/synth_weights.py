"""A true-size checkpoint for the synthesiser benchmark: random weights (safetensors), its
configuration JSON and a word-level tokenizer for the benchmark sentence, in one folder.

Usage:
  synth_weights.py <folder>          writes model.safetensors, config.json, tokenizer.json
  synth_weights.py --tiny <folder>   the same layout at the tiny test checkpoint's sizes

Assumed true size: the flow model of bench/flow_torch.py (d_model 1024, 16 heads, 6 layers,
feed-forward 4096, latent width 32, flow network 512 wide with 6 residual blocks, 1 integration
step) and the codec decoder of bench/codec_torch.py (24 kHz, 12.5 frames/s, ratios [8, 6, 5,
4], dimension 512, 64 filters, transformer 512 wide, 8 heads, 2 layers, context 250); one
baked-in voice of 50 frames (4 s). No voice encoder: the benchmark speaks with the baked-in
voice."""
import json
import math
import os
import struct
import sys

import numpy as np

SENTENCE = ("The quick brown fox jumps over the lazy dog, while the old man by the window "
            "reads his morning paper and drinks a cup of tea.")
VOICE_FRAMES = 50


def words():
    out = []
    for w in SENTENCE.lower().replace(",", " ").replace(".", " ").split():
        if "\u2581" + w not in out:
            out.append("\u2581" + w)
    return out


def config(tiny):
    n_bins = 4 + len(words())
    if tiny:
        flow = dict(d_model=32, num_heads=2, num_layers=2, dim_feedforward=64, lut_dim=8,
                    flow_dim=16, flow_depth=1, ldim=8)
        mimi = dict(sample_rate=1600, frame_rate=100.0, dimension=16, quantizer_dimension=8,
                    quantizer_output_dimension=16, n_filters=4, ratios=[4, 2],
                    transformer_d_model=16, transformer_num_heads=2, transformer_num_layers=2,
                    transformer_context=4, transformer_dim_feedforward=32)
        steps = 2
    else:
        flow = dict(d_model=1024, num_heads=16, num_layers=6, dim_feedforward=4096, lut_dim=1024,
                    flow_dim=512, flow_depth=6, ldim=32)
        mimi = dict(sample_rate=24000, frame_rate=12.5, dimension=512, quantizer_dimension=32,
                    quantizer_output_dimension=512, n_filters=64, ratios=[8, 6, 5, 4],
                    transformer_d_model=512, transformer_num_heads=8, transformer_num_layers=2,
                    transformer_context=250, transformer_dim_feedforward=2048)
        steps = 1
    flow.update(max_period=10000.0, n_bins=n_bins, gelu="tanh")
    mimi.update(channels=1, n_residual_layers=1, kernel_size=7, last_kernel_size=3,
                residual_kernel_size=3, dilation_base=2, compress=2, transformer_layer_scale=0.01,
                transformer_max_period=10000.0)
    return {
        "flow_lm": flow, "mimi": mimi, "lsd_decode_steps": steps, "eos_threshold": 0.25,
        "model_id": {"sig": "bench", "epoch": 1}, "cfg_null_audio_empty": True,
        "prefix_sinks": {"speaker_wavs": {"dropped_token": True},
                         "transcript_in_segment": {"dropped_token": True}},
        "conditioners": [
            {"type": "continuous", "name": "duration_delta",
             "continuous": {"scale_factor": 2.0, "dim": 8}},
            {"type": "lut", "name": "num_speakers",
             "lut": {"n_bins": 2, "dim": 4, "tokenizer": "noop", "possible_values": ["1", "2"]}}],
        "fuser": {"sum": ["duration_delta", "num_speakers"]},
        "voices": [{"name": "alice", "prefix": "voices.alice"}],
        "languages": ["en"], "embeddings_ext": ["bench"],
    }


def shapes(c):
    f, m = c["flow_lm"], c["mimi"]
    D, FF, L, FD, LD = f["d_model"], f["dim_feedforward"], f["ldim"], f["flow_dim"], f["ldim"]
    out = []
    for i in range(f["num_layers"]):
        p = f"flow_lm.backbone.layers.{i}."
        out += [(p + "linear1.weight", (FF, D)), (p + "linear2.weight", (D, FF)),
                (p + "norm1.bias", (D,)), (p + "norm1.weight", (D,)), (p + "norm2.bias", (D,)),
                (p + "norm2.weight", (D,)), (p + "self_attn.in_proj.weight", (3 * D, D)),
                (p + "self_attn.out_proj.weight", (D, D))]
    cp = "flow_lm.condition_provider.conditioners."
    out += [("flow_lm.bos_emb", (L,)),
            (cp + "duration_delta.output_proj.bias", (D,)),
            (cp + "duration_delta.output_proj.weight", (D, 8)),
            (cp + "num_speakers.embed.weight", (3, 4)),
            (cp + "num_speakers.output_proj.weight", (D, 4)),
            (cp + "speaker_wavs.learnt_padding", (1, 1, D)),
            (cp + "speaker_wavs.output_proj.weight", (D, m["dimension"])),
            (cp + "speaker_wavs.sink", (1, 1, D)), (cp + "speaker_wavs.sink_dropped", (1, 1, D)),
            (cp + "transcript_in_segment.embed.weight", (f["n_bins"] + 1, f["lut_dim"])),
            (cp + "transcript_in_segment.output_proj.weight", (D, f["lut_dim"])),
            (cp + "transcript_in_segment.sink", (1, 1, D)),
            (cp + "transcript_in_segment.sink_dropped", (1, 1, D)),
            ("flow_lm.emb_mean", (L,)), ("flow_lm.emb_std", (L,))]
    fl = "flow_lm.flow."
    out += [(fl + "cond_embed.bias", (FD,)), (fl + "cond_embed.weight", (FD, D)),
            (fl + "final_layer.adaLN_modulation.1.bias", (2 * FD,)),
            (fl + "final_layer.adaLN_modulation.1.weight", (2 * FD, FD)),
            (fl + "final_layer.linear.bias", (LD,)), (fl + "final_layer.linear.weight", (LD, FD)),
            (fl + "input_proj.bias", (FD,)), (fl + "input_proj.weight", (FD, LD))]
    for i in range(f["flow_depth"]):
        r = fl + f"res_blocks.{i}."
        out += [(r + "adaLN_modulation.1.bias", (3 * FD,)),
                (r + "adaLN_modulation.1.weight", (3 * FD, FD)), (r + "in_ln.bias", (FD,)),
                (r + "in_ln.weight", (FD,)), (r + "mlp.0.bias", (FD,)), (r + "mlp.0.weight", (FD, FD)),
                (r + "mlp.2.bias", (FD,)), (r + "mlp.2.weight", (FD, FD))]
    for k in range(2):
        t = fl + f"time_embed.{k}."
        out += [(t + "freqs", (128,)), (t + "mlp.0.bias", (FD,)), (t + "mlp.0.weight", (FD, 256)),
                (t + "mlp.2.bias", (FD,)), (t + "mlp.2.weight", (FD, FD)), (t + "mlp.3.alpha", (FD,))]
    out += [(fl + "w_s_t.weight", (4,)), ("flow_lm.input_linear.weight", (D, L)),
            ("flow_lm.out_eos.bias", (1,)), ("flow_lm.out_eos.weight", (1, D)),
            ("flow_lm.out_norm.bias", (D,)), ("flow_lm.out_norm.weight", (D,))]
    mm = "mimi.model."
    R, NF, DIM = len(m["ratios"]), m["n_filters"], m["dimension"]
    w = NF << R
    out += [(mm + "decoder.model.0.conv.bias", (w,)), (mm + "decoder.model.0.conv.weight", (w, DIM, 7))]
    for j, r in enumerate(m["ratios"]):
        p = mm + f"decoder.model.{2 + j * 3}.convtr."
        out += [(p + "bias", (w // 2,)), (p + "weight", (w, w // 2, 2 * r))]
        b = mm + f"decoder.model.{3 + j * 3}.block."
        h = w // 2 // m["compress"]
        out += [(b + "1.conv.bias", (h,)), (b + "1.conv.weight", (h, w // 2, 3)),
                (b + "3.conv.bias", (w // 2,)), (b + "3.conv.weight", (w // 2, h, 1))]
        w //= 2
    out += [(mm + f"decoder.model.{2 + R * 3}.conv.bias", (1,)),
            (mm + f"decoder.model.{2 + R * 3}.conv.weight", (1, NF, 3))]
    TD, TF = m["transformer_d_model"], m["transformer_dim_feedforward"]
    for i in range(m["transformer_num_layers"]):
        p = mm + f"decoder_transformer.transformer.layers.{i}."
        out += [(p + "layer_scale_1.scale", (TD,)), (p + "layer_scale_2.scale", (TD,)),
                (p + "linear1.weight", (TF, TD)), (p + "linear2.weight", (TD, TF)),
                (p + "norm1.bias", (TD,)), (p + "norm1.weight", (TD,)), (p + "norm2.bias", (TD,)),
                (p + "norm2.weight", (TD,)), (p + "self_attn.in_proj.weight", (3 * TD, TD)),
                (p + "self_attn.out_proj.weight", (TD, TD))]
    QO, QD = m["quantizer_output_dimension"], m["quantizer_dimension"]
    out += [(mm + "quantizer.output_proj.bias", (QO,)),
            (mm + "quantizer.output_proj.weight", (QO, QD, 1)),
            (mm + "upsample.convtr.convtr.weight", (DIM, 1, 4)),
            ("voices.alice", (DIM, 3 if c["mimi"]["dimension"] == 16 else VOICE_FRAMES))]
    return out


def write_weights(path, c):
    rng = np.random.default_rng(0)
    header, offset = {}, 0
    entries = shapes(c)
    for name, shape in entries:
        n = math.prod(shape) * 4
        header[name] = {"dtype": "F32", "shape": list(shape), "data_offsets": [offset, offset + n]}
        offset += n
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(h)) + h)
        for name, shape in entries:
            fan_in = math.prod(shape[1:]) if len(shape) > 1 else 1
            if name.endswith(("norm1.weight", "norm2.weight", "norm.weight", "alpha", "emb_std",
                              "in_ln.weight")):
                t = np.ones(shape, "<f4")
            elif name.endswith("layer_scale_1.scale") or name.endswith("layer_scale_2.scale"):
                t = np.full(shape, 0.01, "<f4")
            else:
                t = (rng.standard_normal(shape, dtype=np.float32) / math.sqrt(fan_in)).astype("<f4")
            out.write(t.tobytes())


def write_tokenizer(path):
    vocab = {"<unk>": 0, ".": 1, "!": 2, "?": 3, ",": 4}
    for w in words():
        vocab[w] = len(vocab)
    meta = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}
    tok = {"version": "1.0", "truncation": None, "padding": None,
           "added_tokens": [{"id": 0, "content": "<unk>", "single_word": False, "lstrip": False,
                             "rstrip": False, "normalized": False, "special": True}],
           "normalizer": {"type": "Lowercase"},
           "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
               meta, {"type": "Punctuation", "behavior": "Isolated"}]},
           "post_processor": None, "decoder": meta,
           "model": {"type": "WordLevel", "vocab": vocab, "unk_token": "<unk>"}}
    json.dump(tok, open(path, "w", encoding="utf-8"), ensure_ascii=False, indent=1)


def main():
    tiny = sys.argv[1] == "--tiny"
    folder = sys.argv[-1]
    os.makedirs(folder, exist_ok=True)
    c = config(tiny)
    json.dump(c, open(os.path.join(folder, "config.json"), "w"), indent=1)
    write_weights(os.path.join(folder, "model.safetensors"), c)
    write_tokenizer(os.path.join(folder, "tokenizer.json"))
    with open(os.path.join(folder, "sentence.txt"), "w") as f:
        f.write(SENTENCE)


main()
