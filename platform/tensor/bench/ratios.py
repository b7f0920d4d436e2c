"""Prints one line per figure from Google Benchmark JSON files: benchmarks named
<group>/<implementation>/<case...>, and for each case the time of "ours" over the time of
every other implementation of the same group and case (below 1: ours is faster), each the best
of its repetitions. An
implementation called "stream" is a plain read of the same bytes: for it the line gives the
bandwidth ours reaches as a fraction of the streaming read's.

Every line ends with what each side ran on: its label (the kernels) and its cores (added by
pinned.py). A comparison whose two sides ran on different cores, or on cores not recorded, gets
no ratio: it is named on the standard error and the script exits with status 1 after the rest."""
import json
import sys
from collections import defaultdict


def load(paths):
    """(group, case) -> impl -> {"ns", "label", "cores"}, and the cases in their first order."""
    runs = defaultdict(dict)
    order = []
    for path in paths:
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
            if key not in runs:
                order.append(key)
            # Repetitions: the best one, as the competitors' scripts keep their best batch (on a
            # shared machine the others were slowed by whatever else ran).
            t = b["real_time"] * scale
            if impl not in runs[key] or t < runs[key][impl]["ns"]:
                runs[key][impl] = {"ns": t, "label": b.get("label") or "kernels not named",
                                   "cores": b.get("cores", "")}
    return runs, order


def main(paths):
    runs, order = load(paths)
    refused = []
    for key in order:
        group, case = key
        impls = runs[key]
        if "ours" not in impls:
            continue
        ours = impls["ours"]
        for impl, theirs in impls.items():
            if impl == "ours":
                continue
            if not ours["cores"] or ours["cores"] != theirs["cores"]:
                refused.append("%s %s: ours ran on cores %s, %s on cores %s" % (
                    group, case, ours["cores"] or "not recorded", impl,
                    theirs["cores"] or "not recorded"))
                continue
            sides = "[ours: %s, cores %s | %s: %s, cores %s]" % (
                ours["label"], ours["cores"], impl, theirs["label"], theirs["cores"])
            if impl == "stream":
                print("%-18s %-28s ours %10.1f us  streaming read %10.1f us  bandwidth %.0f%% of "
                      "streaming  %s" % (group, case, ours["ns"] / 1e3, theirs["ns"] / 1e3,
                                         100.0 * theirs["ns"] / ours["ns"], sides))
            else:
                print("%-18s %-28s ours %10.1f us  %s %10.1f us  ratio ours/%s %.2f  %s"
                      % (group, case, ours["ns"] / 1e3, impl, theirs["ns"] / 1e3, impl,
                         ours["ns"] / theirs["ns"], sides))
    for line in refused:
        print("no ratio: %s" % line, file=sys.stderr)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
