"""The rows of the benchmark, as one table of workloads that an
invocation's table and the comparison of two builds (--against) share.

A workload is a measurement and the rows it gives: measured on a shape,
it gives each row the values of its runs.  Its inputs are named here and
written once, where the invocation keeps them (Bench.path).  The programs
are ormek and the floor's modes (bench/floor.cpp):

    floor                 the same writes, one thread, no lock, no stack
    per-line floor        the floor, reading with getline
    one-thread machine    ormek's stack and passes on one thread
    atomic-lock machine   the same, its mutex paying as two threads must
"""

import os
from dataclasses import dataclass
from typing import Callable, Optional

import timing
from targets import Claim, Guard

LINE = b"instr 000000\n"   # 12 bytes of instruction, and a newline
LONG = b"add r1, r2, r3 ; instruction 0000000000\n"   # 40 bytes with its newline
END = b"END\n"
MIB = 1 << 20

GUARD = Guard()
SPLIT = Guard(split=True)
# ormek takes its lock half as often as the atomic-lock machine, which
# pays for its lock as ormek must.
ATOMIC = Claim(1)
# ormek reads and writes by the block: one that went back to a read and a
# flush for each line, as the per-line floor does, would be near 1.
PER_LINE = Claim(0.5)

PROGRAMS = {"ormek": ("ormek",), "floor": ("floor",),
            "one-thread machine": ("floor", "-s"), "atomic-lock machine": ("floor", "-a"),
            "per-line floor": ("floor", "-l"), "ormek on the first CPU": ("ormek",)}


@dataclass
class Input:
    """parts, each (bytes, count), end to end, times times over."""
    what: str
    parts: tuple
    times: int = 1

    def size(self):
        return self.times * sum(len(piece) * count for piece, count in self.parts)

    def write(self, f):
        """Writes the input to f a MiB or so at a time."""
        for _ in range(self.times):
            for piece, count in self.parts:
                chunk = max(1, MIB // len(piece))
                for done in range(0, count, chunk):
                    f.write(piece * min(chunk, count - done))


@dataclass
class Row:
    label: str
    form: str = "%.2f"
    target: object = None
    ratio: bool = True   # a ratio taken run by run: --worst shows its worst run


@dataclass
class Workload:
    rows: list
    measure: Callable   # (bench, cpus, doing): the values of each row's runs
    inputs: tuple = ()
    timer: Optional[Callable] = None   # how a throughput workload times ormek
    compared: Optional[str] = None     # "small" or "large": --against times it
    kind: str = ""                     # "file" or "pipes"


def inputs(n):
    """Every input, by name, for n lines of the throughput inputs."""
    b = max(1, n // 1000)
    made = {"lines": Input("%d lines" % n, ((LINE, n), (END, 1))),
            "batches": Input("%d batches of 1000" % b, ((LINE, 1000), (END, 1)), b),
            "long batches": Input("%d batches of 1000 40-byte lines" % b,
                                  ((LONG, 1000), (END, 1)), b),
            "stream": Input("%d batches of 1000" % (10 * b), ((LINE, 1000), (END, 1)), 10 * b),
            "long line": Input("one 64 MiB line", ((b"x", 64 * MIB), (b"\nEND\n", 1))),
            "over": Input("70 KB lines", ((b"x" * 69999 + b"\n", 1500), (END, 1))),
            "under": Input("60 KB lines", ((b"x" * 59999 + b"\n", 1750), (END, 1))),
            "exit": Input("EXIT only", ((b"EXIT\n", 1),)),
            "tenth": Input("%d lines each" % (n // 10), ((LINE, n // 10), (END, 1))),
            "queued": Input("%d lines, no END" % n, ((LINE, n),))}
    for m in (1, 2, 4, 16):
        made["%d MiB lines" % m] = Input("%d MiB lines" % m, (
            (b"x", m * MIB - 1), (b"\nEND\n", 1)), max(1, 100 // m))
    for m in (1, 5, 16, 64):
        made["%d MiB batches" % m] = Input("%d MiB batches" % m, (
            (b"y" * 99 + b"\n", m * MIB // 100), (END, 1)), max(3, 100 // m))
    for name in made:
        if "MiB " in name:
            made[name].what = "%d MB of %s" % (round(made[name].size() / 1e6), name)
    return made


def warm_up(bench, timer, names, path, cpus):
    """Runs each program of names once, untimed, as the runs will."""
    for program in names:
        timer(bench.argv(program), path, cpus)


def throughput(timer, name, names, ratios):
    """measure() of programs timed alone by timer on the input called
    name, in turn, each once untimed first: the times of each of names,
    and the ratios (a, b) of a's time over b's, run by run."""
    def measure(bench, cpus, doing):
        times = {name: [] for name in names}
        warm_up(bench, timer, names, bench.path(name), cpus)
        for i in range(bench.runs):
            timing.run_of(doing, i, bench.runs)
            for program in timing.in_turn(names, i):
                on = {min(cpus)} if program == "ormek on the first CPU" else cpus
                times[program].append(timer(bench.argv(program), bench.path(name), on))
        ratio = {(a, b): [x / y for x, y in zip(times[a], times[b])] for a, b in ratios}
        return [times[n] for n in names] + [ratio[r] for r in ratios]
    return measure


def timed(what, kind, timer, name, names, targets, shown=None, compared=None):
    """A throughput workload: ormek and the others of names, timed on the
    input called name, with a row for each time (unless shown leaves it
    out) and one for ormek's time over each other's, its target in
    targets."""
    others = [n for n in names if n != "ormek"]
    ratios = [("ormek", n) for n in others]
    rows = [Row("%s: %s s" % (what, n), "%.3f", ratio=False) for n in names]
    rows += [Row("%s: ormek / %s" % (what, n), target=targets[n]) for n in others]
    measure = throughput(timer, name, names, ratios)
    if shown is not None:
        rows, measure = rows[shown], kept(measure, shown)
    return Workload(rows, measure, (name,), timer, compared, kind)


def kept(measure, part):
    """measure(), keeping the rows of part, a slice."""
    return lambda bench, cpus, doing: measure(bench, cpus, doing)[part]


def repeated(once, runs):
    """measure() of once(bench, cpus) over runs runs, or bench.runs."""
    def measure(bench, cpus, doing):
        count = runs or bench.runs
        values = []
        for i in range(count):
            timing.run_of(doing, i, count)
            values.append(once(bench, cpus, i))
        return [list(v) for v in zip(*values)]
    return measure


def peaks(name, prompts, argvs):
    """measure() of what each of argvs holds before EXIT, fed the input
    called name, 3 runs: peak MiB each, and the first's address space."""
    def once(bench, cpus, _):
        peak = [timing.before_exit(bench.argv(a), bench.path(name), prompts, cpus)
                for a in argvs]
        return [hwm / 1024 for hwm, _, _, _ in peak] + [peak[0][1] / 1024]
    return repeated(once, 3)


def throughputs(made):
    """The throughput workloads of small lines, in the table's order, and
    the peaks of the stream after its workload."""
    names = list(PROGRAMS)
    short = [p for p in names if p != "per-line floor"]
    targets = {"floor": GUARD, "one-thread machine": SPLIT, "atomic-lock machine": ATOMIC,
               "per-line floor": PER_LINE, "ormek on the first CPU": GUARD}
    table = []
    for kind, timer, name, progs, compared in (
            ("file", timing.file_time, "lines", names, "small"),
            ("file", timing.file_time, "batches", names, "small"),
            ("file", timing.file_time, "long batches", names, None),
            ("file", timing.file_time, "stream", short, None),
            ("pipes", timing.pipe_time, "lines", names, "small"),
            ("pipes", timing.pipe_time, "batches", short, "small")):
        what = "%s, %s" % (kind, made[name].what)
        table.append(timed(what, kind, timer, name, progs, targets, compared=compared))
        if name == "stream":
            table.append(stream_peaks(what, made))
    return table


def stream_peaks(what, made):
    measure = peaks("stream", made["stream"].times * 1001 + 1, ("ormek", "floor"))
    return Workload([Row(what + ": ormek peak MiB", "%.1f", GUARD, False),
                     Row(what + ": floor peak MiB", "%.1f", None, False)],
                    kept(measure, slice(2)), ("stream",))


def per_write(made):
    """KiB a write of standard output, through a pipe: 64 KiB buffers,
    less the flushes before a read that may wait."""
    def once(bench, cpus, _):
        _, _, writes, written = timing.before_exit(
            bench.argv("ormek"), bench.path("batches"), made["batches"].times * 1001 + 1, cpus)
        return [written / 1024 / writes]
    what = "pipes, %s: KiB a write of standard output" % made["batches"].what
    return Workload([Row(what, "%.1f", Claim(50, least=True), False)],
                    repeated(once, 3), ("batches",))


def over_under():
    """Lines just over a block cost what lines just under one do: the
    input buffer that they grow stays grown until the next handoff."""
    def once(bench, cpus, i):
        if i == 0:
            for name in ("over", "under"):
                warm_up(bench, timing.file_time, ["ormek"], bench.path(name), cpus)
        took = {name: timing.file_time(bench.argv("ormek"), bench.path(name), cpus)
                for name in timing.in_turn(["over", "under"], i)}
        return [took["over"] / took["under"]]
    return Workload([Row("file, 105 MB of 70 KB lines / of 60 KB lines", target=Claim(1.1))],
                    repeated(once, None), ("over", "under"))


def long_rows(made):
    """Lines of 1 MiB and more, one a batch, and batches of 1 MiB and more,
    of 100-byte lines, against the one-thread machine on the same input:
    both keep the room that the first line or batch took for the rest,
    and pay alike for a working set that outgrows the caches.  Only the
    ratio is shown: 32 rows of times would bury it.  On 2 CPUs the four
    processes of a pipe share two CPUs as the host's scheduler places
    them, which moves the figure twofold from one invocation to the next,
    so each row has one bound on every shape."""
    table = []
    for kind, sizes in (("lines", (1, 2, 4, 16)), ("batches", (1, 5, 16, 64))):
        for how, timer in (("file", timing.file_time), ("pipes", timing.pipe_time)):
            for m in sizes:
                name = "%d MiB %s" % (m, kind)
                table.append(timed("%s, %s" % (how, made[name].what), how, timer, name,
                                   ["ormek", "one-thread machine"],
                                   {"one-thread machine": GUARD}, shown=slice(-1, None),
                                   compared="large" if m == 16 else None))
    return table


def hogged(names):
    """A hog on each CPU of the shape slows any program, the floor too:
    ormek, on each input of names, with no hogs and then among them, and
    the floor among the same hogs.  The time among hogs of the first, and
    for each input that time over the time with none, and over the
    floor's among hogs, run by run."""
    def once(bench, cpus, i):
        argvs = {"ormek": bench.argv("ormek"), "floor": bench.argv("floor")}
        idle = [timing.file_time(argvs["ormek"], bench.path(n), cpus) for n in names]
        loops = timing.hogs(cpus)
        try:
            among = [{p: timing.file_time(argvs[p], bench.path(n), cpus)
                      for p in timing.in_turn(["ormek", "floor"], i)} for n in names]
        finally:
            timing.stop(loops)
        values = [among[0]["ormek"] * 1e3]
        for t, took in zip(idle, among):
            values += [took["ormek"] / t, took["ormek"] / took["floor"]]
        return values
    return repeated(once, None)


def with_hogs(made):
    names = ("exit", "lines", "batches")
    rows = [Row("hogs: EXIT only, start to reaped ms", "%.1f", ratio=False)]
    for name in names:
        rows += [Row("hogs: %s / no hogs" % made[name].what),
                 Row("hogs: %s / floor, hogs alike" % made[name].what, target=GUARD)]
    return Workload(rows, hogged(names), names)


def beside_idle():
    what = "neighbour's speed beside an idle ormek / without it"
    return Workload([Row(what, "%.3f", Claim(0.95, least=True))],
                    lambda bench, cpus, doing: [timing.neighbour(
                        bench.argv("ormek"), cpus, bench.runs, doing)])


def terminal():
    """From END to the first load line on a terminal, over cat's echo."""
    def measure(bench, cpus, doing):
        a, b = timing.latency(bench.argv("ormek"), 15 * bench.runs, cpus, doing)
        return [[t * 1e6 for t in a], [t * 1e6 for t in b], [x / y for x, y in zip(a, b)]]
    return Workload([Row("latency END to load: ormek us", "%.1f", ratio=False),
                     Row("latency: terminal echo us", "%.1f", ratio=False),
                     Row("latency: ormek / echo", target=Claim(2))], measure)


def memory(n, made):
    """What a limit on the address space (ulimit -v) counts, beside what
    is resident."""
    what = "memory, %d queued" % n
    return Workload([Row(what + ": ormek peak MiB", "%.1f", GUARD, False),
                     Row(what + ": floor peak MiB", "%.1f", None, False),
                     Row(what + ": ormek peak address space MiB", "%.1f", GUARD, False)],
                    peaks("queued", n + 1, ("ormek", "floor")), ("queued",))


def table(n):
    """Every workload, in the order of the table, for n lines, and the
    inputs by name."""
    made = inputs(n)
    names = ["ormek", "floor", "one-thread machine"]
    return (throughputs(made) + [per_write(made)]
            + [timed("one 64 MiB line, pipes", "pipes", timing.pipe_time, "long line", names,
                     {"floor": GUARD, "one-thread machine": GUARD}, compared="large"),
               over_under()]
            + long_rows(made)
            + [with_hogs(made), beside_idle(),
               timed("16 at once, %s" % made["tenth"].what, "file", timing.together,
                     "tenth", ["ormek", "floor"], {"floor": GUARD}),
               terminal(), memory(n, made)]), made


def compared_workloads(n, large):
    """The workloads that --against times on each shape, its cases, the
    file ones first, and the inputs by name."""
    workloads, made = table(n)
    chosen = [w for w in workloads if w.compared == "small" or (large and w.compared == "large")]
    return sorted(chosen, key=lambda w: w.kind != "file"), made


class Bench:
    """What the workloads of an invocation measure with: the programs, the
    runs of each measurement, and the inputs, each written to a file in
    folder when first asked for and read from there."""

    def __init__(self, programs, runs, made, folder):
        self.programs, self.runs, self.made, self.folder = programs, runs, made, folder
        self.written = {}

    def argv(self, name):
        """The command line of a program of PROGRAMS."""
        binary, *options = PROGRAMS[name]
        return [self.programs[binary], *options]

    def path(self, name):
        if name not in self.written:
            timing.status("writing the input: " + name)
            path = os.path.join(self.folder, name.replace(" ", "-"))
            with open(path, "wb") as f:
                self.made[name].write(f)
            self.written[name] = path
        return self.written[name]

    def keep_only(self, workloads):
        """Deletes the inputs that none of workloads reads."""
        needed = {name for w in workloads for name in w.inputs}
        for name in [n for n in self.written if n not in needed]:
            os.unlink(self.written.pop(name))
