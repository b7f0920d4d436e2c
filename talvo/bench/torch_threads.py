"""Runs a PyTorch timing script once per thread count, each in a process of its own with the
BLAS and OpenMP pools sized to it (PyTorch's set_num_threads does not reach the BLAS library's
own threads), and writes the results together as one Google Benchmark JSON file."""
import json
import os
import subprocess
import sys


def time_per_thread_count(script, weights, out_path, counts=(1, 4)):
    """`script time1 <weights> <threads>` prints a JSON list of benchmark records."""
    results = []
    for threads in counts:
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
                   MKL_NUM_THREADS=str(threads))
        out = subprocess.run([sys.executable, script, "time1", weights, str(threads)],
                             env=env, capture_output=True, text=True, check=True).stdout
        results += json.loads(out)
    with open(out_path, "w") as f:
        json.dump({"benchmarks": results}, f, indent=1)
