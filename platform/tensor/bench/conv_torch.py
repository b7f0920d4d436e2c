"""Times PyTorch's CPU conv1d and conv_transpose1d on bench/conv_cases.txt, at 1 and 4
threads, each thread count in a process of its own run as the competitor at its best
(competitor.py), and writes the times in Google Benchmark's JSON layout (real_time in ns), each
with the kernels that ran it as its label and the cores its process ran with.

Usage: conv_torch.py <cases> <out.json>"""
import json
import os
import sys
import time

import competitor


def time_cases(cases_path, threads):
    import torch
    import torch.nn.functional as F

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
            _, label = competitor.kernels(fn)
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
            results.append({"name": name, "real_time": best * 1e9, "time_unit": "ns",
                            "label": label})
    return results


if __name__ == "__main__":
    if sys.argv[1] == "time1":
        print(json.dumps(time_cases(sys.argv[2], int(sys.argv[3]))))
    else:
        results = competitor.time_per_thread_count(os.path.abspath(__file__),
                                                   ["time1", sys.argv[1]])
        json.dump({"benchmarks": results}, open(sys.argv[2], "w"), indent=1)
