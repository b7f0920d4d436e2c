"""The codec decoder at true size in PyTorch eager, step by step with the same streaming state
our decoder keeps (convolution contexts, transposed-convolution overlaps, a windowed key/value
cache), for the codec benchmark.

Usage:
  codec_torch.py weights <out.safetensors>   writes random true-size weights (both sides load them)
  codec_torch.py time <weights> <out.json>   times steps of 1 and 4 frames at 1 and 4 threads
  codec_torch.py stages <weights> <out.json> per-stage median times (ms) at 1 thread
Each time comes with the kernels PyTorch ran it on (competitor.kernels) and the cores its
process ran with.

Assumed true size: 24 kHz, 12.5 frames/s (80 ms), ratios [8, 6, 5, 4] (hop 960, upsampling
stride 2), dimension 512, n_filters 64, one residual block per stage, kernels 7/3/3,
compress 2, dilation base 2, transformer 512 wide, 8 heads, 2 layers, feed-forward 2048,
context 250, latent width 32."""
import json
import math
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

from torch_threads import time_per_thread_count
import competitor  # on the path torch_threads gives

RATIOS, NF, DIM, QDIM, D, HEADS, LAYERS, FF, CONTEXT = [8, 6, 5, 4], 64, 512, 32, 512, 8, 2, 2048, 250


def names_and_shapes():
    out = []
    R = len(RATIOS)
    w = NF << R
    out += [("mimi.decoder.model.0.conv.weight", (w, DIM, 7)), ("mimi.decoder.model.0.conv.bias", (w,))]
    for j, r in enumerate(RATIOS):
        p = f"mimi.decoder.model.{2 + j * 3}.convtr."
        out += [(p + "weight", (w, w // 2, 2 * r)), (p + "bias", (w // 2,))]
        p = f"mimi.decoder.model.{3 + j * 3}.block."
        h = w // 2 // 2
        out += [(p + "1.conv.weight", (h, w // 2, 3)), (p + "1.conv.bias", (h,)),
                (p + "3.conv.weight", (w // 2, h, 1)), (p + "3.conv.bias", (w // 2,))]
        w //= 2
    out += [(f"mimi.decoder.model.{2 + R * 3}.conv.weight", (1, NF, 3)),
            (f"mimi.decoder.model.{2 + R * 3}.conv.bias", (1,))]
    out += [("mimi.quantizer.output_proj.weight", (DIM, QDIM, 1)), ("mimi.upsample.convtr.convtr.weight", (DIM, 1, 4))]
    for i in range(LAYERS):
        p = f"mimi.decoder_transformer.transformer.layers.{i}."
        out += [(p + "self_attn.in_proj.weight", (3 * D, D)), (p + "self_attn.out_proj.weight", (D, D)),
                (p + "norm1.weight", (D,)), (p + "norm1.bias", (D,)), (p + "norm2.weight", (D,)),
                (p + "norm2.bias", (D,)), (p + "linear1.weight", (FF, D)), (p + "linear2.weight", (D, FF)),
                (p + "layer_scale_1.scale", (D,)), (p + "layer_scale_2.scale", (D,))]
    return out


def write_weights(path):
    torch.manual_seed(0)
    header, data = {}, []
    offset = 0
    for name, shape in names_and_shapes():
        fan_in = math.prod(shape[1:]) if len(shape) > 1 else 1
        t = (torch.randn(*shape) / math.sqrt(fan_in)).numpy().astype("<f4")
        if name.endswith(("norm1.weight", "norm2.weight")):
            t = np.ones(shape, "<f4")
        header[name] = {"dtype": "F32", "shape": list(shape), "data_offsets": [offset, offset + t.nbytes]}
        data.append(t.tobytes())
        offset += t.nbytes
    h = json.dumps(header).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)) + h + b"".join(data))


def read_weights(path):
    raw = open(path, "rb").read()
    n = struct.unpack("<Q", raw[:8])[0]
    header = json.loads(raw[8:8 + n])
    out = {}
    for name, e in header.items():
        a, b = e["data_offsets"]
        out[name] = torch.from_numpy(np.frombuffer(raw[8 + n + a:8 + n + b], "<f4").copy().reshape(e["shape"]))
    return out


class Decoder:
    """One stream of the decoder: the state lives in self.s, keyed by layer."""

    def __init__(self, W):
        self.W, self.s, self.pos = W, {}, 0

    def conv(self, x, p, stride=1, dilation=1):
        w, b = self.W[p + "weight"], self.W[p + "bias"]
        K = (w.shape[2] - 1) * dilation + 1 - stride
        if K > 0:
            ctx = self.s.get(p)
            if ctx is None:
                ctx = x.new_zeros(x.shape[0], x.shape[1], K)
            x = torch.cat([ctx, x], 2)
            self.s[p] = x[:, :, -K:].contiguous()
        return F.conv1d(x, w, b, stride=stride, dilation=dilation)

    def convtr(self, x, p, stride, groups=1, bias=True):
        w = self.W[p + "weight"]
        b = self.W[p + "bias"] if bias else None
        y = F.conv_transpose1d(x, w, b, stride=stride, groups=groups)
        O = w.shape[2] - stride
        ov = self.s.get(p)
        if ov is not None:
            y[:, :, :O] += ov
        tail = y[:, :, -O:]
        self.s[p] = (tail - b[:, None]) if b is not None else tail.clone()
        return y[:, :, :-O]

    def transformer(self, x):  # x [B, T, D]
        B, T, _ = x.shape
        Dh = D // HEADS
        half = Dh // 2
        inv = 1.0 / torch.pow(torch.tensor(10000.0), torch.arange(half, dtype=torch.float32) / half)
        ang = torch.arange(self.pos, self.pos + T, dtype=torch.float32)[:, None] * inv
        c, s = torch.cos(ang)[None, None], torch.sin(ang)[None, None]

        def rot(t):  # [B, H, T, Dh]
            t0, t1 = t[..., 0::2], t[..., 1::2]
            return torch.stack([t0 * c - t1 * s, t0 * s + t1 * c], -1).flatten(-2)

        for i in range(LAYERS):
            p = f"mimi.decoder_transformer.transformer.layers.{i}."
            W = self.W
            h = F.layer_norm(x, (D,), W[p + "norm1.weight"], W[p + "norm1.bias"], 1e-5)
            q, k, v = (h @ W[p + "self_attn.in_proj.weight"].T).view(B, T, 3, HEADS, Dh).unbind(2)
            q, k, v = rot(q.transpose(1, 2)), rot(k.transpose(1, 2)), v.transpose(1, 2)
            ck, cv = self.s.get(p + "k"), self.s.get(p + "v")
            m = 0 if ck is None else ck.shape[2]
            if ck is not None:
                k, v = torch.cat([ck, k], 2), torch.cat([cv, v], 2)
            qi = torch.arange(m, m + T)[:, None]
            kj = torch.arange(m + T)[None, :]
            mask = torch.where((kj <= qi) & (kj >= qi - CONTEXT), 0.0, float("-inf"))
            a = torch.softmax(q @ k.transpose(2, 3) / math.sqrt(Dh) + mask, -1) @ v
            self.s[p + "k"], self.s[p + "v"] = k[:, :, -CONTEXT:], v[:, :, -CONTEXT:]
            x = x + (a.transpose(1, 2).reshape(B, T, D) @ W[p + "self_attn.out_proj.weight"].T) * W[p + "layer_scale_1.scale"]
            h = F.layer_norm(x, (D,), W[p + "norm2.weight"], W[p + "norm2.bias"], 1e-5)
            f = F.gelu(h @ W[p + "linear1.weight"].T) @ W[p + "linear2.weight"].T
            x = x + f * W[p + "layer_scale_2.scale"]
        self.pos += T
        return x

    def step(self, x, stage=lambda name, run: run()):  # projected latents [1, DIM, F]
        """One decoder step; `stage(name, run)` runs each stage (the per-layer timings wrap it)."""
        x = stage("upsample", lambda: self.convtr(x, "mimi.upsample.convtr.convtr.", 2, groups=DIM,
                                                  bias=False))
        x = stage("transformer", lambda: self.transformer(x.transpose(1, 2)).transpose(1, 2))
        y = stage("first_conv", lambda: self.conv(x, "mimi.decoder.model.0.conv."))
        for j, r in enumerate(RATIOS):
            y = stage(f"layer{j}_elu_convtr", lambda: self.convtr(
                F.elu(y), f"mimi.decoder.model.{2 + j * 3}.convtr.", r))
            p = f"mimi.decoder.model.{3 + j * 3}.block."
            h = stage(f"layer{j}_elu_block_conv1", lambda: self.conv(F.elu(y), p + "1.conv."))
            y = stage(f"layer{j}_elu_block_conv3_residual",
                      lambda: y + self.conv(F.elu(h), p + "3.conv."))
        return stage("elu_last_conv", lambda: self.conv(
            F.elu(y), f"mimi.decoder.model.{2 + len(RATIOS) * 3}.conv."))


def layer_times(W, frames, steps=200):
    """Median milliseconds of each stage of a step of `frames` frames, over `steps` steps, with
    the kernels each ran on."""
    dec = Decoder(W)
    x = torch.randn(1, DIM, frames)
    times, labels = {}, {}

    def label(name, run):
        out, labels[name] = competitor.kernels(run)
        return out

    def stage(name, run):
        start = time.perf_counter()
        out = run()
        times.setdefault(name, []).append(time.perf_counter() - start)
        return out

    dec.step(x, label)
    for _ in range(2):
        dec.step(x)
    for _ in range(steps):
        dec.step(x, stage)
    return {name: {"ms": sorted(t)[len(t) // 2] * 1e3, "label": labels[name]}
            for name, t in times.items()}


def main():
    if sys.argv[1] == "weights":
        write_weights(sys.argv[2])
        return
    if sys.argv[1] == "time":
        time_per_thread_count(__file__, sys.argv[2], sys.argv[3])
        return
    if sys.argv[1] == "stages":
        out, cores = competitor.run(1, __file__, ["layers1", sys.argv[2]])
        with open(sys.argv[3], "w") as f:
            json.dump({"cores": cores, "frames": json.loads(out)}, f, indent=1)
        return
    if sys.argv[1] == "layers1":  # run by "stages" as the competitor: per-stage medians as JSON
        with torch.no_grad():
            print(json.dumps({f: layer_times(read_weights(sys.argv[2]), f) for f in (1, 4)}))
        return
    W = read_weights(sys.argv[2])
    results = []
    with torch.no_grad():
        for threads in [int(sys.argv[3])]:
            torch.set_num_threads(threads)
            for frames in (1, 4):
                dec = Decoder(W)
                x = torch.randn(1, DIM, frames)
                _, label = competitor.kernels(lambda: dec.step(x))
                for _ in range(2):
                    dec.step(x)
                n, start = 0, time.perf_counter()
                while time.perf_counter() - start < 1.0:
                    dec.step(x)
                    n += 1
                best = float("inf")
                for _ in range(5):
                    start = time.perf_counter()
                    for _ in range(max(1, n // 5)):
                        dec.step(x)
                    best = min(best, (time.perf_counter() - start) / max(1, n // 5))
                results.append({"name": f"codec_decode/pytorch/frames{frames}/t{threads}",
                                "real_time": best * 1e9, "time_unit": "ns", "label": label})
    print(json.dumps(results))


main()
