"""Writes quantize/dequantize goldens and GGUF files made by ggml's own code.

Usage: make_ggml_goldens.py <libggml-base.so> <output dir>

Outputs (all little-endian):
  ggml_input.f32            the float rows every format is quantized from
  ggml_<fmt>.q              ggml's reference quantization of those rows
  ggml_<fmt>.deq            ggml's dequantization of ggml_<fmt>.q (absent for q8_1)
  gguf_ggml_writer.gguf     a GGUF file written by ggml's writer (see GGUF_TENSORS below)
  gguf_ggml_align64.gguf    the same with general.alignment = 64
  ggml_dot_x.f32            activations for the dot goldens (256 floats)
  ggml_dot_<fmt>.act        the activations quantized by ggml's CPU quantizer for <fmt>'s dots
  ggml_dot_<fmt>.y          ggml's CPU dot of each 256-value row of ggml_<fmt>.q with them
"""
import ctypes
import math
import random
import struct
import sys

lib = ctypes.CDLL(sys.argv[1])
cpu = ctypes.CDLL(sys.argv[1].replace("libggml-base.so", "libggml-cpu-haswell.so"))
out = sys.argv[2]

# Block formats under test: name, ggml type id, block length, block bytes.
FORMATS = [
    ("q4_0", 2, 32, 18), ("q4_1", 3, 32, 20), ("q5_0", 6, 32, 22), ("q5_1", 7, 32, 24),
    ("q8_0", 8, 32, 34), ("q8_1", 9, 32, 36), ("q4_K", 12, 256, 144), ("q5_K", 13, 256, 176),
    ("q6_K", 14, 256, 210), ("q8_K", 15, 256, 292),
]


def make_input():
    rng = random.Random(20261216)
    v = []
    # Superblock 0: sub-blocks of 32 with awkward contents.
    v += [0.0] * 32                                   # all zero
    v += [0.5] * 32                                   # constant positive
    v += [-0.3] * 32                                  # constant negative
    v += [(i - 16) * 0.5 for i in range(32)]          # exact ties for the rounding
    v += [rng.gauss(0, 1) * 1e-20 for _ in range(32)]  # tiny
    v += [abs(rng.gauss(0, 1)) for _ in range(32)]    # positive only
    v += [rng.gauss(0, 1) for _ in range(31)] + [40.0]  # one outlier
    v += [rng.gauss(0, 1) * 1e3 for _ in range(32)]   # large
    # Superblocks 1, 2: normal values at several scales.
    for b in range(16):
        s = 10 ** rng.uniform(-3, 2)
        v += [rng.gauss(0, 1) * s for _ in range(32)]
    # Superblock 3: all zero.
    v += [0.0] * 256
    # Superblock 4: uniform, with one negative-only sub-block.
    v += [rng.uniform(-2, 2) for _ in range(224)] + [-abs(rng.gauss(0, 1)) for _ in range(32)]
    return [struct.unpack("<f", struct.pack("<f", x))[0] for x in v]


def write(name, data):
    with open(f"{out}/{name}", "wb") as f:
        f.write(data)


xs = make_input()
n = len(xs)
src = (ctypes.c_float * n)(*xs)
write("ggml_input.f32", bytes(src))
for name, _, qk, bs in FORMATS:
    size = n // qk * bs
    dst = (ctypes.c_uint8 * size)()
    fn = getattr(lib, f"quantize_row_{name}_ref")
    fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    fn(src, dst, n)
    write(f"ggml_{name}.q", bytes(dst))
    if hasattr(lib, f"dequantize_row_{name}"):
        deq = getattr(lib, f"dequantize_row_{name}")
        deq.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
        y = (ctypes.c_float * n)()
        deq(dst, y, n)
        write(f"ggml_{name}.deq", bytes(y))


# ---- GGUF written by ggml's writer ------------------------------------------------------------
class InitParams(ctypes.Structure):
    _fields_ = [("mem_size", ctypes.c_size_t), ("mem_buffer", ctypes.c_void_p),
                ("no_alloc", ctypes.c_bool)]


lib.ggml_init.argtypes = [InitParams]
lib.ggml_init.restype = ctypes.c_void_p
lib.ggml_new_tensor.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                ctypes.POINTER(ctypes.c_int64)]
lib.ggml_new_tensor.restype = ctypes.c_void_p
lib.ggml_set_name.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
lib.ggml_set_name.restype = ctypes.c_void_p
lib.ggml_get_data.argtypes = [ctypes.c_void_p]
lib.ggml_get_data.restype = ctypes.c_void_p
lib.ggml_free.argtypes = [ctypes.c_void_p]
lib.gguf_init_empty.restype = ctypes.c_void_p
lib.gguf_free.argtypes = [ctypes.c_void_p]
lib.gguf_add_tensor.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
lib.gguf_write_to_file.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_bool]
lib.gguf_write_to_file.restype = ctypes.c_bool
lib.gguf_set_val_str.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
lib.gguf_set_arr_data.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                  ctypes.c_void_p, ctypes.c_size_t]
lib.gguf_set_arr_str.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                 ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t]
SCALARS = [  # setter suffix, ctypes type, value
    ("u8", ctypes.c_uint8, 200), ("i8", ctypes.c_int8, -100), ("u16", ctypes.c_uint16, 60000),
    ("i16", ctypes.c_int16, -30000), ("u32", ctypes.c_uint32, 4000000000),
    ("i32", ctypes.c_int32, -2000000000), ("f32", ctypes.c_float, 1.5),
    ("bool", ctypes.c_bool, True), ("u64", ctypes.c_uint64, 2**63 + 5),
    ("i64", ctypes.c_int64, -(2**62)), ("f64", ctypes.c_double, -2.25),
]
for suffix, ctype, _ in SCALARS:
    getattr(lib, f"gguf_set_val_{suffix}").argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctype]

# name, ggml type id, ne (innermost first). Values: the golden input, cycled.
GGUF_TENSORS = [
    ("flow_lm.transformer.layers.0.linear1.weight", 8, [64, 3]),   # q8_0, 3 rows of 64
    ("flow_lm.transformer.layers.0.linear2.weight", 12, [256, 2]),  # q4_K
    ("flow_lm.transformer.layers.0.norm1.weight", 0, [5]),          # f32
    ("mimi.decoder.model.0.conv.weight", 1, [7, 3, 2]),              # f16, torch shape [2, 3, 7]
    ("flow_lm.emb_std", 30, [4]),                                    # bf16
    ("flow_lm.transformer.layers.0.self_attn.in_proj.weight", 14, [256, 1]),  # q6_K
]


def write_gguf(path, alignment):
    ctx = lib.ggml_init(InitParams(1 << 22, None, False))
    g = lib.gguf_init_empty()
    lib.gguf_set_val_str(g, b"general.architecture", b"test")
    if alignment:
        lib.gguf_set_val_u32(g, b"general.alignment", alignment)
    for suffix, ctype, value in SCALARS:
        getattr(lib, f"gguf_set_val_{suffix}")(g, f"test.{suffix}".encode(), value)
    ints = (ctypes.c_int32 * 3)(1, -2, 3)
    lib.gguf_set_arr_data(g, b"test.arr_i32", 5, ints, 3)
    f64s = (ctypes.c_double * 2)(0.5, -1.0)
    lib.gguf_set_arr_data(g, b"test.arr_f64", 12, f64s, 2)
    strs = (ctypes.c_char_p * 2)(b"alpha", "b\u00e9ta".encode())
    lib.gguf_set_arr_str(g, b"test.arr_str", strs, 2)
    lib.gguf_set_val_str(g, b"test.empty", b"")
    from_f32 = {0: None}
    for name, typ, ne in GGUF_TENSORS:
        ne_arr = (ctypes.c_int64 * len(ne))(*ne)
        t = lib.ggml_new_tensor(ctx, typ, len(ne), ne_arr)
        lib.ggml_set_name(t, name.encode())
        count = math.prod(ne)
        vals = [xs[(i * 7 + 5) % n] for i in range(count)]
        data = lib.ggml_get_data(t)
        if typ == 0:
            buf = struct.pack(f"<{count}f", *vals)
        elif typ == 1:
            buf = struct.pack(f"<{count}e", *vals)
        elif typ == 30:
            buf = b"".join(struct.pack("<I", bf16_bits(x))[:2] for x in vals)
        else:
            fmt = next(f for f in FORMATS if f[1] == typ)
            srcv = (ctypes.c_float * count)(*vals)
            qbuf = (ctypes.c_uint8 * (count // fmt[2] * fmt[3]))()
            fn = getattr(lib, f"quantize_row_{fmt[0]}_ref")
            fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
            fn(srcv, qbuf, count)
            buf = bytes(qbuf)
        ctypes.memmove(data, buf, len(buf))
        lib.gguf_add_tensor(g, t)
    assert lib.gguf_write_to_file(g, path.encode(), False)
    lib.gguf_free(g)
    lib.ggml_free(ctx)


def bf16_bits(x):
    b = struct.unpack("<I", struct.pack("<f", x))[0]
    return ((b + 0x7FFF + ((b >> 16) & 1)) >> 16) & 0xFFFF


# ---- dot products of the CPU back end (AVX2 build) -----------------------------------------
cpu.ggml_cpu_init()
DOTS = [  # weight format, activation format, activation block bytes
    ("q4_0", "q8_0", 34), ("q4_1", "q8_1", 36), ("q5_0", "q8_0", 34), ("q5_1", "q8_1", 36),
    ("q8_0", "q8_0", 34), ("q4_K", "q8_K", 292), ("q5_K", "q8_K", 292), ("q6_K", "q8_K", 292),
]
cols = 256
dx = [math.sin(0.37 * i) * 1.5 + 0.25 for i in range(cols)]
xsrc = (ctypes.c_float * cols)(*dx)
write("ggml_dot_x.f32", bytes(xsrc))
for wname, aname, abytes in DOTS:
    fmt = next(f for f in FORMATS if f[0] == wname)
    w = open(f"{out}/ggml_{wname}.q", "rb").read()
    row_bytes = cols // fmt[2] * fmt[3]
    act = (ctypes.c_uint8 * (cols // (256 if aname == "q8_K" else 32) * abytes))()
    qf = getattr(cpu, f"quantize_row_{aname}")
    qf.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    qf(xsrc, act, cols)
    write(f"ggml_dot_{wname}.act", bytes(act))
    dot = getattr(cpu, f"ggml_vec_dot_{wname}_{aname}")
    dot.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t,
                    ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                    ctypes.c_int]
    ys = (ctypes.c_float * (len(w) // row_bytes))()
    for r in range(len(ys)):
        wrow = (ctypes.c_uint8 * row_bytes).from_buffer_copy(w[r * row_bytes:(r + 1) * row_bytes])
        res = ctypes.c_float()
        dot(cols, ctypes.byref(res), 0, wrow, 0, act, 0, 1)
        ys[r] = res.value
    write(f"ggml_dot_{wname}.y", bytes(ys))

write_gguf(f"{out}/gguf_ggml_writer.gguf", 0)
write_gguf(f"{out}/gguf_ggml_align64.gguf", 64)
print("wrote goldens for", ", ".join(f[0] for f in FORMATS))
