"""PyTorch goldens for the tensor operations.

Output format, one record per case:
  case <name>
  op <operation>
  param <key> <value>          (zero or more)
  in <role> <dims> <values...> (dims as 2,3,4; values as %.9g, exact for f32)
  out <dims> <values...>
  end
"""
import math
import sys

import torch
import torch.nn.functional as F

torch.manual_seed(5)
lines = []


def dims_of(t):
    return ",".join(str(d) for d in t.shape) if t.dim() > 0 else "-"


def vals(t):
    return " ".join("%.9g" % v for v in t.detach().reshape(-1).tolist())


def case(name, op, inputs, out, **params):
    lines.append("case " + name)
    lines.append("op " + op)
    for k, v in params.items():
        lines.append("param %s %s" % (k, v))
    for role, t in inputs:
        lines.append(("in %s %s %s" % (role, dims_of(t), vals(t.float()))).rstrip())
    lines.append(("out %s %s" % (dims_of(out), vals(out.float()))).rstrip())
    lines.append("end")


def r(*shape, scale=1.0):
    return torch.randn(*shape) * scale


# Element-wise and broadcast arithmetic.
for name, a, b in [
    ("same", r(2, 3, 4), r(2, 3, 4)),
    ("row", r(2, 3, 4), r(4)),
    ("col", r(2, 3, 4), r(3, 1)),
    ("both", r(3, 1), r(1, 5)),
    ("lead", r(1, 4), r(2, 3, 4)),
    ("zero", r(0, 4), r(4)),
    ("zero_bcast", r(2, 0, 3), r(1, 1, 3)),
]:
    case("add_" + name, "add", [("a", a), ("b", b)], a + b)
    case("sub_" + name, "sub", [("a", a), ("b", b)], a - b)
    case("mul_" + name, "mul", [("a", a), ("b", b)], a * b)

x = r(3, 17, scale=3.0)
case("affine", "affine", [("x", x)], x * 0.75 - 1.5, mul=0.75, add=-1.5)
case("affine_zero", "affine", [("x", r(0, 3))], r(0, 3), mul=2, add=1)
case("sqr", "sqr", [("x", x)], x * x)
pos = torch.rand(4, 9) * 10 + 0.01
case("rsqrt", "rsqrt", [("x", pos)], torch.rsqrt(pos))
case("cos", "cos", [("x", x)], torch.cos(x))
case("sin", "sin", [("x", x)], torch.sin(x))
case("sigmoid", "sigmoid", [("x", x)], torch.sigmoid(x))
case("silu", "silu", [("x", x)], F.silu(x))
case("elu", "elu", [("x", x)], F.elu(x, alpha=1.0), alpha=1.0)
case("elu_alpha", "elu", [("x", x)], F.elu(x, alpha=0.5), alpha=0.5)
case("gelu_erf", "gelu_erf", [("x", x)], F.gelu(x))
case("gelu_tanh", "gelu_tanh", [("x", x)], F.gelu(x, approximate="tanh"))
case("gelu_erf_zero", "gelu_erf", [("x", r(2, 0))], F.gelu(r(2, 0)))

# Sums with kept dims.
s = r(2, 3, 5)
case("sum_last", "sum_keepdim", [("x", s)], s.sum(dim=2, keepdim=True), axes="2")
case("sum_first", "sum_keepdim", [("x", s)], s.sum(dim=0, keepdim=True), axes="0")
case("sum_two", "sum_keepdim", [("x", s)], s.sum(dim=(0, 2), keepdim=True), axes="0,2")
z = r(2, 0, 3)
case("sum_zero_axis", "sum_keepdim", [("x", z)], z.sum(dim=1, keepdim=True), axes="1")
case("sum_zero_other", "sum_keepdim", [("x", z)], z.sum(dim=2, keepdim=True), axes="2")

# Softmax over the last axis.
sm = r(3, 4, 7, scale=4.0)
case("softmax", "softmax_last_dim", [("x", sm)], torch.softmax(sm, dim=-1))
big = torch.tensor([[1000.0, 1001.0, -1000.0], [-50.0, -50.0, -50.0]])
case("softmax_large", "softmax_last_dim", [("x", big)], torch.softmax(big, dim=-1))
case("softmax_zero_rows", "softmax_last_dim", [("x", r(0, 5))], torch.softmax(r(0, 5), dim=-1))

# Batched matrix products.
for name, a, b in [
    ("plain", r(5, 7), r(7, 3)),
    ("batched", r(2, 2, 7, 19), r(2, 2, 19, 17)),
    ("bcast_batch", r(2, 1, 7, 20), r(3, 20, 17)),
    ("vec", r(1, 40), r(40, 20)),
    ("zero_k", r(3, 0), r(0, 4)),
    ("zero_m", r(0, 6), r(6, 2)),
]:
    case("matmul_" + name, "matmul", [("a", a), ("b", b)], a @ b)
# b given as the transpose of a stored (n, k) matrix: the test transposes "bt".
bt = r(2, 18, 23)
a = r(2, 3, 23)
case("matmul_transposed_b", "matmul", [("a", a), ("bt", bt)], a @ bt.transpose(1, 2))
bt1 = r(2, 18, 23)
a1 = r(2, 1, 23)
case("matmul_transposed_b_vec", "matmul", [("a", a1), ("bt", bt1)], a1 @ bt1.transpose(1, 2))

# Linear layers: y = x·Wᵀ + b, over the dot-product (few rows) and tiled (many rows) paths.
for name, xs, out_f, bias in [
    ("vec", (1, 67), 13, False),
    ("vec_bias", (1, 67), 13, True),
    ("rows3", (3, 40), 35, True),
    ("rows7_3d", (1, 7, 24), 20, False),
    ("rows13", (13, 40), 37, True),
    ("zero_rows", (0, 8), 4, True),
    ("zero_in", (2, 0), 3, True),
]:
    xin = r(*xs)
    w = r(out_f, xs[-1], scale=0.2)
    b = r(out_f) if bias else None
    ins = [("x", xin), ("w", w)] + ([("bias", b)] if bias else [])
    case("linear_" + name, "linear", ins, F.linear(xin, w, b))

# Layer norm over the last axis.
ln = r(2, 5, 24, scale=2.0) + 3.0
lw, lb = r(24), r(24)
case("layer_norm", "layer_norm", [("x", ln), ("w", lw), ("b", lb)], F.layer_norm(ln, (24,), lw, lb, 1e-5), eps=1e-5)
case("layer_norm_eps6", "layer_norm", [("x", ln), ("w", lw), ("b", lb)], F.layer_norm(ln, (24,), lw, lb, 1e-6), eps=1e-6)
case("layer_norm_zero", "layer_norm", [("x", r(0, 24)), ("w", lw), ("b", lb)], F.layer_norm(r(0, 24), (24,), lw, lb, 1e-5), eps=1e-5)


# Interleaved rotary embedding, written out with PyTorch's complex multiply.
def rope_i(x, cos, sin):
    b, h, t, d = x.shape
    xc = torch.view_as_complex(x.reshape(b, h, t, d // 2, 2).contiguous())
    rot = torch.complex(cos, sin).reshape(1, 1, t, d // 2)
    return torch.view_as_real(xc * rot).reshape(b, h, t, d)


for name, (b, h, t, d), offset in [("prompt", (1, 2, 5, 16), 0), ("step", (2, 3, 1, 8), 7)]:
    xr = r(b, h, t, d)
    half = d // 2
    inv = 1.0 / (10000.0 ** (torch.arange(half, dtype=torch.float32) / half))
    ang = (torch.arange(t, dtype=torch.float32) + offset)[:, None] * inv[None, :]
    case("rope_" + name, "rope_i", [("x", xr), ("cos", torch.cos(ang)), ("sin", torch.sin(ang))],
         rope_i(xr, torch.cos(ang), torch.sin(ang)))


# Single-step attention: q (b, 1, h, d) over keys and values (b, P, h, d).
def sdpa(q, k, v, scale):
    qh, kh, vh = q.transpose(1, 2), k.transpose(1, 2), v.transpose(1, 2)
    w = torch.softmax((qh @ kh.transpose(2, 3)) * scale, dim=-1)
    o = (w @ vh).transpose(1, 2)
    return o.reshape(q.shape[0], 1, -1)


for name, (b, p, h, d) in [("one_key", (1, 1, 2, 8)), ("many", (2, 13, 2, 16)), ("long", (1, 40, 2, 16))]:
    q, k, v = r(b, 1, h, d), r(b, p, h, d), r(b, p, h, d)
    scale = 1.0 / math.sqrt(d)
    case("sdpa_" + name, "sdpa_step", [("q", q), ("k", k), ("v", v)], sdpa(q, k, v, scale), scale="%.9g" % scale)

# One-dimensional convolutions.
for name, (b, cin, t), (cout, k), stride, dil, groups, bias in [
    ("plain", (1, 6, 20), (8, 3), 1, 1, 1, True),
    ("stride", (2, 4, 33), (6, 4), 2, 1, 1, True),
    ("dilation", (1, 5, 40), (7, 3), 1, 3, 1, False),
    ("groups", (1, 8, 25), (12, 5), 2, 1, 4, True),
    ("depthwise", (2, 6, 19), (6, 4), 2, 1, 6, True),
    ("pointwise", (1, 16, 9), (20, 1), 1, 1, 1, True),
    ("few_steps", (1, 12, 7), (14, 4), 2, 1, 1, True),
    ("wide", (1, 10, 30), (9, 7), 1, 1, 1, True),
    ("too_short", (1, 3, 2), (4, 5), 1, 1, 1, True),
    ("zero_time", (1, 3, 0), (4, 1), 1, 1, 1, False),
]:
    xin = r(b, cin, t)
    w = r(cout, cin // groups, k, scale=0.3)
    bb = r(cout) if bias else None
    ins = [("x", xin), ("w", w)] + ([("bias", bb)] if bias else [])
    if t >= (k - 1) * dil + 1:
        y = F.conv1d(xin, w, bb, stride=stride, dilation=dil, groups=groups)
    else:
        y = torch.zeros(b, cout, 0)
    case("conv1d_" + name, "conv1d", ins, y, stride=stride, dilation=dil, groups=groups)

for name, (b, cin, l), (cout, k), stride, groups, bias in [
    ("plain", (1, 6, 10), (5, 3), 1, 1, True),
    ("stride", (2, 4, 9), (6, 8), 4, 1, True),
    ("groups", (1, 8, 7), (4, 4), 2, 2, True),
    ("upsample_depthwise", (1, 6, 5), (6, 4), 2, 6, False),
    ("one_frame", (1, 12, 1), (10, 16), 8, 1, True),
    ("few_frames", (1, 10, 3), (8, 6), 3, 1, False),
    ("long", (1, 12, 20), (10, 10), 5, 1, True),
]:
    xin = r(b, cin, l)
    w = r(cin, cout // groups, k, scale=0.3)
    bb = r(cout) if bias else None
    ins = [("x", xin), ("w", w)] + ([("bias", bb)] if bias else [])
    case("conv_transpose1d_" + name, "conv_transpose1d", ins,
         F.conv_transpose1d(xin, w, bb, stride=stride, groups=groups), stride=stride, groups=groups)

# bf16 rounding: f32 values and the bf16 values PyTorch rounds them to (ties to even).
edge = torch.tensor([1.0, 1.00390625, 1.01171875, 1.005859375, -2.99609375, 3.4e38, 1e-40,
                     65504.0, 0.1, -0.0, float("inf"), -float("inf")], dtype=torch.float32)
case("bf16_round_edges", "to_bf16", [("x", edge)], edge.to(torch.bfloat16).float())
rb = r(64, scale=100.0)
case("bf16_round_random", "to_bf16", [("x", rb)], rb.to(torch.bfloat16).float())
ab, bb16 = r(3, 8).to(torch.bfloat16), r(8).to(torch.bfloat16)
case("bf16_add", "add_bf16", [("a", ab), ("b", bb16)], ab + bb16)
case("bf16_mul", "mul_bf16", [("a", ab), ("b", bb16)], ab * bb16)

with open(sys.argv[1], "w") as f:
    f.write("# Made by scripts/make_op_goldens with PyTorch %s on the CPU.\n" % torch.__version__)
    f.write("\n".join(lines) + "\n")
