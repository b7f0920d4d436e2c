"""Runs a competitor (PyTorch, numpy, OpenBLAS) at its best for the benchmarks, and says which
kernels it ran.

- OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE are removed for the competitor's command alone: this
  machine may set them for old OpenBLAS builds, and they slow a current one's products.
- Every thread pool is bounded to the thread count being measured (torch.set_num_threads does
  not reach OpenBLAS's own threads), OpenMP waits passively, and the command is pinned to the
  same cores as our side of the comparison (pinned.py), which reports the cores it ran with.
- Inside the competitor's process, `check_blas` prints the BLAS library, its kernel and its
  thread count, and ends the benchmark when the products would run on anything but OpenBLAS
  (the reference BLAS, for instance) or with other thread counts: no ratio is printed against
  a degraded competitor. `kernels` names what a timed call runs on, from one untimed call:
  ATen's vector level, the ops that called OpenBLAS, and oneDNN's implementations.

Timing scripts call `time_per_thread_count`, which runs `python3 <script> args` in a process of
its own per thread count, after importing torch and checking its BLAS."""
import json
import os
import re
import runpy
import sys
import tempfile

import pinned

# Variables that degrade or redirect the competitor's BLAS; removed for its command only.
DEGRADING = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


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


def run(threads, script, args):
    """Runs `script args` with PyTorch checked, as the competitor with `threads` threads; returns
    its standard output and the cores it ran with (pinned.py)."""
    cmd = [sys.executable, os.path.abspath(__file__), "child", str(threads), script] + list(args)
    status, out, cores = pinned.run(threads, cmd, env=environment(threads))
    if status != 0:
        sys.exit("competitor: %s failed (exit %d)" % (os.path.basename(script), status))
    return out, cores


def time_per_thread_count(script, args, counts=(1, 4)):
    """Runs `script args <threads>` as the competitor for each of the thread counts that have a
    core per thread (pinned.py); each prints a JSON list of benchmark records. Returns them all,
    each with the cores its process ran with."""
    results = []
    for threads in pinned.counts(counts):
        out, cores = run(threads, script, list(args) + [str(threads)])
        results += [dict(r, cores=cores) for r in json.loads(out)]
    return results


# ATen ops whose f32 products on the CPU are OpenBLAS's (the slow convolutions unfold their input
# and multiply through it).
BLAS_OPS = {"mm", "addmm", "bmm", "baddbmm", "addbmm", "mv", "addmv", "dot", "vdot",
            "_slow_conv2d_forward", "slow_conv_transpose2d", "slow_conv_dilated2d"}
# oneDNN names its version once per process, in the first verbose output.
_onednn_version = []


def kernels(fn):
    """Runs fn() once more, untimed, and names what PyTorch ran it on: its version and ATen's
    vector level, the ops that called OpenBLAS (its version and kernel), and the oneDNN
    implementations that ran. Returns fn's result and that description."""
    import torch
    from threadpoolctl import threadpool_info

    level = re.search(r"CPU capability usage: (\S+)", torch.__config__.show())
    # oneDNN writes its verbose lines to the standard output, as C output: catch them in a file.
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as log:
        os.dup2(log.fileno(), 1)
        try:
            with torch.backends.mkldnn.verbose(torch.backends.mkldnn.VERBOSE_ON), \
                    torch.autograd.profiler.profile() as prof:
                result = fn()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        log.seek(0)
        lines = [line.split(",") for line in log.read().decode(errors="replace").splitlines()]
    ops = {e.name.split("::")[-1] for e in prof.function_events}
    parts = ["PyTorch %s, ATen %s" % (torch.__version__, level.group(1) if level else "unknown")]
    called = sorted(ops & BLAS_OPS)
    if called:
        blas = [p for p in threadpool_info() if p.get("user_api") == "blas"]
        parts.append("OpenBLAS %s %s for %s" % (blas[0].get("version"), blas[0].get("architecture"),
                                                " ".join(called)))
    for f in lines:
        if len(f) > 2 and f[1] == "info" and f[2].startswith("oneDNN"):
            _onednn_version[:] = [f[2].split()[1]]
    onednn = sorted({"%s %s" % (f[3], f[4]) for f in lines
                     if len(f) > 4 and f[1] == "exec" and f[3] != "reorder"})
    if onednn or any(op.startswith("mkldnn") for op in ops):
        parts.append("oneDNN %s %s" % ((_onednn_version or ["(version unknown)"])[0],
                                       ", ".join(onednn) or "(implementation not reported)"))
    return result, ", ".join(parts)


def child(threads, script, args):
    import torch

    torch.set_num_threads(threads)
    check_blas(threads)
    sys.argv = [script] + list(args)
    sys.path.insert(0, os.path.dirname(os.path.abspath(script)))
    runpy.run_path(script, run_name="__main__")


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "child":
        child(int(sys.argv[2]), sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)
