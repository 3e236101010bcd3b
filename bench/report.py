"""Printing and saving: the head and the tail of an invocation, its table
of figures, the rows of a comparison, and the JSON file of --save."""

import json
import statistics
import sys

import host
import stats
from targets import target_text
from timing import status

# Files of format 2 timed each program after a fork of the whole
# benchmark, those of no format also counted the threads of other
# programs running on the measured CPUs: the guards count neither.
FORMAT = 3


def print_fields(fields):
    for key, value in fields.items():
        print("%s: %s" % (key, "unknown" if value is None else value))
    if not host.is_quiet(fields):
        print("warning: the host is not quiet: other programs or the hypervisor took "
              "over %g s a second of the measured CPUs, so a figure may miss for the "
              "host's sake" % host.QUIET)
    sys.stdout.flush()


def figure(row, values, worst):
    """The figure that a row shows for its runs' values: the median, or
    with worst a ratio's worst run, the lowest where the row wants at
    least its target."""
    if worst and row.ratio:
        least = row.target is not None and row.target.least
        return min(values) if least else max(values)
    return statistics.median(values)


def figures_text(row, first, again, worst):
    """A row's figure as shown, and after a slash the one measured again."""
    return "/".join(row.form % figure(row, values, worst)
                    for values in (first, again) if values is not None)


class Table:
    """The table of an invocation: a column a shape, and a row's label
    last, each figure marked where it missed its target."""

    MARK = " missed"

    def __init__(self, shapes, worst, spread):
        self.shapes, self.worst, self.spread = shapes, worst, spread
        self.width = max(27 if spread else 11, *(len(name) for name, _ in shapes))

    def intro(self, runs):
        status("")
        print("runs: %d, the programs in turn, each first in turn, after an untimed one; "
              "figures are medians; "
              "a ratio is the %s of the run-by-run ratios%s; a figure that misses its "
              "row's target is measured again, shown after a slash, and is marked missed "
              "if it misses again" % (runs, "worst" if self.worst else "median",
                                      ", beside the least and the greatest" if self.spread
                                      else ""))
        print("".join("%*s%*s" % (self.width, name, len(self.MARK), "")
                      for name, _ in self.shapes) + "  row")

    def cell(self, row, first, again):
        text = figures_text(row, first, again, self.worst)
        if self.spread:
            last = first if again is None else again
            text += " %s-%s" % (row.form % min(last), row.form % max(last))
        return text

    def print_row(self, row, bounds, measured):
        """measured: for each shape, (first runs, runs again or None,
        whether it missed)."""
        status("")
        print("".join("%*s%-*s" % (self.width, self.cell(row, first, again), len(self.MARK),
                                    self.MARK if missed else "")
                      for first, again, missed in measured)
              + "  " + row.label + target_text(row.target, bounds))
        sys.stdout.flush()


def saved_row(row, bounds, shapes, measured):
    """A row as --save keeps it: each shape's runs, and those measured
    again where it missed once."""
    figures = []
    for (name, cpus), (first, again, _) in zip(shapes, measured):
        f = {"shape": name, "cpus": len(cpus), **stats.spread(first)}
        if again is not None:
            f["again"] = stats.spread(again)
        figures.append(f)
    return {"label": row.label,
            "target": row.target and {**row.target.as_saved(), "bounds": bounds},
            "figures": figures}


def print_misses(tally):
    status("")
    for label, misses in tally["missed"].items():
        print("missed: %s: %s" % (label, ", ".join(misses)))
    print("targets: %d figures checked, %d met, %d missed; %d measured again"
          % (tally["checked"], tally["checked"] - tally["misses"], tally["misses"],
             tally["again"]))


AGAINST = "%-12s%-24s%-24s%5s  %-14s%s"


def print_differences(about):
    """A warning for each way in which the two builds differ besides
    their source."""
    for key in ("build type", "compiler", "C library linked"):
        if about[key] != about["other " + key]:
            print("warning: the builds differ in %s (%s against %s): a ratio may show that "
                  "too" % (key, about[key], about["other " + key]))


def against_intro(threshold, at):
    print("new / old: the build's ormek over the other's; old / old: the other's over "
          "itself, timed in the same runs (the control); each the median of its runs, "
          "with an interval that holds it with a chance of at least %.3f%% at each look; "
          "verdicts past a change of %g%%" % (at * 100, threshold * 100))
    print(AGAINST % ("shape", "new / old", "old / old", "runs", "verdict", "case"))


def ratio_text(values, at):
    lo, hi = stats.interval(values, at) or (float("nan"), float("nan"))
    return "%.3f [%.3f, %.3f]" % (statistics.median(values), lo, hi)


def print_compared(shape, what, word, new, same, at):
    status("")
    print(AGAINST % (shape, ratio_text(new, at), ratio_text(same, at), len(new), word, what))
    sys.stdout.flush()


def compared_case(what, shape, cpus, word, new, same, times, at):
    return {"case": what, "shape": shape, "cpus": len(cpus), "verdict": word,
            "runs": len(new), "level": at, "new / old": stats.spread(new),
            "new / old interval": stats.interval(new, at),
            "old / old": stats.spread(same), "old / old interval": stats.interval(same, at),
            "times": times}


def against_summary(other, words):
    counted = {w: words.count(w) for w in stats.VERDICTS}
    text = "against %s: %d cases, %d slower, %d faster, %d same, %d inconclusive" % (
        other, len(words), counted["slower"], counted["faster"], counted["same"],
        counted["inconclusive"])
    if counted["unstable"]:
        text += ", %d unstable" % counted["unstable"]
    print(text)
    print("where nothing changed, a comparison marks any case slower with a chance of at "
          "most %g%% where a build's time varies by up to 6%% (bench/README.md)"
          % (stats.FALSE_SLOWER * 100))


def save(path, invocation):
    """Writes invocation as JSON, a line to each row, so that a diff of two
    saved invocations reads row by row."""
    items = [json.dumps(key) + ": " + (
        "[\n" + ",\n".join(json.dumps(v) for v in value) + "\n]"
        if isinstance(value, list) else json.dumps(value)) for key, value in invocation.items()]
    with open(path, "w") as f:
        f.write("{\n" + ",\n".join(items) + "\n}\n")
