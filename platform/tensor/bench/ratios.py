"""Prints one line per figure from Google Benchmark JSON files: benchmarks named
<group>/<implementation>/<case...>, and for each case the time of "ours" over the time of
every other implementation of the same group and case (below 1: ours is faster), each the best
of its repetitions. An
implementation called "stream" is a plain read of the same bytes: for it the line gives the
bandwidth ours reaches as a fraction of the streaming read's."""
import json
import sys
from collections import defaultdict

times = defaultdict(dict)  # (group, case) -> impl -> ns
order = []
for path in sys.argv[1:]:
    try:
        data = json.load(open(path))
    except (OSError, ValueError) as e:
        print("%s: no results (%s)" % (path, e))
        continue
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        parts = b["name"].split("/")
        if len(parts) < 3:
            continue
        parts = [p for p in parts if p != "real_time"]
        if b.get("run_type") == "aggregate":
            continue
        group, impl, case = parts[0], parts[1], "/".join(parts[2:])
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        key = (group, case)
        if key not in times:
            order.append(key)
        # Repetitions: the best one, as the competitors' scripts keep their best batch (on a
        # shared machine the others were slowed by whatever else ran).
        t = b["real_time"] * scale
        times[key][impl] = min(t, times[key].get(impl, t))

for key in order:
    group, case = key
    impls = times[key]
    if "ours" not in impls:
        continue
    ours = impls["ours"]
    for impl, t in impls.items():
        if impl == "ours":
            continue
        if impl == "stream":
            print("%-18s %-28s ours %10.1f us  streaming read %10.1f us  bandwidth %.0f%% of streaming"
                  % (group, case, ours / 1e3, t / 1e3, 100.0 * t / ours))
        else:
            print("%-18s %-28s ours %10.1f us  %s %10.1f us  ratio ours/%s %.2f"
                  % (group, case, ours / 1e3, impl, t / 1e3, impl, ours / t))
