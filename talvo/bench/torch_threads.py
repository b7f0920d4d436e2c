"""Runs a PyTorch timing script once per thread count, each in a process of its own set up as
the competitor at its best (platform/tensor/bench/competitor.py: OpenBLAS checked, every pool
bounded to the thread count, pinned to the cores our side uses), and writes the results
together as one Google Benchmark JSON file, each with the cores its process ran with."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "platform",
                                "tensor", "bench"))
import competitor  # noqa: E402


def time_per_thread_count(script, weights, out_path, counts=(1, 4)):
    """`script time1 <weights> <threads>` prints a JSON list of benchmark records."""
    results = competitor.time_per_thread_count(script, ["time1", weights], counts)
    with open(out_path, "w") as f:
        json.dump({"benchmarks": results}, f, indent=1)
