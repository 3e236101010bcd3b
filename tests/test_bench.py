#!/usr/bin/env python3
"""Tests of the benchmark's own arithmetic (bench/): the interval for a
median, the verdict on a change, the whole procedure of a comparison with
its runs added, the order of the programs in a run, the guards that saved
invocations give, and a saved invocation read back.  They time no
program."""

import importlib.machinery
import importlib.util
import json
import math
import os
import random
import subprocess
import sys
import tempfile
import unittest
from fractions import Fraction

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "bench"))

import host      # noqa: E402
import report    # noqa: E402
import stats     # noqa: E402
import targets   # noqa: E402
import timing    # noqa: E402


def ratios(rng, n, centre, deviation):
    return [centre * math.exp(rng.gauss(0, deviation)) for _ in range(n)]


def exact_rank(n, at):
    """The greatest r at which fewer than r of n fair coins come up heads
    with a chance of at most (1 - at) / 2, in whole fractions."""
    tail, below, r = (1 - Fraction(at)) / 2, Fraction(0), 0
    while r < n and below + Fraction(math.comb(n, r), 2 ** n) <= tail:
        below += Fraction(math.comb(n, r), 2 ** n)
        r += 1
    return r


class Interval(unittest.TestCase):
    def test_order_statistics(self):
        # The interval is the r-th least to the r-th greatest value for
        # the greatest r that keeps the level: one order statistic
        # narrower or wider fails here, at every level a comparison uses.
        for cases in (1, 4, 12, 27, 60):
            at = stats.level(cases)
            for n in (stats.least_runs(at), 12, 13, 18, 36, 97, 192, 384):
                r = exact_rank(n, at)
                with self.subTest(cases=cases, runs=n):
                    values = random.Random(n).sample(range(1000), n)
                    expected = (sorted(values)[r - 1], sorted(values)[n - r]) if r else None
                    self.assertEqual(stats.interval(values, at), expected)
        self.assertEqual(stats.least_runs(stats.level(12)), 12)

    def test_coverage(self):
        # Drawn from a skewed distribution, whose median is ln 2, the
        # interval holds the median as often as it claims, within three
        # standard errors of the simulation.
        rng, trials, at = random.Random(7), 20000, 0.98
        error = math.sqrt(at * (1 - at) / trials)
        for n in (7, 12, 18, 36, 60, 96):
            held = 0
            for _ in range(trials):
                lo, hi = stats.interval([rng.expovariate(1) for _ in range(n)], at)
                held += lo <= math.log(2) <= hi
            with self.subTest(runs=n):
                self.assertGreaterEqual(held / trials, at - 3 * error)

    def test_too_few_runs(self):
        self.assertIsNone(stats.interval([1.0] * 6, 0.98))
        self.assertEqual(stats.interval([3, 1, 2, 5, 4, 7, 6], 0.98), (1, 7))
        at = stats.level(12)
        self.assertIsNone(stats.interval([1.0] * (stats.least_runs(at) - 1), at))


class Verdict(unittest.TestCase):
    def test_paired_samples(self):
        # (new / old's centre, its deviation, verdict)
        cases = [(1.05, 0.01, "slower"),
                 (0.95, 0.01, "faster"),
                 (1.0, 0.005, "same"),
                 (1.01, 0.002, "same"),    # real, but under the threshold
                 (1.0, 0.2, "inconclusive"),
                 (1.03, 0.05, "inconclusive")]
        at = stats.level(12)
        for centre, deviation, word in cases:
            new = ratios(random.Random(3), 36, centre, deviation)
            self.assertEqual(stats.verdict(new, at), word, (centre, deviation))

    def test_threshold(self):
        new, at = ratios(random.Random(4), 36, 1.04, 0.005), stats.level(12)
        self.assertEqual(stats.verdict(new, at, threshold=0.02), "slower")
        self.assertEqual(stats.verdict(new, at, threshold=0.05), "same")

    def test_too_few_runs(self):
        self.assertEqual(stats.verdict([1.5] * 6, stats.level(12)), "inconclusive")

    def test_unstable_or_inconclusive(self):
        # What the last look leaves: inconclusive where the control's
        # interval lies within the threshold, so that the host resolves it,
        # and the change's straddles the threshold's edge; unstable where
        # the control's is wider.  A case that is same ends so, whatever
        # the control.  Each block repeats its ratios, new / old at 1.0185
        # four times in seven and at 1.0205 three.
        def cycle(change, control):
            return lambda i, k: [(change[j % len(change)], control[j % len(control)])
                                 for j in range(i, i + k)]
        edge, wide, at = (1.0185,) * 4 + (1.0205,) * 3, (0.97, 1.03), stats.level(12)
        word, new, _ = stats.compared(cycle(edge, (1.0,)), at)
        self.assertEqual((word, len(new)), ("inconclusive", stats.MAX_RUNS))
        self.assertEqual(stats.interval(new, at), (1.0185, 1.0205))
        self.assertEqual(stats.compared(cycle(edge, wide), at)[0], "unstable")
        self.assertEqual(stats.compared(cycle((1.0,), wide), at)[0], "same")
        self.assertEqual(stats.compared(stats.noisy_times(random.Random(9), 0.3), at)[0],
                         "unstable")


class Procedure(unittest.TestCase):
    def test_false_verdicts(self):
        # One source against itself: a comparison of 12 cases marks any
        # case slower, or any slower or faster, no more often than
        # bench/README.md states, past the widest deviation that the hosts
        # show (5.4%), and at a narrow one.
        for deviation, comparisons in ((0.06, 2000), (0.02, 500)):
            slower, changed = stats.comparison_error(deviation, comparisons, seed=11)
            with self.subTest(deviation=deviation):
                self.assertLessEqual(slower, stats.FALSE_SLOWER)
                self.assertLessEqual(changed, stats.FALSE_CHANGE)

    def test_coverage_once_stopped(self):
        # Where the looks stop depends on what they saw; the interval that
        # the last look prints still holds the true change as often as
        # stated.
        self.assertGreaterEqual(stats.coverage(0.02, 1.02, 2000, seed=12), stats.COVERAGE)

    def test_runs_added(self):
        # A quiet case ends at its first look; a noisy one takes more runs,
        # up to the budget; fixed runs are one look.
        rng, at = random.Random(5), stats.level(12)
        taken = {}
        for deviation in (0.002, 0.03, 0.3):
            word, new, same = stats.compared(stats.noisy_times(rng, deviation), at)
            self.assertEqual(len(new), len(same))
            self.assertIn(len(new), stats.LOOKS)
            taken[deviation] = (word, len(new))
        self.assertEqual(taken[0.002], ("same", stats.FIRST))
        self.assertGreater(taken[0.03][1], stats.FIRST)
        self.assertEqual(taken[0.3], ("unstable", stats.MAX_RUNS))
        self.assertEqual(stats.looks_up_to(40), (12, 18, 24, 36, 40))
        word, new, _ = stats.compared(stats.noisy_times(rng, 0.002, shift=1.1), at, looks=(20,))
        self.assertEqual((word, len(new)), ("slower", 20))

    def test_one_look_is_not_a_verdict(self):
        # The first look shows new 3% slower; the next block takes it
        # back, so the case is not slower, whatever comes after.
        def block(i, k):
            return [(1.03 if i < 12 else 0.97 if i < 18 else 1.0, 1.0) for _ in range(k)]
        at = stats.level(12)
        self.assertEqual(stats.verdict([1.03] * 12, at), "slower")
        word, new, _ = stats.compared(block, at)
        self.assertNotEqual(word, "slower")
        self.assertGreater(len(new), stats.FIRST)

    def test_a_real_change(self):
        # 4% slower with the noise of a busy host is slower in nearly every
        # case.
        rng, at = random.Random(6), stats.level(12)
        words = [stats.compared(stats.noisy_times(rng, 0.02, shift=1.04), at)[0]
                 for _ in range(100)]
        self.assertGreaterEqual(words.count("slower"), 95)
        self.assertNotIn("faster", words)


class Order(unittest.TestCase):
    def test_places_balance(self):
        # Over two rounds each program takes each place twice and comes
        # before each other one as often as after it.
        for items in (["new", "old", "again"], list("abcdef")):
            k = len(items)
            orders = [timing.in_turn(items, i) for i in range(2 * k)]
            for item in items:
                self.assertEqual(sorted(o.index(item) for o in orders),
                                 sorted(list(range(k)) * 2))
                for other in items:
                    if other != item:
                        before = sum(o.index(item) < o.index(other) for o in orders)
                        self.assertEqual(before, k)


def invocation(figures, quiet=True, default=True, build_type="Release", boot="aaaaaaaa"):
    """A saved invocation of one row, r, in the current format."""
    busy = 0.01 if quiet else 0.5
    return {"format": report.FORMAT,
            "head": {"host": "vm, boot " + boot, "build type": build_type,
                     "others' CPU s a second": busy, "steal s a second": 0.0},
            "tail": {"others' CPU s a second at the end": 0.0,
                     "steal s a second at the end": 0.0},
            "default": default,
            "rows": [{"label": "r", "figures": figures}]}


def fig(cpus, median, again=None):
    f = {"shape": "%d CPUs" % cpus, "cpus": cpus, "median": median}
    if again is not None:
        f["again"] = {"median": again}
    return f


class Guards(unittest.TestCase):
    def saved(self, invocations):
        with tempfile.TemporaryDirectory() as folder:
            for i, invocation in enumerate(invocations):
                with open(os.path.join(folder, "%d.json" % i), "w") as f:
                    json.dump(invocation, f)
            return targets.read_saved(folder)

    def test_from_fixture_files(self):
        counted = invocation([fig(1, 1.161), fig(2, 1.5, again=1.1), fig(15, 1.2)])
        other = invocation([fig(3, 1.0)], boot="bbbbbbbb")
        left_out = [invocation([fig(1, 3.0)], quiet=False),
                    invocation([fig(1, 3.0)], default=False),
                    invocation([fig(1, 3.0)], build_type="RelWithDebInfo"),
                    {**invocation([fig(1, 3.0)]), "format": targets.COUNTED - 1},
                    {**invocation([fig(1, 3.0)]), "tail": {
                        "others' CPU s a second at the end": 0.2,
                        "steal s a second at the end": 0.0}}]
        older = {**invocation([fig(1, 3.0)]), "head": {"host": "vm, boot cccccccc",
                                                      "build type": "Release",
                                                      "others running": 0},
                 "tail": {"others running at the end": 0}}
        del older["format"]
        saved, files = self.saved([counted, other] + left_out + [older])
        self.assertEqual((len(saved), files), (2, 8))
        self.assertEqual(targets.hosts(saved), ["vm, boot aaaaaaaa", "vm, boot bbbbbbbb"])
        # 1.2 * 1.25 is 1.5; 1.161 * 1.25 is 1.45125, rounded up; the 2-CPU
        # figure counts as measured again.
        self.assertEqual(targets.Guard().bounds("r", saved), {"all": 1.5})
        split = targets.Guard(split=True).bounds("r", saved)
        self.assertEqual(split, {"1 CPU": 1.46, "2 CPUs": 1.38, "more CPUs": 1.5})
        self.assertEqual([targets.bound_for(split, n) for n in (1, 2, 3, 15)],
                         [1.46, 1.38, 1.5, 1.5])
        self.assertEqual(targets.Guard().bounds("another row", saved), {})

    def test_quiet(self):
        self.assertTrue(host.is_quiet({"others' CPU s a second": 0.1, "steal s a second": 0}))
        for busy, steal in ((0.11, 0), (0, 0.2), (None, 0)):
            self.assertFalse(host.is_quiet({"others' CPU s a second": busy,
                                            "steal s a second": steal}))


class Saved(unittest.TestCase):
    def test_read_back(self):
        kept = invocation([fig(1, 1.25, again=1.0)])
        kept["rows"].append({"label": "s", "target": None, "figures": [fig(2, 0.5)]})
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "one.json")
            report.save(path, kept)
            with open(path) as f:
                self.assertEqual(json.load(f), kept)
            with open(path) as f:
                lines = [line.rstrip(",") for line in f.read().splitlines()]
            for row in kept["rows"]:   # a line to each row
                self.assertIn(json.dumps(row), lines)
            saved, _ = targets.read_saved(folder)
        self.assertEqual(targets.highest(saved, "r"), {"all": (1.0, "one.json", "1 CPUs")})

    def test_paths(self):
        self.assertEqual(host.shown_path(os.path.join(host.REPO, "build")), "build")
        outside = host.shown_path("/tmp/old/build")
        self.assertEqual(os.path.normpath(os.path.join(host.REPO, outside)), "/tmp/old/build")
        self.assertFalse(os.path.isabs(outside))


def command():
    """bench/run, loaded as a module."""
    path = os.path.join(host.REPO, "bench", "run")
    loader = importlib.machinery.SourceFileLoader("bench_run", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("bench_run", loader))
    loader.exec_module(module)
    return module


class Command(unittest.TestCase):
    def test_refused(self):
        # Options that cannot give what they ask for exit with a status
        # that no verdict gives, and say why.  How many runs an interval
        # needs depends on the cases, and so on the CPUs allowed.
        run = command()
        shapes = len(run.shapes_of(None))
        need = {large: stats.least_runs(stats.level(shapes * len(
            run.workloads.compared_workloads(1000, large)[0]))) for large in (False, True)}
        with tempfile.TemporaryDirectory() as old:
            open(os.path.join(old, "CMakeCache.txt"), "w").close()
            for argv, why in ((["--max-runs", "5", "--against", old], "first looked at"),
                              (["--runs", "3", "--against", old], "needs %d runs" % need[False]),
                              (["--runs", str(need[True] - 1), "--large", "--against", old],
                               "needs %d runs" % need[True]),
                              (["--against", "/nonexistent", "--check"], "not a configured"),
                              (["--runs", "0"], "1 or more"), (["--no-such"], "unrecognized")):
                done = subprocess.run([sys.executable, os.path.join(host.REPO, "bench", "run")]
                                      + argv, capture_output=True, text=True, timeout=60)
                with self.subTest(argv=argv):
                    self.assertEqual(done.returncode, run.WRONG)
                    self.assertIn(why, done.stderr)
                    self.assertEqual(done.stdout, "")

    def test_paths_saved_relative(self):
        # However a path is written, the saved options give it relative to
        # the repository.
        run = command()
        with tempfile.TemporaryDirectory() as old:
            open(os.path.join(old, "CMakeCache.txt"), "w").close()
            for argv in (["--against=" + old, "--save=/tmp/x.json"],
                         ["--again", old, "--sav", "/tmp/x.json", "--cpus", "0,1,2"]):
                with self.subTest(argv=argv):
                    shown = run.shown_options(run.options(argv)).split()
                    self.assertFalse([w for w in shown if w.startswith("/")], shown)
                    at = shown.index("--against") + 1
                    self.assertEqual(os.path.normpath(os.path.join(host.REPO, shown[at])), old)


if __name__ == "__main__":
    unittest.main()
