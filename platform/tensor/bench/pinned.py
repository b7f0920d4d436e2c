"""Runs one side of a benchmark comparison on the cores it is compared on, and reports the cores
it actually ran with: the allowed cores of every thread of it and of the processes it starts,
read from /proc while it runs, so a library that moves its threads elsewhere shows up. The
bench/run scripts print each side's cores beside every ratio and print no ratio whose two sides
ran on different cores.

Usage:
  pinned.py cores <threads>         prints the cores a run of that many threads is pinned to
  pinned.py counts <threads>...     prints those of the thread counts that have a core per thread
  pinned.py json <threads|all> [--quiet] <command> [args...]
                                    runs the command, which prints Google Benchmark JSON or one
                                    JSON object a line, and prints it with "cores" added to
                                    every benchmark or line
  pinned.py text <threads|all> [--quiet] <command> [args...]
                                    runs the command, whose ratios compare two paths in its
                                    one process, its output passed through, then says which
                                    cores that process ran on
--quiet drops the command's standard error.

"all" leaves the command on the cores this script was given. BENCH_CORES names the cores to
measure on (e.g. "4-7"); by default the last four of those this process may use. A run of t
threads takes the first t of them; with fewer than t, figures at t threads are not measured."""
import glob
import json
import os
import subprocess
import sys
import tempfile

# How often the threads' allowed cores are read while the command runs.
SAMPLE_SECONDS = 0.05


def parse_cores(text):
    cores = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cores += range(int(a), int(b) + 1)
        elif part.strip():
            cores.append(int(part))
    return cores


def format_cores(cores):
    """A sorted core list as taskset writes it: "6", "6,7", "4-7"."""
    runs = []
    for c in sorted(set(cores)):
        if runs and c == runs[-1][1] + 1:
            runs[-1][1] = c
        else:
            runs.append([c, c])
    return ",".join(str(a) if a == b else "%d,%d" % (a, b) if b == a + 1 else "%d-%d" % (a, b)
                    for a, b in runs)


def pool():
    """The cores to measure on."""
    if os.environ.get("BENCH_CORES"):
        return parse_cores(os.environ["BENCH_CORES"])
    return sorted(os.sched_getaffinity(0))[-4:]


def cores(threads):
    """The cores a run of `threads` threads is pinned to, as a taskset list: one per thread."""
    given = pool()
    if len(given) < threads:
        sys.exit("pinned: %d threads need %d cores; given %s" % (threads, threads,
                                                                format_cores(given)))
    return format_cores(given[:threads])


def counts(wanted):
    """Those of the thread counts `wanted` that have a core per thread; says which are left out."""
    given = pool()
    left = [t for t in wanted if t > len(given)]
    if left:
        print("figures at %s thread(s) not measured: %d core(s) given (%s); BENCH_CORES names more"
              % (", ".join(map(str, left)), len(given), format_cores(given)), file=sys.stderr)
    return [t for t in wanted if t <= len(given)]


def allowed(pid):
    """The cores any thread of `pid` or of its descendants may run on now (empty once gone)."""
    out = set()
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/status") as f:
                for line in f:
                    if line.startswith("Cpus_allowed_list:"):
                        out.update(parse_cores(line.split(":", 1)[1].strip()))
            with open(task + "/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            continue  # the thread ended between the listing and the read
        for child in children:
            out |= allowed(child)
    return out


def run(threads, cmd, env=None, capture=True, quiet=False):
    """Runs `cmd` on cores(threads) (on this process's cores for "all") and returns its exit
    status, its standard output (None unless `capture`) and the cores its threads were allowed
    while it ran ("" when none could be read)."""
    pin = None if threads == "all" else parse_cores(cores(int(threads)))
    with tempfile.TemporaryFile() as out:
        # Pinned before exec, so no thread of the command ever runs elsewhere.
        proc = subprocess.Popen(cmd, env=env, stdout=out if capture else None,
                                stderr=subprocess.DEVNULL if quiet else None,
                                preexec_fn=(lambda: os.sched_setaffinity(0, pin)) if pin else None)
        seen = set()
        while True:
            seen |= allowed(proc.pid)
            try:
                proc.wait(timeout=SAMPLE_SECONDS)
                break
            except subprocess.TimeoutExpired:
                pass
        out.seek(0)
        text = out.read().decode() if capture else None
    return proc.returncode, text, format_cores(seen)


def main(argv):
    if len(argv) == 3 and argv[1] == "cores":
        print(cores(int(argv[2])))
        return 0
    if len(argv) > 2 and argv[1] == "counts":
        print(" ".join(map(str, counts([int(t) for t in argv[2:]]))))
        return 0
    if len(argv) < 4 or argv[1] not in ("json", "text"):
        sys.exit(__doc__)
    mode, threads, cmd = argv[1], argv[2], argv[3:]
    quiet = cmd[0] == "--quiet"
    if quiet:
        cmd = cmd[1:]
    status, text, ran = run(threads, cmd, capture=mode == "json", quiet=quiet)
    if status != 0:
        sys.exit("pinned: %s failed (exit %d)" % (os.path.basename(cmd[0]), status))
    if mode == "text":
        print("cores: both sides of every ratio above ran in this one process, on cores %s"
              % (ran or "unknown"))
        return 0
    try:
        data = json.loads(text)
    except ValueError:  # one object a line
        for line in text.splitlines():
            if line.strip():
                print(json.dumps(dict(json.loads(line), cores=ran)))
        return 0
    for b in data.get("benchmarks", []):
        b["cores"] = ran
    json.dump(data, sys.stdout, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
