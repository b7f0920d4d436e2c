"""Runs a competitor (PyTorch, numpy, OpenBLAS) at its best for the benchmarks, and says which
BLAS it used.

- OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are removed for the competitor's command alone: this
  machine may set them for old OpenBLAS builds, and they slow a current one's products.
- Every thread pool is bounded to the thread count being measured (torch.set_num_threads does
  not reach OpenBLAS's own threads), OpenMP waits passively, and the command is pinned to the
  same cores as our side of the comparison (`cores`).
- Inside the competitor's process, `check_blas` prints the BLAS library, its kernel and its
  thread count, and ends the benchmark when the products would run on anything but OpenBLAS
  (the reference BLAS, for instance) or with other thread counts: no ratio is printed against
  a degraded competitor.

Usage:
  competitor.py cores <threads>              prints the cores for that many threads ("4-7")
  competitor.py run <threads> <script> args  runs `python3 <script> args` as above, after
                                             importing torch and checking its BLAS

BENCH_CORES names the cores to measure on (e.g. "4-7"); by default the last ones of those this
process may use. A run with t threads takes the first t of them."""
import os
import runpy
import subprocess
import sys

# Variables that degrade or redirect the competitor's BLAS; removed for its command only.
DEGRADING = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


def parse_cores(text):
    cores = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            cores += range(int(a), int(b) + 1)
        elif part.strip():
            cores.append(int(part))
    return cores


def cores(threads):
    """The cores a run of `threads` threads is pinned to, as a taskset list."""
    if os.environ.get("BENCH_CORES"):
        pool = parse_cores(os.environ["BENCH_CORES"])
    else:
        avail = sorted(os.sched_getaffinity(0))
        pool = avail[-4:] if len(avail) >= 4 else avail
    chosen = pool[:threads] if len(pool) >= threads else pool
    return ",".join(str(c) for c in chosen)


def environment(threads):
    """The competitor's environment: degrading variables removed, every pool bounded."""
    env = {k: v for k, v in os.environ.items() if k not in DEGRADING}
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        env[name] = str(threads)
    env["OMP_WAIT_POLICY"] = "PASSIVE"
    return env


def check_blas(threads):
    """Prints the BLAS this process loaded and fails unless it is OpenBLAS with `threads`
    threads and no degrading variable. Call after importing the competitor."""
    from threadpoolctl import threadpool_info

    left = [v for v in DEGRADING if v in os.environ]
    if left:
        sys.exit("competitor: %s still set; it would degrade OpenBLAS" % ", ".join(left))
    pools = threadpool_info()
    blas = [p for p in pools if p.get("user_api") == "blas"]
    if not blas:
        sys.exit("competitor: no BLAS library loaded (the reference BLAS is not measured)")
    for p in blas:
        if p.get("internal_api") != "openblas":
            sys.exit("competitor: BLAS is %s (%s), not OpenBLAS; refusing to compare against it"
                     % (p.get("internal_api"), p.get("filepath")))
        if p.get("num_threads") != threads:
            sys.exit("competitor: OpenBLAS runs %s threads, not %d" % (p.get("num_threads"), threads))
    # A BLAS that threadpoolctl cannot see (the reference one) may still take the products.
    with open("/proc/self/maps") as maps:
        mapped = {line.split()[-1] for line in maps if "blas" in line.split()[-1]}
    other = sorted(m for m in mapped if "openblas" not in m)
    if other:
        sys.exit("competitor: a BLAS other than OpenBLAS is loaded (%s); refusing to compare"
                 % ", ".join(other))
    omp = [p for p in pools if p.get("user_api") == "openmp"]
    for p in omp:
        if p.get("num_threads") != threads:
            sys.exit("competitor: OpenMP runs %s threads, not %d" % (p.get("num_threads"), threads))
    for p in blas:
        print("competitor BLAS: OpenBLAS %s, kernel %s, %s, %d thread(s), on cores %s"
              % (p.get("version"), p.get("architecture"), p.get("threading_layer"), threads,
                 ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))), file=sys.stderr)


def run(threads, script, args, capture=True):
    """Runs `script args` with PyTorch checked, as the competitor with `threads` threads; returns
    its standard output."""
    cmd = ["taskset", "-c", cores(threads), sys.executable, os.path.abspath(__file__), "child",
           str(threads), script] + list(args)
    done = subprocess.run(cmd, env=environment(threads), stdout=subprocess.PIPE if capture else None,
                          text=True)
    if done.returncode != 0:
        sys.exit("competitor: %s failed (exit %d)" % (os.path.basename(script), done.returncode))
    return done.stdout


def child(threads, script, args):
    import torch

    torch.set_num_threads(threads)
    check_blas(threads)
    sys.argv = [script] + list(args)
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    if sys.argv[1] == "cores":
        print(cores(int(sys.argv[2])))
    elif sys.argv[1] == "run":
        out = run(int(sys.argv[2]), sys.argv[3], sys.argv[4:], capture=False)
    elif sys.argv[1] == "child":
        child(int(sys.argv[2]), sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)
