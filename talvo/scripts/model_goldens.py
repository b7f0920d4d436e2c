"""Tiny speech-model checkpoints and PyTorch (CPU) goldens of its layers.

Usage: /usr/bin/python3 model_goldens.py <output dir> [<libggml-base.so>]

The reference layers below are written here from the layers' equations (causal streaming
convolutions as one left-padded pass over the whole signal, transposed convolutions truncated
to the samples a stream has emitted, rotary pre-norm transformers with causal or windowed
masks). Weights are random with a fixed seed, except the "true width" cases, whose weights
follow w[i] = sin(0.37·i + 0.1)·scale in double precision so the test can rebuild them.

Outputs:
  tiny_config.json         the configuration of the tiny checkpoint
  tiny.safetensors         the checkpoint under its stored names (remapped when loaded)
  tiny_extra.safetensors   the same plus one tensor no loader reads
  encoder_no_proj.safetensors  the voice encoder's tensors without the speaker projection
  tiny.gguf                the tensors whose names ggml can hold (under 64 bytes) written by
                           ggml's GGUF writer, flow-model linears as q8_0 blocks (only when
                           the ggml library is given)
  goldens.safetensors      layer inputs and PyTorch outputs, by name
  voice_*.safetensors      voice files
"""
import json
import math
import struct
import sys

import numpy as np
import torch
import torch.nn.functional as F

out = sys.argv[1]
torch.manual_seed(20261216)

# ---- configuration -----------------------------------------------------------------------
MIMI = dict(channels=1, sample_rate=1600, frame_rate=100.0, dimension=16, quantizer_dimension=8,
            quantizer_output_dimension=16, n_filters=4, n_residual_layers=1, ratios=[4, 2],
            kernel_size=7, last_kernel_size=3, residual_kernel_size=3, dilation_base=2,
            compress=2, transformer_d_model=16, transformer_num_heads=2,
            transformer_num_layers=2, transformer_layer_scale=0.01, transformer_context=4,
            transformer_max_period=10000.0, transformer_dim_feedforward=32)
FLOW = dict(d_model=32, num_heads=2, num_layers=2, dim_feedforward=64, max_period=10000.0,
            n_bins=10, lut_dim=8, flow_dim=16, flow_depth=1, ldim=8, gelu="tanh")
CONFIG = {"flow_lm": FLOW, "mimi": MIMI, "lsd_decode_steps": 2, "eos_threshold": 0.25,
          "model_id": {"sig": "tiny", "epoch": 1},
          "cfg_null_audio_empty": True,
          "prefix_sinks": {"speaker_wavs": {"dropped_token": True},
                           "transcript_in_segment": {"dropped_token": True}},
          "conditioners": [
              {"type": "continuous", "name": "duration_delta",
               "continuous": {"scale_factor": 2.0, "dim": 8}},
              {"type": "lut", "name": "num_speakers",
               "lut": {"n_bins": 2, "dim": 4, "tokenizer": "noop", "possible_values": ["1", "2"]}}],
          "fuser": {"sum": ["duration_delta", "num_speakers"]},
          "voices": [{"name": "alice", "prefix": "voices.alice"}],
          "languages": ["en"], "embeddings_ext": ["tiny"]}
with open(f"{out}/tiny_config.json", "w") as f:
    json.dump(CONFIG, f, indent=1)
    f.write("\n")

# ---- safetensors writer (laid out by hand: 8-byte header length, JSON header, data) -------
def write_safetensors(path, tensors, metadata=None):
    header = {}
    if metadata:
        header["__metadata__"] = metadata
    data = b""
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name], dtype="<f4")
        header[name] = {"dtype": "F32", "shape": list(a.shape),
                        "data_offsets": [len(data), len(data) + a.nbytes]}
        data += a.tobytes()
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + data)


def rnd(*shape, fan_in=None):
    fan_in = fan_in or shape[-1]
    return torch.randn(*shape) / math.sqrt(fan_in)


def formula(*shape, scale):
    n = math.prod(shape)
    return torch.from_numpy((np.sin(0.37 * np.arange(n, dtype=np.float64) + 0.1) * scale)
                            .astype(np.float32).reshape(shape))


W = {}  # the checkpoint under stored names

# ---- reference layers ----------------------------------------------------------------------
def conv_stream(x, w, b, stride=1, dilation=1, groups=1, replicate=False):
    """A causal streaming convolution over a whole signal: K = (k-1)·d + 1 - stride past
    samples on the left (zeros, or copies of the first sample)."""
    k = w.shape[-1]
    K = max((k - 1) * dilation + 1 - stride, 0)
    if K:
        left = x[:, :, :1].expand(-1, -1, K) if replicate else x.new_zeros(x.shape[0], x.shape[1], K)
        x = torch.cat([left, x], dim=2)
    return F.conv1d(x, w, b, stride=stride, dilation=dilation, groups=groups)


def convtr_stream(x, w, b, stride, groups=1):
    """A streaming transposed convolution's emitted samples: all but the last k - stride."""
    y = F.conv_transpose1d(x, w, b, stride=stride, groups=groups)
    return y[:, :, : x.shape[2] * stride]


def rope(x, offset, max_period):
    """Interleaved rotary embedding of x [B, T, H, D] at positions offset.."""
    B, T, H, D = x.shape
    half = D // 2
    i = torch.arange(half, dtype=torch.float32)
    inv = 1.0 / torch.pow(torch.tensor(max_period, dtype=torch.float32), i / half)
    ang = torch.arange(offset, offset + T, dtype=torch.float32)[:, None] * inv[None, :]
    c, s = torch.cos(ang)[None, :, None, :], torch.sin(ang)[None, :, None, :]
    x0, x1 = x[..., 0::2], x[..., 1::2]
    return torch.stack([x0 * c - x1 * s, x0 * s + x1 * c], dim=-1).reshape(B, T, H, D)


def transformer(x, p, prefix, layers, heads, max_period, context=None, gelu="erf", scales=False):
    """Pre-norm rotary transformer over x [B, T, d] from position 0, causal (within `context`
    positions back when given)."""
    B, T, d = x.shape
    D = d // heads
    q_idx = torch.arange(T)[:, None]
    k_idx = torch.arange(T)[None, :]
    allowed = k_idx <= q_idx
    if context is not None:
        allowed &= k_idx >= q_idx - context
    mask = torch.where(allowed, 0.0, float("-inf"))
    for i in range(layers):
        l = f"{prefix}.layers.{i}."
        h = F.layer_norm(x, (d,), p[l + "norm1.weight"], p[l + "norm1.bias"], 1e-5)
        qkv = h @ p[l + "self_attn.in_proj.weight"].T
        q, k, v = (qkv[..., j * d:(j + 1) * d].reshape(B, T, heads, D) for j in range(3))
        q, k = rope(q, 0, max_period), rope(k, 0, max_period)
        q, k, v = (t.transpose(1, 2) for t in (q, k, v))
        att = torch.softmax(q @ k.transpose(2, 3) * (1.0 / math.sqrt(D)) + mask, dim=-1) @ v
        a = att.transpose(1, 2).reshape(B, T, d) @ p[l + "self_attn.out_proj.weight"].T
        if scales:
            a = a * p[l + "layer_scale_1.scale"]
        x = x + a
        h = F.layer_norm(x, (d,), p[l + "norm2.weight"], p[l + "norm2.bias"], 1e-5)
        f = F.gelu(h @ p[l + "linear1.weight"].T, approximate="tanh" if gelu == "tanh" else "none")
        f = f @ p[l + "linear2.weight"].T
        if scales:
            f = f * p[l + "layer_scale_2.scale"]
        x = x + f
    return x


def make_transformer(prefix, d, layers, ff, scales):
    for i in range(layers):
        l = f"{prefix}.layers.{i}."
        W[l + "self_attn.in_proj.weight"] = rnd(3 * d, d)
        W[l + "self_attn.out_proj.weight"] = rnd(d, d)
        W[l + "norm1.weight"] = 1 + 0.1 * torch.randn(d)
        W[l + "norm1.bias"] = 0.1 * torch.randn(d)
        W[l + "norm2.weight"] = 1 + 0.1 * torch.randn(d)
        W[l + "norm2.bias"] = 0.1 * torch.randn(d)
        W[l + "linear1.weight"] = rnd(ff, d)
        W[l + "linear2.weight"] = rnd(d, ff)
        if scales:
            W[l + "layer_scale_1.scale"] = 0.5 + torch.rand(d)
            W[l + "layer_scale_2.scale"] = 0.5 + torch.rand(d)


def conv_w(name, cout, cin, k, bias=True):
    W[name + ".weight"] = rnd(cout, cin, k, fan_in=cin * k)
    if bias:
        W[name + ".bias"] = 0.1 * torch.randn(cout)


def make_seanet_decoder(prefix, m):
    R, nb, nf = len(m["ratios"]), m["n_residual_layers"], m["n_filters"]
    width = nf << R
    conv_w(f"{prefix}.model.0.conv", width, m["dimension"], m["kernel_size"])
    for j, r in enumerate(m["ratios"]):
        W[f"{prefix}.model.{2 + j * (nb + 2)}.convtr.weight"] = rnd(width, width // 2, 2 * r, fan_in=width)
        W[f"{prefix}.model.{2 + j * (nb + 2)}.convtr.bias"] = 0.1 * torch.randn(width // 2)
        for b in range(nb):
            pos = 3 + j * (nb + 2) + b
            hid = width // 2 // m["compress"]
            conv_w(f"{prefix}.model.{pos}.block.1.conv", hid, width // 2, m["residual_kernel_size"])
            conv_w(f"{prefix}.model.{pos}.block.3.conv", width // 2, hid, 1)
        width //= 2
    conv_w(f"{prefix}.model.{2 + R * (nb + 2)}.conv", m["channels"], nf, m["last_kernel_size"])


def seanet_decoder(x, p, prefix, m):
    R, nb = len(m["ratios"]), m["n_residual_layers"]
    y = conv_stream(x, p[f"{prefix}.model.0.conv.weight"], p[f"{prefix}.model.0.conv.bias"])
    for j, r in enumerate(m["ratios"]):
        y = F.elu(y)
        n = f"{prefix}.model.{2 + j * (nb + 2)}.convtr."
        y = convtr_stream(y, p[n + "weight"], p[n + "bias"], r)
        for b in range(nb):
            n = f"{prefix}.model.{3 + j * (nb + 2) + b}.block."
            h = conv_stream(F.elu(y), p[n + "1.conv.weight"], p[n + "1.conv.bias"],
                            dilation=m["dilation_base"] ** b)
            y = y + conv_stream(F.elu(h), p[n + "3.conv.weight"], p[n + "3.conv.bias"])
    y = F.elu(y)
    n = f"{prefix}.model.{2 + R * (nb + 2)}.conv."
    return conv_stream(y, p[n + "weight"], p[n + "bias"])


def make_seanet_encoder(prefix, m):
    R, nb, nf = len(m["ratios"]), m["n_residual_layers"], m["n_filters"]
    conv_w(f"{prefix}.model.0.conv", nf, m["channels"], m["kernel_size"])
    width = nf
    for j, r in enumerate(reversed(m["ratios"])):
        for b in range(nb):
            pos = 1 + j * (nb + 2) + b
            hid = width // m["compress"]
            conv_w(f"{prefix}.model.{pos}.block.1.conv", hid, width, m["residual_kernel_size"])
            conv_w(f"{prefix}.model.{pos}.block.3.conv", width, hid, 1)
        conv_w(f"{prefix}.model.{(j + 1) * (nb + 2)}.conv", 2 * width, width, 2 * r)
        width *= 2
    conv_w(f"{prefix}.model.{2 + R * (nb + 2)}.conv", m["dimension"], width, m["last_kernel_size"])


def seanet_encoder(x, p, prefix, m):
    R, nb = len(m["ratios"]), m["n_residual_layers"]
    y = conv_stream(x, p[f"{prefix}.model.0.conv.weight"], p[f"{prefix}.model.0.conv.bias"])
    for j, r in enumerate(reversed(m["ratios"])):
        for b in range(nb):
            n = f"{prefix}.model.{1 + j * (nb + 2) + b}.block."
            h = conv_stream(F.elu(y), p[n + "1.conv.weight"], p[n + "1.conv.bias"],
                            dilation=m["dilation_base"] ** b)
            y = y + conv_stream(F.elu(h), p[n + "3.conv.weight"], p[n + "3.conv.bias"])
        y = F.elu(y)
        n = f"{prefix}.model.{(j + 1) * (nb + 2)}.conv."
        y = conv_stream(y, p[n + "weight"], p[n + "bias"], stride=r)
    y = F.elu(y)
    n = f"{prefix}.model.{2 + R * (nb + 2)}.conv."
    return conv_stream(y, p[n + "weight"], p[n + "bias"])


# ---- the tiny checkpoint -------------------------------------------------------------------
m = MIMI
dim = m["dimension"]
make_transformer("flow_lm.backbone", FLOW["d_model"], FLOW["num_layers"], FLOW["dim_feedforward"], False)
W["flow_lm.flow.w_s_t.weight"] = torch.randn(4)  # dropped on loading
W["flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight"] = rnd(FLOW["d_model"], dim)
W["flow_lm.condition_provider.conditioners.speaker_wavs.learnt_padding"] = torch.randn(1, 1, FLOW["d_model"])
make_seanet_decoder("mimi.model.decoder", m)
make_seanet_encoder("mimi.model.encoder", m)
W["mimi.model.quantizer.output_proj.weight"] = rnd(m["quantizer_output_dimension"], m["quantizer_dimension"], 1, fan_in=8)
W["mimi.model.quantizer.output_proj.bias"] = 0.1 * torch.randn(m["quantizer_output_dimension"])
W["mimi.model.quantizer.vq.layers.0.codebook.embed"] = torch.randn(4, 8)  # dropped
W["mimi.model.quantizer.logvar_proj.weight"] = torch.randn(2, 2)  # dropped
make_transformer("mimi.model.decoder_transformer.transformer", m["transformer_d_model"], 2, 32, True)
make_transformer("mimi.model.encoder_transformer.transformer", m["transformer_d_model"], 2, 32, True)
W["mimi.model.upsample.convtr.convtr.weight"] = rnd(dim, 1, 4, fan_in=4)
W["mimi.model.downsample.conv.conv.weight"] = rnd(dim, dim, 4, fan_in=dim * 4)
W["voices.alice"] = torch.randn(dim, 3)

# The flow model around its transformer: text table, named conditions, sinks, flow network.
d, ldim, D = FLOW["d_model"], FLOW["ldim"], FLOW["flow_dim"]
tis = "flow_lm.condition_provider.conditioners.transcript_in_segment."
W[tis + "embed.weight"] = torch.randn(FLOW["n_bins"] + 1, FLOW["lut_dim"])
W[tis + "output_proj.weight"] = rnd(d, FLOW["lut_dim"])
W[tis + "sink"] = torch.randn(1, 1, d)
W[tis + "sink_dropped"] = torch.randn(1, 1, d)
spk = "flow_lm.condition_provider.conditioners.speaker_wavs."
W[spk + "sink"] = torch.randn(1, 1, d)
W[spk + "sink_dropped"] = torch.randn(1, 1, d)
cp = "flow_lm.condition_provider.conditioners."
W[cp + "duration_delta.output_proj.weight"] = rnd(d, 8)
W[cp + "duration_delta.output_proj.bias"] = 0.1 * torch.randn(d)
W[cp + "num_speakers.embed.weight"] = torch.randn(3, 4)
W[cp + "num_speakers.output_proj.weight"] = rnd(d, 4)
for k in range(2):
    te = f"flow_lm.flow.time_embed.{k}."
    W[te + "mlp.0.weight"] = rnd(D, 256)
    W[te + "mlp.0.bias"] = 0.1 * torch.randn(D)
    W[te + "mlp.2.weight"] = rnd(D, D)
    W[te + "mlp.2.bias"] = 0.1 * torch.randn(D)
    W[te + "mlp.3.alpha"] = 1 + 0.1 * torch.randn(D)
    W[te + "freqs"] = torch.exp(-math.log(10000) * torch.arange(128, dtype=torch.float32) / 128)
W["flow_lm.flow.cond_embed.weight"] = rnd(D, d)
W["flow_lm.flow.cond_embed.bias"] = 0.1 * torch.randn(D)
W["flow_lm.flow.input_proj.weight"] = rnd(D, ldim)
W["flow_lm.flow.input_proj.bias"] = 0.1 * torch.randn(D)
for i in range(FLOW["flow_depth"]):
    rb = f"flow_lm.flow.res_blocks.{i}."
    W[rb + "in_ln.weight"] = 1 + 0.1 * torch.randn(D)
    W[rb + "in_ln.bias"] = 0.1 * torch.randn(D)
    for j in (0, 2):
        W[rb + f"mlp.{j}.weight"] = rnd(D, D)
        W[rb + f"mlp.{j}.bias"] = 0.1 * torch.randn(D)
    W[rb + "adaLN_modulation.1.weight"] = rnd(3 * D, D)
    W[rb + "adaLN_modulation.1.bias"] = 0.1 * torch.randn(3 * D)
W["flow_lm.flow.final_layer.linear.weight"] = rnd(ldim, D)
W["flow_lm.flow.final_layer.linear.bias"] = 0.1 * torch.randn(ldim)
W["flow_lm.flow.final_layer.adaLN_modulation.1.weight"] = rnd(2 * D, D)
W["flow_lm.flow.final_layer.adaLN_modulation.1.bias"] = 0.1 * torch.randn(2 * D)
W["flow_lm.emb_std"] = 0.5 + torch.rand(ldim)
W["flow_lm.emb_mean"] = 0.1 * torch.randn(ldim)
W["flow_lm.bos_emb"] = torch.randn(ldim)
W["flow_lm.input_linear.weight"] = rnd(d, ldim)
W["flow_lm.out_norm.weight"] = 1 + 0.1 * torch.randn(d)
W["flow_lm.out_norm.bias"] = 0.1 * torch.randn(d)
W["flow_lm.out_eos.weight"] = rnd(1, d)
W["flow_lm.out_eos.bias"] = torch.tensor([0.1])

write_safetensors(f"{out}/tiny.safetensors", W)
write_safetensors(f"{out}/encoder_no_proj.safetensors",
                  {k: v for k, v in W.items() if k.startswith(("mimi.model.encoder", "mimi.model.downsample"))})
write_safetensors(f"{out}/tiny_extra.safetensors", dict(W, **{"flow_lm.extra_bias": torch.zeros(3)}))

# Names as the model reads them.
P = {}
for k, v in W.items():
    k = k.replace("flow_lm.condition_provider.conditioners.speaker_wavs.output_proj.weight",
                  "flow_lm.speaker_proj_weight").replace("flow_lm.backbone.", "flow_lm.transformer.")
    k = k.replace("flow_lm.condition_provider.conditioners.transcript_in_segment.", "flow_lm.conditioner.")
    k = k.replace("flow_lm.flow.", "flow_lm.flow_net.")
    P[k.replace("mimi.model.", "mimi.")] = v

G = {}
with torch.no_grad():
    # Flow transformer (budgeted, tanh GELU): one causal pass over 7 positions.
    x = torch.randn(1, 7, FLOW["d_model"])
    G["flow_x"] = x
    G["flow_y"] = transformer(x, P, "flow_lm.transformer", 2, 2, FLOW["max_period"], gelu="tanh")

    # Codec decoder over 6 latent frames: quantizer projection, upsampling, windowed
    # transformer (context 4), SEANet decoder.
    lat = torch.randn(1, 6, m["quantizer_dimension"])
    G["dec_latents"] = lat
    h = F.conv1d(lat.transpose(1, 2), P["mimi.quantizer.output_proj.weight"], P["mimi.quantizer.output_proj.bias"])
    h = convtr_stream(h, P["mimi.upsample.convtr.convtr.weight"], None, 2, groups=dim)
    h = transformer(h.transpose(1, 2), P, "mimi.decoder_transformer.transformer", 2, 2,
                    m["transformer_max_period"], context=m["transformer_context"], scales=True).transpose(1, 2)
    G["dec_pcm"] = seanet_decoder(h, P, "mimi.decoder", m)

    # The SEANet stacks alone.
    G["seanet_dec_x"] = torch.randn(1, dim, 5)
    G["seanet_dec_y"] = seanet_decoder(G["seanet_dec_x"], P, "mimi.decoder", m)
    G["seanet_enc_x"] = torch.randn(1, 1, 64)
    G["seanet_enc_y"] = seanet_encoder(G["seanet_enc_x"], P, "mimi.encoder", m)

    # Voice encoder on a 50-sample recording: padded to whole frames of 16, encoded, the
    # transformer, the replicate-padded downsampling, the speaker projection.
    pcm = 0.5 * torch.randn(1, 1, 50)
    G["enc_pcm"] = pcm
    y = seanet_encoder(F.pad(pcm, (0, 14)), P, "mimi.encoder", m)
    y = transformer(y.transpose(1, 2), P, "mimi.encoder_transformer.transformer", 2, 2,
                    m["transformer_max_period"], context=m["transformer_context"], scales=True).transpose(1, 2)
    y = conv_stream(y, P["mimi.downsample.conv.conv.weight"], None, stride=2, replicate=True)
    G["enc_emb"] = y.transpose(1, 2) @ P["flow_lm.speaker_proj_weight"].T

    # Baked-in voice: latents [ch, T] through the speaker projection.
    G["voice_alice_emb"] = P["voices.alice"].T[None] @ P["flow_lm.speaker_proj_weight"].T

    # Streaming convolutions, toy widths: both paddings with dilation and stride, grouped.
    G["conv_x"] = torch.randn(2, 6, 24)
    G["conv_w"] = rnd(4, 3, 3, fan_in=9)
    G["conv_b"] = torch.randn(4)
    G["conv_constant_y"] = conv_stream(G["conv_x"], G["conv_w"], G["conv_b"], stride=2, dilation=2, groups=2)
    G["conv_replicate_y"] = conv_stream(G["conv_x"], G["conv_w"], G["conv_b"], stride=2, dilation=2,
                                        groups=2, replicate=True)
    G["convtr_x"] = torch.randn(2, 4, 7)
    G["convtr_w"] = rnd(4, 3, 5, fan_in=4)
    G["convtr_b"] = torch.randn(6)
    G["convtr_y"] = convtr_stream(G["convtr_x"], G["convtr_w"], G["convtr_b"], 3, groups=2)

    # True widths (weights by formula): the decoder's first upsampling of a 24 kHz codec and a
    # residual convolution of its widest block.
    G["true_convtr_x"] = torch.randn(1, 256, 6)
    G["true_convtr_y"] = convtr_stream(G["true_convtr_x"], formula(256, 128, 10, scale=0.02),
                                       formula(128, scale=0.1), 5)
    G["true_conv_x"] = torch.randn(1, 128, 40)
    G["true_conv_y"] = conv_stream(G["true_conv_x"], formula(64, 128, 3, scale=0.03),
                                   formula(64, scale=0.1), dilation=9)

    # The flow network and the whole model, step by step, with noise from the goldens.
    def lin(x, name, bias=True):
        y = x @ P[name + ".weight"].T
        return y + P[name + ".bias"] if bias else y

    def time_embed(t, k):
        pre = f"flow_lm.flow_net.time_embed.{k}."
        a = t * P[pre + "freqs"]
        e = lin(F.silu(lin(torch.cat([torch.cos(a), torch.sin(a)], -1), pre + "mlp.0")), pre + "mlp.2")
        n = e.shape[-1]
        mean = e.sum(-1, keepdim=True) * (1.0 / n)
        var = ((e - mean) ** 2).sum(-1, keepdim=True) * (1.0 / (n - 1))
        return e * torch.rsqrt(var + 1e-5) * P[pre + "mlp.3.alpha"]

    def flow_net(cond, x, s_, t_):
        pre = "flow_lm.flow_net."
        h = lin(x, pre + "input_proj")
        y = (time_embed(s_, 0) + time_embed(t_, 1)) * 0.5 + lin(cond, pre + "cond_embed")
        for i in range(FLOW["flow_depth"]):
            rb = pre + f"res_blocks.{i}."
            shift, scale, gate = lin(F.silu(y), rb + "adaLN_modulation.1").chunk(3, -1)
            u = F.layer_norm(h, (D,), P[rb + "in_ln.weight"], P[rb + "in_ln.bias"], 1e-6)
            u = lin(F.silu(lin(u * (scale + 1) + shift, rb + "mlp.0")), rb + "mlp.2")
            h = h + gate * u
        shift, scale = lin(F.silu(y), pre + "final_layer.adaLN_modulation.1").chunk(2, -1)
        return lin(F.layer_norm(h, (D,), eps=1e-6) * (scale + 1) + shift, pre + "final_layer.linear")

    def lsd(cond, x0, n):
        x = x0.clone()
        for i in range(n):
            s_ = torch.full((x.shape[0], 1), float(np.float32(i) / np.float32(n)))
            t_ = torch.full((x.shape[0], 1), float(np.float32(i + 1) / np.float32(n)))
            x = x + flow_net(cond, x, s_, t_) * (1.0 / n)
        return x

    G["lsd_cond"] = torch.randn(2, d)
    G["lsd_x0"] = torch.randn(2, ldim)
    for n in (1, 4):
        G[f"lsd_steps{n}"] = lsd(G["lsd_cond"], G["lsd_x0"], n)

    # Default conditions: duration_delta "0.0" (sin embedding 1,1,1,1,0,0,0,0, projected)
    # plus num_speakers "1" (row 0 of the projected table).
    emb = torch.tensor([[[1.0, 1, 1, 1, 0, 0, 0, 0]]])
    default = lin(emb, cp + "duration_delta.output_proj") + (P[cp + "num_speakers.embed.weight"] @ P[cp + "num_speakers.output_proj.weight"].T)[0]
    G["default_conditions"] = default
    text_table = P["flow_lm.conditioner.embed.weight"] @ P["flow_lm.conditioner.output_proj.weight"].T
    tokens = [3, 1, 4, 1, 5]
    voice = G["voice_alice_emb"]
    cond_prompt = torch.cat([P[spk + "sink"], voice, P["flow_lm.conditioner.sink"], text_table[tokens][None]], 1)
    null_prompt = torch.cat([P[spk + "sink_dropped"], P["flow_lm.conditioner.sink_dropped"]], 1)
    G["gen_noise"] = torch.randn(4, ldim)

    def run(prompt, inputs):
        seq = torch.cat([prompt] + inputs, 1)
        y = transformer(seq, P, "flow_lm.transformer", 2, 2, FLOW["max_period"], gelu="tanh")
        y = F.layer_norm(y, (d,), P["flow_lm.out_norm.weight"], P["flow_lm.out_norm.bias"], 1e-5)
        return y[:, -1]

    def generate(coef=None):
        prev, inputs, lat, logits = P["flow_lm.bos_emb"].reshape(1, 1, ldim), [], [], []
        for i in range(4):
            inputs.append(lin(prev, "flow_lm.input_linear", bias=False) + default)
            h = run(cond_prompt, inputs)
            if coef is not None:
                hu = run(null_prompt, inputs)
                h = (h - hu) * coef + hu
            logits.append(lin(h, "flow_lm.out_eos"))
            prev = lsd(h, G["gen_noise"][i:i + 1], CONFIG["lsd_decode_steps"]).reshape(1, 1, ldim)
            lat.append(prev)
        return torch.cat(lat, 1), torch.cat(logits, 1)

    G["gen_latents"], G["gen_logits"] = generate()
    G["cfg_latents"], G["cfg_logits"] = generate(1.5)
    z = G["gen_latents"] * P["flow_lm.emb_std"] + P["flow_lm.emb_mean"]
    h = F.conv1d(z.transpose(1, 2), P["mimi.quantizer.output_proj.weight"], P["mimi.quantizer.output_proj.bias"])
    h = convtr_stream(h, P["mimi.upsample.convtr.convtr.weight"], None, 2, groups=dim)
    h = transformer(h.transpose(1, 2), P, "mimi.decoder_transformer.transformer", 2, 2,
                    m["transformer_max_period"], context=m["transformer_context"], scales=True).transpose(1, 2)
    G["gen_pcm"] = seanet_decoder(h, P, "mimi.decoder", m)

write_safetensors(f"{out}/goldens.safetensors", G)

# ---- voice files ---------------------------------------------------------------------------
write_safetensors(f"{out}/voice_emb.safetensors", {"emb": torch.randn(3, FLOW["d_model"]),
                                                   "speaker_wavs": torch.randn(dim, 2)},
                  {"model_ext": "tiny"})
lat = torch.randn(dim, 4)
write_safetensors(f"{out}/voice_latents.safetensors", {"speaker_wavs": lat}, {"model_ext": "other"})
write_safetensors(f"{out}/voice_latents_emb.safetensors",
                  {"emb": lat.T[None] @ P["flow_lm.speaker_proj_weight"].T})
write_safetensors(f"{out}/voice_rank4.safetensors", {"v": torch.randn(1, 1, 2, 3)}, {"model_ext": "other"})

# ---- the same checkpoint as GGUF, written by ggml ------------------------------------------
if len(sys.argv) > 2:
    import ctypes

    lib = ctypes.CDLL(sys.argv[2])

    class InitParams(ctypes.Structure):
        _fields_ = [("mem_size", ctypes.c_size_t), ("mem_buffer", ctypes.c_void_p),
                    ("no_alloc", ctypes.c_bool)]

    lib.ggml_init.argtypes = [InitParams]
    lib.ggml_init.restype = ctypes.c_void_p
    lib.ggml_new_tensor.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                    ctypes.POINTER(ctypes.c_int64)]
    lib.ggml_new_tensor.restype = ctypes.c_void_p
    lib.ggml_set_name.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.ggml_get_data.argtypes = [ctypes.c_void_p]
    lib.ggml_get_data.restype = ctypes.c_void_p
    lib.ggml_free.argtypes = [ctypes.c_void_p]
    lib.gguf_init_empty.restype = ctypes.c_void_p
    lib.gguf_free.argtypes = [ctypes.c_void_p]
    lib.gguf_add_tensor.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    lib.gguf_write_to_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_bool]
    lib.gguf_write_to_file.restype = ctypes.c_bool
    lib.gguf_set_val_str.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.quantize_row_q8_0_ref.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]

    ctx = lib.ggml_init(InitParams(1 << 24, None, False))
    g = lib.gguf_init_empty()
    lib.gguf_set_val_str(g, b"general.architecture", b"tiny-speech")
    # ggml keeps tensor names in 64 bytes (63 and a terminator): longer names (the codec
    # transformers' and the speaker projection's) cannot be written by it and are left out.
    for name in sorted(n for n in W if len(n.encode()) < 64):
        a = np.ascontiguousarray(W[name].numpy(), dtype="<f4")
        quant = name.startswith("flow_lm.backbone.") and name.endswith(("proj.weight", "linear1.weight", "linear2.weight"))
        ne = list(reversed(a.shape))
        t = lib.ggml_new_tensor(ctx, 8 if quant else 0, len(ne), (ctypes.c_int64 * len(ne))(*ne))
        lib.ggml_set_name(t, name.encode())
        data = lib.ggml_get_data(t)
        if quant:
            src = a.ctypes.data_as(ctypes.c_void_p)
            lib.quantize_row_q8_0_ref(src, data, a.size)
        else:
            ctypes.memmove(data, a.ctypes.data, a.nbytes)
        lib.gguf_add_tensor(g, t)
    assert lib.gguf_write_to_file(g, f"{out}/tiny.gguf".encode(), False)
    lib.gguf_free(g)
    lib.ggml_free(ctx)
