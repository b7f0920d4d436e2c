"""Times PyTorch's CPU conv1d and conv_transpose1d on bench/conv_cases.txt, at 1 and 4
threads, and writes the times in Google Benchmark's JSON layout (real_time in ns)."""
import json
import sys
import time

import torch
import torch.nn.functional as F

cases_path, out_path = sys.argv[1], sys.argv[2]
results = []
torch.manual_seed(0)
with torch.no_grad():
    for line in open(cases_path):
        if not line.strip() or line.startswith("#"):
            continue
        kind, cin, cout, k, s, g, t = line.split()
        cin, cout, k, s, g, t = map(int, (cin, cout, k, s, g, t))
        x = torch.rand(1, cin, t) * 2 - 1
        b = torch.rand(cout) * 2 - 1
        if kind == "conv1d":
            w = torch.rand(cout, cin // g, k) * 2 - 1
            fn = lambda: F.conv1d(x, w, b, stride=s, groups=g)
        else:
            w = torch.rand(cin, cout // g, k) * 2 - 1
            fn = lambda: F.conv_transpose1d(x, w, b, stride=s, groups=g)
        for threads in (1, 4):
            torch.set_num_threads(threads)
            for _ in range(3):
                fn()
            # Repeat until 0.3 s have passed; keep the best of five batches.
            n, start = 0, time.perf_counter()
            while time.perf_counter() - start < 0.3:
                fn()
                n += 1
            best = float("inf")
            for _ in range(5):
                start = time.perf_counter()
                for _ in range(max(1, n // 5)):
                    fn()
                best = min(best, (time.perf_counter() - start) / max(1, n // 5))
            name = "%s/pytorch/c%d-%d_k%d_s%d_g%d_t%d/t%d" % (kind, cin, cout, k, s, g, t, threads)
            results.append({"name": name, "real_time": best * 1e9, "time_unit": "ns"})
json.dump({"benchmarks": results}, open(out_path, "w"), indent=1)
