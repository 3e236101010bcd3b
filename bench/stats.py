"""The statistics of the benchmark: a figure from its runs, an interval
for a median, and the verdict on a change, new build over old.

A comparison times, in each run, new, old and old once more (again), in
an order that turns from run to run (timing.in_turn).  For each row it
has two ratios a run: new / old, the change, and again / old, the A/A
control, whose true median is 1.  The row is looked at after each count
of runs in LOOKS, until it has a verdict or MAX_RUNS runs are spent.
Each count is a whole number of rounds of six runs, which put each build
in each place twice, and the counts grow by half, so that a row of wide
noise gets the runs that it needs in a few looks."""

import math
import random
import statistics

LOOKS = (12, 18, 24, 36, 48, 72, 96, 144, 192)
FIRST, MAX_RUNS = LOOKS[0], LOOKS[-1]
THRESHOLD = 0.02   # the least change that counts, as a fraction
# The chance that an interval holds the median: more than 95%, since a
# row is looked at up to 9 times, and each look is a chance to be wrong.
LEVEL = 0.98
# The share of rows of the same source that the whole procedure marks
# slower or faster, at most, in simulation (same_source): for each
# deviation of a build's time run to run.  bench/README.md gives it.
SAME_SOURCE_MARKS = {0.01: 0.001, 0.02: 0.005, 0.03: 0.01, 0.04: 0.02}
VERDICTS = ("slower", "faster", "same", "inconclusive", "unstable")


def spread(values):
    """The median, quartiles and extremes of values, and values."""
    q1, _, q3 = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
    return {"median": statistics.median(values), "min": min(values), "q1": q1,
            "q3": q3, "max": max(values), "runs": values}


def interval(values, level=LEVEL):
    """An interval for the median of what values are drawn from, from
    their order: the r-th least to the r-th greatest, for the greatest r
    at which the median lies below the r-th least with a chance of at most
    (1 - level) / 2.  That chance is that fewer than r of the values lie
    below it, and each does with a chance of one half.  So the interval
    holds the median with a chance of at least level, whatever the values'
    distribution.  None where too few values give any r (under 7 at
    98%)."""
    n, tail = len(values), (1 - level) / 2
    r, below = 0, 0.0
    while r < n:
        below += math.comb(n, r) / 2 ** n   # the chance of exactly r below
        if below > tail:
            break
        r += 1
    if r == 0:
        return None
    values = sorted(values)
    return values[r - 1], values[n - r]


def verdict(new, same, threshold=THRESHOLD):
    """The verdict on the ratios new / old and again / old, run by run."""
    lo, hi = interval(new) or (-math.inf, math.inf)
    same_lo, same_hi = interval(same) or (-math.inf, math.inf)
    if same_lo > 1 + threshold or same_hi < 1 - threshold:
        return "unstable"
    change = statistics.median(new)
    if lo > 1 and change > 1 + threshold:
        return "slower"
    if hi < 1 and change < 1 - threshold:
        return "faster"
    if 1 - threshold <= lo and hi <= 1 + threshold:
        return "same"
    return "inconclusive"


def looks_up_to(most):
    """The counts of runs at which a row is looked at, for a budget of
    most runs."""
    return tuple(n for n in LOOKS if n < most) + (most,)


def compared(block, threshold=THRESHOLD, looks=LOOKS):
    """Adds runs to a row until it has a verdict, looking at it after each
    count of runs in looks: block(i, k) gives the ratios (new / old, again
    / old) of k runs, the first of them run i.  same ends the row at once;
    slower, faster and unstable once two looks in a row give it, since a
    burst of the host can give it once, or at the only look.  What the
    last look leaves is inconclusive.  Returns the verdict, new / old and
    again / old."""
    new, same, last = [], [], None
    for count in looks:
        for a, b in block(len(new), count - len(new)):
            new.append(a)
            same.append(b)
        word = verdict(new, same, threshold)
        if word == "same" or (word != "inconclusive" and (word == last or len(looks) == 1)):
            return word, new, same
        last = word
    return "inconclusive", new, same


def noisy_times(rng, deviation, shift=1.0):
    """block() for compared on simulated builds: each time is e ** x, x
    normal with the deviation given, five times as wide in one run of ten
    (a burst of the host); new's time is shift times that."""
    def time():
        wide = 5 if rng.random() < 0.1 else 1
        return math.exp(rng.gauss(0, deviation * wide))

    def block(_, k):
        runs = [(shift * time(), time(), time()) for _ in range(k)]
        return [(new / old, again / old) for new, old, again in runs]
    return block


def same_source(deviation, rows, seed=1):
    """The share of rows that compared marks slower or faster, and the
    mean runs that it takes, where both builds are the same source."""
    rng, marked, runs = random.Random(seed), 0, 0
    for _ in range(rows):
        word, new, _ = compared(noisy_times(rng, deviation))
        marked += word in ("slower", "faster")
        runs += len(new)
    return marked / rows, runs / rows
