"""One flow-language-model frame at true size in PyTorch eager, for the flow benchmark: the
frame input projected, a transformer step over a preallocated key/value cache behind a
200-position prompt, the output norm, the end-of-speech head, the noise and the flow network's
integration; with guidance the transformer step runs on two states and the outputs are mixed.

Usage:
  flow_torch.py weights <out.safetensors>   writes random true-size weights
  flow_torch.py time <weights> <out.json>   times blocks of 16 frames at 1 and 4 threads, each
                                            with the kernels PyTorch ran it on

Assumed true size: d_model 1024, 16 heads, 6 layers, feed-forward 4096, latent width 32, flow
network width 512 with 6 residual blocks, 1 integration step per frame."""
import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

from torch_threads import time_per_thread_count
import competitor  # on the path torch_threads gives

D, HEADS, LAYERS, FF, LDIM, FD, DEPTH, PROMPT, BLOCK = 1024, 16, 6, 4096, 32, 512, 6, 200, 16


def shapes():
    out = [("flow_lm.conditioner.embed.weight", (101, D)), ("flow_lm.emb_std", (LDIM,)),
           ("flow_lm.emb_mean", (LDIM,)), ("flow_lm.bos_emb", (LDIM,)),
           ("flow_lm.input_linear.weight", (D, LDIM)), ("flow_lm.out_norm.weight", (D,)),
           ("flow_lm.out_norm.bias", (D,)), ("flow_lm.out_eos.weight", (1, D)), ("flow_lm.out_eos.bias", (1,))]
    for i in range(LAYERS):
        p = f"flow_lm.transformer.layers.{i}."
        out += [(p + "self_attn.in_proj.weight", (3 * D, D)), (p + "self_attn.out_proj.weight", (D, D)),
                (p + "norm1.weight", (D,)), (p + "norm1.bias", (D,)), (p + "norm2.weight", (D,)),
                (p + "norm2.bias", (D,)), (p + "linear1.weight", (FF, D)), (p + "linear2.weight", (D, FF))]
    f = "flow_lm.flow_net."
    for k in range(2):
        out += [(f + f"time_embed.{k}.mlp.0.weight", (FD, 256)), (f + f"time_embed.{k}.mlp.0.bias", (FD,)),
                (f + f"time_embed.{k}.mlp.2.weight", (FD, FD)), (f + f"time_embed.{k}.mlp.2.bias", (FD,)),
                (f + f"time_embed.{k}.mlp.3.alpha", (FD,)), (f + f"time_embed.{k}.freqs", (128,))]
    out += [(f + "cond_embed.weight", (FD, D)), (f + "cond_embed.bias", (FD,)),
            (f + "input_proj.weight", (FD, LDIM)), (f + "input_proj.bias", (FD,))]
    for i in range(DEPTH):
        r = f + f"res_blocks.{i}."
        out += [(r + "in_ln.weight", (FD,)), (r + "in_ln.bias", (FD,)), (r + "mlp.0.weight", (FD, FD)),
                (r + "mlp.0.bias", (FD,)), (r + "mlp.2.weight", (FD, FD)), (r + "mlp.2.bias", (FD,)),
                (r + "adaLN_modulation.1.weight", (3 * FD, FD)), (r + "adaLN_modulation.1.bias", (3 * FD,))]
    out += [(f + "final_layer.linear.weight", (LDIM, FD)), (f + "final_layer.linear.bias", (LDIM,)),
            (f + "final_layer.adaLN_modulation.1.weight", (2 * FD, FD)),
            (f + "final_layer.adaLN_modulation.1.bias", (2 * FD,))]
    return out


def write_weights(path):
    torch.manual_seed(0)
    header, offset = {}, 0
    with open(path + ".data", "wb") as data:
        for name, shape in shapes():
            fan_in = shape[-1] if len(shape) > 1 else 1
            t = (torch.randn(*shape) / math.sqrt(fan_in)).numpy().astype("<f4")
            if name.endswith(("norm1.weight", "norm2.weight", "norm.weight", "alpha", "emb_std")):
                t = np.ones(shape, "<f4")
            header[name] = {"dtype": "F32", "shape": list(shape), "data_offsets": [offset, offset + t.nbytes]}
            data.write(t.tobytes())
            offset += t.nbytes
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f, open(path + ".data", "rb") as data:
        f.write(struct.pack("<Q", len(h)) + h)
        while chunk := data.read(1 << 24):
            f.write(chunk)
    os.remove(path + ".data")


def read_weights(path):
    raw = np.memmap(path, dtype=np.uint8, mode="r")
    n = struct.unpack("<Q", bytes(raw[:8]))[0]
    header = json.loads(bytes(raw[8:8 + n]))
    return {k: torch.from_numpy(np.array(raw[8 + n + e["data_offsets"][0]:8 + n + e["data_offsets"][1]]).view("<f4")
                                .reshape(e["shape"])) for k, e in header.items()}


def lin(W, x, name, bias=True):
    y = x @ W[name + ".weight"].T
    return y + W[name + ".bias"] if bias else y


class State:
    def __init__(self):
        self.k = [torch.zeros(1, HEADS, PROMPT + 64, D // HEADS) for _ in range(LAYERS)]
        self.v = [torch.zeros(1, HEADS, PROMPT + 64, D // HEADS) for _ in range(LAYERS)]
        self.pos = 0

    def clone(self):
        s = State.__new__(State)
        s.k, s.v, s.pos = [t.clone() for t in self.k], [t.clone() for t in self.v], self.pos
        return s


def transformer_step(W, x, st):  # x [1, T, D]
    T = x.shape[1]
    Dh = D // HEADS
    half = Dh // 2
    inv = 1.0 / torch.pow(torch.tensor(10000.0), torch.arange(half, dtype=torch.float32) / half)
    ang = torch.arange(st.pos, st.pos + T, dtype=torch.float32)[:, None] * inv
    c, s = torch.cos(ang)[None, None], torch.sin(ang)[None, None]

    def rot(t):
        t0, t1 = t[..., 0::2], t[..., 1::2]
        return torch.stack([t0 * c - t1 * s, t0 * s + t1 * c], -1).flatten(-2)

    P = st.pos + T
    for i in range(LAYERS):
        p = f"flow_lm.transformer.layers.{i}."
        h = F.layer_norm(x, (D,), W[p + "norm1.weight"], W[p + "norm1.bias"], 1e-5)
        q, k, v = (h @ W[p + "self_attn.in_proj.weight"].T).view(1, T, 3, HEADS, Dh).unbind(2)
        q, k, v = rot(q.transpose(1, 2)), rot(k.transpose(1, 2)), v.transpose(1, 2)
        st.k[i][:, :, st.pos:P] = k
        st.v[i][:, :, st.pos:P] = v
        a = F.scaled_dot_product_attention(q, st.k[i][:, :, :P], st.v[i][:, :, :P], is_causal=T > 1) \
            if hasattr(F, "scaled_dot_product_attention") else \
            torch.softmax(q @ st.k[i][:, :, :P].transpose(2, 3) / math.sqrt(Dh), -1) @ st.v[i][:, :, :P]
        x = x + a.transpose(1, 2).reshape(1, T, D) @ W[p + "self_attn.out_proj.weight"].T
        h = F.layer_norm(x, (D,), W[p + "norm2.weight"], W[p + "norm2.bias"], 1e-5)
        x = x + F.gelu(h @ W[p + "linear1.weight"].T, approximate="tanh") @ W[p + "linear2.weight"].T
    st.pos = P
    return F.layer_norm(x, (D,), W["flow_lm.out_norm.weight"], W["flow_lm.out_norm.bias"], 1e-5)[:, -1]


def flow_net(W, cond, x, s_, t_):
    f = "flow_lm.flow_net."

    def te(t, k):
        pre = f + f"time_embed.{k}."
        a = t * W[pre + "freqs"]
        e = lin(W, F.silu(lin(W, torch.cat([torch.cos(a), torch.sin(a)], -1), pre + "mlp.0")), pre + "mlp.2")
        mean = e.mean(-1, keepdim=True)
        return e * torch.rsqrt(((e - mean) ** 2).sum(-1, keepdim=True) / (FD - 1) + 1e-5) * W[pre + "mlp.3.alpha"]

    h = lin(W, x, f + "input_proj")
    y = (te(s_, 0) + te(t_, 1)) * 0.5 + lin(W, cond, f + "cond_embed")
    for i in range(DEPTH):
        r = f + f"res_blocks.{i}."
        shift, scale, gate = lin(W, F.silu(y), r + "adaLN_modulation.1").chunk(3, -1)
        u = F.layer_norm(h, (FD,), W[r + "in_ln.weight"], W[r + "in_ln.bias"], 1e-6) * (scale + 1) + shift
        h = h + gate * lin(W, F.silu(lin(W, u, r + "mlp.0")), r + "mlp.2")
    shift, scale = lin(W, F.silu(y), f + "final_layer.adaLN_modulation.1").chunk(2, -1)
    return lin(W, F.layer_norm(h, (FD,), eps=1e-6) * (scale + 1) + shift, f + "final_layer.linear")


def frame(W, prev, st, null):
    x = prev @ W["flow_lm.input_linear.weight"].T
    h = transformer_step(W, x, st)
    if null is not None:
        hu = transformer_step(W, x, null)
        h = hu + 1.5 * (h - hu)
    logits = lin(W, h, "flow_lm.out_eos")
    x0 = torch.randn(1, LDIM)
    lat = x0 + flow_net(W, h, x0, torch.zeros(1, 1), torch.ones(1, 1))
    return lat.reshape(1, 1, LDIM), logits


def main():
    if sys.argv[1] == "weights":
        write_weights(sys.argv[2])
        return
    if sys.argv[1] == "time":
        time_per_thread_count(__file__, sys.argv[2], sys.argv[3])
        return
    W = read_weights(sys.argv[2])
    results = []
    with torch.no_grad():
        primed = State()
        transformer_step(W, torch.randn(1, PROMPT, D), primed)
        for threads in [int(sys.argv[3])]:
            torch.set_num_threads(threads)
            for cfg in (False, True):
                # The kernels of one frame, run apart from the timed blocks.
                st, null = primed.clone(), (primed.clone() if cfg else None)
                prev = W["flow_lm.bos_emb"].reshape(1, 1, LDIM)
                _, label = competitor.kernels(lambda: frame(W, prev, st, null))
                best = float("inf")
                for rep in range(3):
                    st, null = primed.clone(), (primed.clone() if cfg else None)
                    prev = W["flow_lm.bos_emb"].reshape(1, 1, LDIM)
                    start = time.perf_counter()
                    for _ in range(BLOCK):
                        prev, _ = frame(W, prev, st, null)
                    if rep:
                        best = min(best, (time.perf_counter() - start) / BLOCK)
                name = f"flow_step/pytorch/f32{'_cfg' if cfg else ''}/t{threads}"
                results.append({"name": name, "real_time": best * 1e9, "time_unit": "ns",
                                "label": label})
    print(json.dumps(results))


main()
