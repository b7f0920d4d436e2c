"""Checks the class column of cases.txt against Python's json module: every snippet classed
ok parses, every snippet classed syntax is refused, and every snippet classed dup parses but
repeats a key inside one object (seen by an object_pairs_hook).

Usage: /usr/bin/python3 check_config_cases.py cases.txt"""
import json
import sys

FLOW = ('{"d_model": 32, "num_heads": 2, "num_layers": 2, "dim_feedforward": 64, '
        '"max_period": 10000, "n_bins": 10, "lut_dim": 8, "flow_dim": 16, "flow_depth": 1, '
        '"ldim": 8}')
MIMI = ('{"channels": 1, "sample_rate": 24000, "frame_rate": 12.5, "dimension": 512, '
        '"quantizer_dimension": 32, "quantizer_output_dimension": 512, "n_filters": 64, '
        '"n_residual_layers": 1, "ratios": [6, 5, 4], "kernel_size": 7, "last_kernel_size": 3, '
        '"residual_kernel_size": 3, "dilation_base": 2, "compress": 2, '
        '"transformer_d_model": 512, "transformer_num_heads": 8, "transformer_num_layers": 2, '
        '"transformer_layer_scale": 0.01, "transformer_context": 250, '
        '"transformer_max_period": 10000, "transformer_dim_feedforward": 2048}')
REQ = '"flow_lm": $FLOW, "mimi": $MIMI, "lsd_decode_steps": 1, "eos_threshold": 0'


def expand(text):
    return text.replace("$REQ", REQ).replace("$FLOW", FLOW).replace("$MIMI", MIMI)


class Dup(Exception):
    pass


def hook(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise Dup()
    return dict(pairs)


def verdict(text):
    try:
        json.loads(text, object_pairs_hook=hook)
        return "ok"
    except Dup:
        return "dup"
    except json.JSONDecodeError:
        return "syntax"


cases, cur = [], None
for line in open(sys.argv[1], encoding="utf-8").read().split("\n"):
    if line.startswith("#") and cur is None:
        continue
    if line.startswith("=== "):
        cur = [line[4:].split(" | ", 1)[0], []]
        cases.append(cur)
    elif cur is not None:
        cur[1].append(line)
bad = 0
for i, (cls, lines) in enumerate(cases, 1):
    got = verdict(expand("\n".join(lines)))
    if got != cls:
        bad += 1
        print(f"case {i}: Python says {got}, the table says {cls}")
print(f"{len(cases)} cases, {bad} disagreements")
sys.exit(1 if bad or not cases else 0)
