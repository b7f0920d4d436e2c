"""Writes safetensors_mixed.safetensors and the floats Python decodes from its F16/BF16/F32
tensors (safetensors_mixed.expected.json). No safetensors writer is packaged for this system,
so the file is laid out by hand following the format: an 8-byte little-endian header length,
the JSON header, then the data section. Half floats are packed by Python's struct ('e').

Usage: /usr/bin/python3 make_safetensors_fixture.py <output dir>
"""
import json
import struct
import sys

out = sys.argv[1]


def bf16(x):
    b = struct.unpack("<I", struct.pack("<f", x))[0]
    return struct.pack("<H", ((b + 0x7FFF + ((b >> 16) & 1)) >> 16) & 0xFFFF)


def bf16_value(raw):
    return struct.unpack("<f", b"\0\0" + raw)[0]


values = [0.0, -0.0, 1.0, -2.5, 3.14159, 65504.0, 6.1e-5, 5.96e-8, 1e-3, -7.75, 100.25, 0.1]
tensors = [  # name, dtype, shape, values
    ("model.f32", "F32", [2, 3], values[:6]),
    ("model.f16", "F16", [3, 4], values),
    ("model.bf16", "BF16", [4, 1, 3], values),
    ("model.empty", "F32", [0, 4], []),
    ("model.ids", "I64", [2], None),
]
header = {"__metadata__": {"model_ext": "tts-v1", "format": "pt"}}
data = b""
expected = {}
for name, dtype, shape, vals in tensors:
    if dtype == "F32":
        raw = struct.pack(f"<{len(vals)}f", *vals)
        expected[name] = list(struct.unpack(f"<{len(vals)}f", raw))
    elif dtype == "F16":
        raw = struct.pack(f"<{len(vals)}e", *vals)
        expected[name] = list(struct.unpack(f"<{len(vals)}e", raw))
    elif dtype == "BF16":
        raw = b"".join(bf16(v) for v in vals)
        expected[name] = [bf16_value(raw[i:i + 2]) for i in range(0, len(raw), 2)]
    else:
        raw = struct.pack("<2q", 7, -9)
    header[name] = {"dtype": dtype, "shape": shape,
                    "data_offsets": [len(data), len(data) + len(raw)]}
    data += raw
text = json.dumps(header).encode()
text += b" " * (-len(text) % 8)
with open(f"{out}/safetensors_mixed.safetensors", "wb") as f:
    f.write(struct.pack("<Q", len(text)) + text + data)
with open(f"{out}/safetensors_mixed.expected.json", "w") as f:
    json.dump(expected, f, indent=1)
