"""Checks of the benchmarks' core accounting (python3 pinned_test.py): pinned.py must report
every core a command's threads were allowed, and ratios.py must print no ratio whose two sides
ran on different cores."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

import pinned

HERE = os.path.dirname(os.path.abspath(__file__))


class CoresTest(unittest.TestCase):
    def test_lists_round_trip(self):
        for text, cores in [("6", [6]), ("6,7", [6, 7]), ("4-7", [4, 5, 6, 7]),
                            ("0,2-4,7", [0, 2, 3, 4, 7]), ("1,3", [1, 3])]:
            self.assertEqual(pinned.parse_cores(text), cores)
            self.assertEqual(pinned.format_cores(cores), text)

    def test_thread_counts_need_a_core_each(self):
        os.environ["BENCH_CORES"] = "6,7"
        try:
            self.assertEqual(pinned.counts([1, 2, 4]), [1, 2])
            self.assertEqual(pinned.cores(1), "6")
            self.assertEqual(pinned.cores(2), "6,7")
            with self.assertRaises(SystemExit):
                pinned.cores(4)
        finally:
            del os.environ["BENCH_CORES"]


@unittest.skipIf(len(os.sched_getaffinity(0)) < 2, "needs two cores")
class RunTest(unittest.TestCase):
    def setUp(self):
        self.given = sorted(os.sched_getaffinity(0))
        os.environ["BENCH_CORES"] = pinned.format_cores(self.given[:1])

    def tearDown(self):
        del os.environ["BENCH_CORES"]

    def run_child(self, code):
        status, out, cores = pinned.run(1, [sys.executable, "-c", code])
        self.assertEqual(status, 0)
        return out, cores

    def test_a_pinned_command_reports_its_core(self):
        out, cores = self.run_child("import os; print(sorted(os.sched_getaffinity(0)))")
        self.assertEqual(json.loads(out), self.given[:1])
        self.assertEqual(cores, str(self.given[0]))

    def test_a_thread_that_moves_elsewhere_shows(self):
        # A library thread that widens its own affinity after the command started.
        code = ("import os, threading, time\n"
                "def away():\n"
                "    os.sched_setaffinity(0, {%d})\n"
                "    time.sleep(0.5)\n"
                "t = threading.Thread(target=away); t.start(); t.join()\n" % self.given[-1])
        _, cores = self.run_child(code)
        self.assertEqual(cores, pinned.format_cores([self.given[0], self.given[-1]]))

    def test_a_process_it_starts_is_counted(self):
        # A child process that moves itself elsewhere.
        code = ("import subprocess, sys\n"
                "subprocess.run([sys.executable, '-c', 'import os, time; "
                "os.sched_setaffinity(0, {%d}); time.sleep(0.5)'], check=True)\n" % self.given[-1])
        _, cores = self.run_child(code)
        self.assertEqual(cores, pinned.format_cores([self.given[0], self.given[-1]]))


class RatiosTest(unittest.TestCase):
    def ratios(self, ours_cores, theirs_cores):
        def record(impl, cores, ns):
            r = {"name": "matvec/%s/1024x1024/t1" % impl, "real_time": ns, "time_unit": "ns",
                 "label": impl + " kernels"}
            if cores is not None:
                r["cores"] = cores
            return r
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump({"benchmarks": [record("ours", ours_cores, 100),
                                      record("openblas", theirs_cores, 200)]}, f)
        try:
            return subprocess.run([sys.executable, os.path.join(HERE, "ratios.py"), f.name],
                                  capture_output=True, text=True)
        finally:
            os.remove(f.name)

    def test_same_cores_print_the_ratio_with_both_sides(self):
        done = self.ratios("6", "6")
        self.assertEqual(done.returncode, 0)
        self.assertIn("ratio ours/openblas 0.50", done.stdout)
        self.assertIn("[ours: ours kernels, cores 6 | openblas: openblas kernels, cores 6]",
                      done.stdout)

    def test_other_or_unknown_cores_print_no_ratio(self):
        for ours, theirs in [("6", "6,7"), ("6", "7"), (None, None), ("", "")]:
            done = self.ratios(ours, theirs)
            self.assertEqual(done.returncode, 1, (ours, theirs))
            self.assertNotIn("ratio", done.stdout)
            self.assertIn("no ratio: matvec 1024x1024/t1", done.stderr)


if __name__ == "__main__":
    unittest.main()
