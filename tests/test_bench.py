#!/usr/bin/env python3
"""Tests of the benchmark's own arithmetic (bench/): the interval for a
median, the verdict on a change, the whole procedure of a comparison with
its runs added, the order of the programs in a run, the guards that saved
invocations give, and a saved invocation read back.  They time no
program."""

import json
import math
import os
import random
import sys
import tempfile
import unittest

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


class Interval(unittest.TestCase):
    def test_coverage(self):
        # Drawn from a skewed distribution, whose median is ln 2, at run
        # counts that a comparison looks at, the interval holds the median
        # as often as it claims, within three standard errors of the
        # simulation.  One order statistic short, it would hold it at most
        # 97.3% of the time at these counts.
        rng, trials = random.Random(7), 20000
        error = math.sqrt(stats.LEVEL * (1 - stats.LEVEL) / trials)
        for n in (7, 12, 18, 36, 60, 96):
            held = 0
            for _ in range(trials):
                lo, hi = stats.interval([rng.expovariate(1) for _ in range(n)])
                held += lo <= math.log(2) <= hi
            with self.subTest(runs=n):
                self.assertGreaterEqual(held / trials, stats.LEVEL - 3 * error)

    def test_too_few_runs(self):
        self.assertIsNone(stats.interval([1.0] * 6))
        self.assertEqual(stats.interval([3, 1, 2, 5, 4, 7, 6]), (1, 7))


class Verdict(unittest.TestCase):
    def test_paired_samples(self):
        # (new / old's centre, its deviation, again / old's centre, verdict)
        cases = [(1.05, 0.01, 1.0, "slower"),
                 (0.95, 0.01, 1.0, "faster"),
                 (1.0, 0.005, 1.0, "same"),
                 (1.01, 0.002, 1.0, "same"),    # real, but under the threshold
                 (1.0, 0.2, 1.0, "inconclusive"),
                 (1.03, 0.05, 1.0, "inconclusive"),
                 (1.0, 0.005, 1.05, "unstable"),   # the control drifts
                 (1.05, 0.01, 0.95, "unstable")]
        for centre, deviation, control, word in cases:
            rng = random.Random(3)
            new, same = ratios(rng, 36, centre, deviation), ratios(rng, 36, control, 0.005)
            self.assertEqual(stats.verdict(new, same), word, (centre, deviation, control))

    def test_threshold(self):
        rng = random.Random(4)
        new, same = ratios(rng, 36, 1.04, 0.005), ratios(rng, 36, 1.0, 0.005)
        self.assertEqual(stats.verdict(new, same, threshold=0.02), "slower")
        self.assertEqual(stats.verdict(new, same, threshold=0.05), "same")

    def test_too_few_runs(self):
        self.assertEqual(stats.verdict([1.5] * 6, [1.0] * 6), "inconclusive")


class Procedure(unittest.TestCase):
    def test_same_source(self):
        # The share of rows of one source against itself that are marked
        # slower or faster is no more than bench/README.md states.
        for deviation, stated in stats.SAME_SOURCE_MARKS.items():
            marked, _ = stats.same_source(deviation, 1000, seed=11)
            self.assertLessEqual(marked, stated, "deviation %g" % deviation)

    def test_runs_added(self):
        # A quiet row ends at its first look; a noisy one takes more runs,
        # up to the budget; fixed runs are one look.
        rng = random.Random(5)
        taken = {}
        for deviation in (0.002, 0.03, 0.3):
            word, new, same = stats.compared(stats.noisy_times(rng, deviation))
            self.assertEqual(len(new), len(same))
            self.assertIn(len(new), stats.LOOKS)
            taken[deviation] = (word, len(new))
        self.assertEqual(taken[0.002], ("same", stats.FIRST))
        self.assertGreater(taken[0.03][1], stats.FIRST)
        self.assertEqual(taken[0.3], ("inconclusive", stats.MAX_RUNS))
        self.assertEqual(stats.looks_up_to(40), (12, 18, 24, 36, 40))
        word, new, _ = stats.compared(stats.noisy_times(rng, 0.002, shift=1.1), looks=(20,))
        self.assertEqual((word, len(new)), ("slower", 20))

    def test_one_look_is_not_a_verdict(self):
        # The first look shows new 3% slower; the next block takes it
        # back, so the row is not slower, whatever comes after.
        def block(i, k):
            return [(1.03 if i < 12 else 0.97 if i < 18 else 1.0, 1.0) for _ in range(k)]
        self.assertEqual(stats.verdict([1.03] * 12, [1.0] * 12), "slower")
        word, new, _ = stats.compared(block)
        self.assertNotEqual(word, "slower")
        self.assertGreater(len(new), stats.FIRST)

    def test_a_real_change(self):
        # 4% slower with the noise of a busy host is slower in nearly every
        # row.
        rng = random.Random(6)
        words = [stats.compared(stats.noisy_times(rng, 0.02, shift=1.04))[0] for _ in range(100)]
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
        older = {"head": {"host": "vm, boot bbbbbbbb", "build type": "Release",
                          "others running": 0},
                 "tail": {"others running at the end": 0}, "default": True,
                 "rows": [{"label": "r", "figures": [fig(3, 1.0)]}]}
        left_out = [invocation([fig(1, 3.0)], quiet=False),
                    invocation([fig(1, 3.0)], default=False),
                    invocation([fig(1, 3.0)], build_type="RelWithDebInfo"),
                    {**older, "head": {**older["head"], "others running": 1}},
                    {**older, "tail": {"others running at the end": 2}}]
        saved, files = self.saved([counted, older] + left_out)
        self.assertEqual((len(saved), files), (2, 7))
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


if __name__ == "__main__":
    unittest.main()
