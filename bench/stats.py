"""The statistics of the benchmark: a figure from its runs, an interval
for a median, and the verdict on a change, new build over old.

A comparison has cases, an input fed one way on one shape, and times, in
each run of a case, new, old and old once more (the control), in an order
that turns from run to run (timing.in_turn).  So each run gives two
ratios: new / old, the change, and control / old, whose true median is 1.
A case is looked at after each count of runs in LOOKS until it has a
verdict or MAX_RUNS runs are spent.  Each count is a whole number of
rounds of six runs, which put each build in each place twice, and the
counts grow by half, so that a case of wide noise gets the runs that it
needs in a few looks."""

import functools
import math
import random
import statistics

LOOKS = (12, 18, 24, 36, 48, 72, 96, 144, 192, 288, 384)
FIRST, MAX_RUNS = LOOKS[0], LOOKS[-1]
THRESHOLD = 0.02   # the least change that counts, as a fraction
# At any one look, the chance that the interval of some case of a
# comparison lies wholly above 1 where nothing changed, at most: each of
# its cases has an interval at level(cases) (Bonferroni).
FAMILY = 0.005
# Where nothing changed, the chance that a comparison of 12 cases marks
# any case slower, and any slower or faster, at most, for a deviation of a
# build's time run to run up to 6%; and the least share of cases whose
# printed interval holds the true median once the looks stop (d = 2%, a
# change of 2%).  In simulation: comparison_error and coverage, which the
# tests hold to these; bench/README.md gives the figures measured.
FALSE_SLOWER, FALSE_CHANGE = 0.01, 0.02
COVERAGE = 0.995
VERDICTS = ("slower", "faster", "same", "inconclusive", "unstable")


def level(cases):
    """The level of each interval of a comparison of so many cases."""
    return 1 - 2 * FAMILY / cases


def least_runs(at):
    """The fewest runs that give an interval at level at."""
    n = 1
    while 0.5 ** n > (1 - at) / 2:
        n += 1
    return n


def spread(values):
    """The median, quartiles and extremes of values, and values."""
    q1, _, q3 = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
    return {"median": statistics.median(values), "min": min(values), "q1": q1,
            "q3": q3, "max": max(values), "runs": values}


@functools.lru_cache(maxsize=None)
def rank(n, at):
    """For interval: the greatest r at which the median of what n values
    are drawn from lies below the r-th least with a chance of at most
    (1 - at) / 2, or 0.  That chance is that fewer than r of the values lie
    below it, and each does with a chance of one half."""
    r, below = 0, 0.0
    while r < n:
        below += math.comb(n, r) / 2 ** n   # the chance of exactly r below
        if below > (1 - at) / 2:
            break
        r += 1
    return r


def interval(values, at):
    """An interval for the median of what values are drawn from, from
    their order: the r-th least to the r-th greatest, r = rank(n, at).  It
    holds the median with a chance of at least at, whatever the values'
    distribution.  None where too few values give any r (least_runs)."""
    n, r = len(values), rank(len(values), at)
    if r == 0:
        return None
    values = sorted(values)
    return values[r - 1], values[n - r]


def within(bounds, threshold):
    """Whether an interval lies within 1 - threshold to 1 + threshold."""
    lo, hi = bounds or (-math.inf, math.inf)
    return 1 - threshold <= lo and hi <= 1 + threshold


def verdict(new, at, threshold=THRESHOLD):
    """The verdict of one look on the ratios new / old, run by run: slower
    or faster where the interval lies wholly past 1 and the median past
    the threshold, same where it lies within the threshold."""
    bounds = interval(new, at)
    lo, hi = bounds or (-math.inf, math.inf)
    change = statistics.median(new)
    if within(bounds, threshold):
        return "same"
    if lo > 1 and change > 1 + threshold:
        return "slower"
    if hi < 1 and change < 1 - threshold:
        return "faster"
    return "inconclusive"


def looks_up_to(most):
    """The counts of runs at which a case is looked at, for a budget of
    most runs."""
    return tuple(n for n in LOOKS if n < most) + (most,)


def compared(block, at, threshold=THRESHOLD, looks=LOOKS):
    """Adds runs to a case until it has a verdict, looking at it after each
    count of runs in looks: block(i, k) gives the ratios (new / old,
    control / old) of k runs, the first of them run i.  same ends the case
    at once; slower and faster once two looks in a row give it, since a
    burst of the host can give it once, or at the only look.  What the
    last look leaves is unstable where the control's interval does not lie
    within the threshold (the host cannot resolve it), else inconclusive.
    Returns the verdict, new / old and control / old."""
    new, same, last = [], [], None
    for count in looks:
        for a, b in block(len(new), count - len(new)):
            new.append(a)
            same.append(b)
        word = verdict(new, at, threshold)
        if word == "same" or (word != "inconclusive" and (word == last or len(looks) == 1)):
            return word, new, same
        last = word
    return ("inconclusive" if within(interval(same, at), threshold) else "unstable"), new, same


def noisy_times(rng, deviation, shift=1.0):
    """block() for compared on simulated builds: each time is e ** x, x
    normal with the deviation given, five times as wide in one run of ten
    (a burst of the host); new's time is shift times that."""
    def time():
        wide = 5 if rng.random() < 0.1 else 1
        return math.exp(rng.gauss(0, deviation * wide))

    def block(_, k):
        runs = [(shift * time(), time(), time()) for _ in range(k)]
        return [(new / old, control / old) for new, old, control in runs]
    return block


def comparison_error(deviation, comparisons, cases=12, seed=1):
    """The shares of comparisons of cases cases of one source, each time
    of deviation deviation, that mark any case slower, and any slower or
    faster."""
    rng, at = random.Random(seed), level(cases)
    slower = changed = 0
    for _ in range(comparisons):
        words = {compared(noisy_times(rng, deviation), at)[0] for _ in range(cases)}
        slower += "slower" in words
        changed += bool(words & {"slower", "faster"})
    return slower / comparisons, changed / comparisons


def coverage(deviation, shift, rows, cases=12, seed=1):
    """The share of cases, new shift times as slow as old, whose interval
    holds shift once compared stops."""
    rng, at, held = random.Random(seed), level(cases), 0
    for _ in range(rows):
        _, new, _ = compared(noisy_times(rng, deviation, shift), at)
        lo, hi = interval(new, at) or (-math.inf, math.inf)
        held += lo <= shift <= hi
    return held / rows
