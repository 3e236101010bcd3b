"""Targets and saved invocations.

A row's target is a claim, a bound that follows from how ormek is made,
or a guard, a bound that follows from what the row has done: the highest
figure that the counted invocations saved in bench/results show for it,
times MARGIN.  An invocation counts where it had the default options, a
Release build and a quiet host at its start and at its end, and timed
each program as its own (format COUNTED or later)."""

import glob
import json
import math
import os

import host

RESULTS = os.path.join(host.REPO, "bench", "results")
MARGIN = 1.25
# Earlier formats timed each program after a fork of the whole benchmark,
# which added 1.5 to 2.4 ms to each of its times.
COUNTED = 3
PARTS = ("1 CPU", "2 CPUs", "more CPUs")


class Claim:
    """A figure of at most limit, or at least limit where least."""

    kind = "claim"

    def __init__(self, limit, least=False):
        self.limit, self.least = limit, least

    def bounds(self, label, saved):
        return {"all": self.limit}

    def as_saved(self):
        return {"kind": "claim", "limit": self.limit, "least": self.least}


class Guard:
    """A figure of at most the highest that the counted invocations show
    for the row, on any shape, times MARGIN, rounded up to a hundredth.
    Where split, shapes of 1 CPU, of 2 and of more have a bound each."""

    kind, least = "guard", False

    def __init__(self, split=False):
        self.split = split

    def bounds(self, label, saved):
        return {part: math.ceil(figure * MARGIN * 100 - 1e-6) / 100
                for part, (figure, _, _) in highest(saved, label, self.split).items()}

    def as_saved(self):
        return {"kind": "guard", "margin": MARGIN, "split": self.split}


def part_of(cpus, split):
    """Which of a split guard's bounds holds on a shape of cpus CPUs."""
    if not split:
        return "all"
    return PARTS[min(cpus, 3) - 1]


def bound_for(bounds, cpus):
    """The bound of a row on a shape of cpus CPUs, or None."""
    return bounds.get(part_of(cpus, "all" not in bounds))


def meets(target, bound, figure):
    return figure >= bound if target.least else figure <= bound


def counts(invocation):
    return (invocation.get("format", 0) >= COUNTED and invocation.get("default", False)
            and host.is_quiet(invocation["head"]) and host.is_quiet(invocation["tail"])
            and invocation["head"]["build type"] == "Release")


def read_saved(folder=RESULTS):
    """The counted invocations in folder, each a file's name and what it
    holds, and how many files there are."""
    saved, files = [], sorted(glob.glob(os.path.join(folder, "*.json")))
    for path in files:
        with open(path) as f:
            invocation = json.load(f)
        if counts(invocation):
            saved.append((os.path.basename(path), invocation))
    return saved, len(files)


def counted_figure(figure):
    """What a saved figure counts as: its second measurement where it
    missed once and was measured again, else its first."""
    return figure.get("again", figure)["median"]


def highest(saved, label, split=False):
    """The highest figure that the invocations saved show for label: for
    each part of the shapes, (figure, file, shape)."""
    top = {}
    for name, invocation in saved:
        for row in invocation["rows"]:
            if row["label"] != label:
                continue
            for f in row["figures"]:
                part, value = part_of(f["cpus"], split), counted_figure(f)
                if part not in top or value > top[part][0]:
                    top[part] = (value, name, f["shape"])
    return top


def target_text(target, bounds):
    """How a row shows its target beside its label."""
    if target is None:
        return ""
    if not bounds:
        return " (no target: no saved invocation has this row)"
    least = "at least " if target.least else ""
    if "all" in bounds:
        return " (target %s%g)" % (least, bounds["all"])
    return " (target %s)" % ", ".join("%s%g on %s" % (least, bounds[p], p)
                                     for p in PARTS if p in bounds)


def hosts(saved):
    return sorted({invocation["head"]["host"] for _, invocation in saved})


def target_lines(rows, saved):
    """For each row with a target, a line: the target, and for a guard
    the figure, the file and the shape that each bound comes from."""
    for row in rows:
        target = row.target
        if target is None:
            continue
        if target.kind == "claim":
            yield "%s: claim, %s%g" % (row.label, "at least " if target.least else "",
                                       target.limit)
            continue
        bounds = target.bounds(row.label, saved)
        yield "%s: guard, %s" % (row.label, "; ".join(
            "%s%g, from %.2f in %s on %s" % ("" if part == "all" else part + " ",
                                            bounds[part], f, name, shape)
            for part, (f, name, shape) in highest(saved, row.label, target.split).items())
            or "none: no saved invocation has this row")
