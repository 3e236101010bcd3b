"""Timing programs as whole processes, pinned to the CPUs of a shape: fed
from a file or through pipes, many at once, among hogs, on a terminal, and
what they hold before they end.

A timed program is started by posix_spawn, which copies nothing of this
process, so that its time is its own: its start, its work and its end, as
the shell's time would give them.  It takes its CPUs from this process,
which keeps to them while it starts and waits for it.  Every run of a
program is bounded by DEADLINE, and a program that fails ends the
invocation (Failed)."""

import contextlib
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time

DEADLINE = 600   # seconds, for any one run
CAT = shutil.which("cat")


class Failed(Exception):
    """A program that the invocation needs failed, or took too long."""


class Late(Exception):
    pass


def status(text):
    """On a terminal, standard error's one line, rewritten in place, says
    what is being measured; anywhere else nothing is written there."""
    if sys.stderr.isatty():
        width = shutil.get_terminal_size().columns - 1
        sys.stderr.write("\r\x1b[K" + text[:width])
        sys.stderr.flush()


def run_of(doing, i, runs):
    status("%s, run %d of %d" % (doing, i + 1, runs))


def in_turn(items, i):
    """items in the order that run i times them: turned by i places, and
    reversed in every other round of len(items) runs.  Over 2 len(items)
    runs each item takes each place twice, and comes before each other
    item as often as after it, so that a drift of the host's speed, or an
    advantage of a place, falls on all of them alike."""
    k = len(items)
    turned = items[i % k:] + items[:i % k]
    return turned[::-1] if i // k % 2 else turned


@contextlib.contextmanager
def on(cpus):
    """This process, and what it starts meanwhile, keeps to cpus."""
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, mine)


def spawn(argv, stdin, stdout):
    """Starts argv on the file descriptors stdin and stdout; its pid."""
    return os.posix_spawn(argv[0], argv, os.environ, file_actions=[
        (os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, stdout, 1)])


def late(*_):
    raise Late


def wait(pids, name):
    """Waits for pids, killing them all past DEADLINE.  A plain wait, which
    an alarm cuts short: a wait with a timeout polls, and its naps would
    show in the figures."""
    signal.signal(signal.SIGALRM, late)
    signal.alarm(DEADLINE)
    try:
        codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
    except Late:
        for pid in pids:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        raise Failed("%s took over %d s" % (name, DEADLINE)) from None
    finally:
        signal.alarm(0)
    if any(codes):
        raise Failed("%s failed with status %d" % (name, next(c for c in codes if c)))


def file_time(argv, path, cpus):
    """Wall seconds for PROG < FILE > /dev/null."""
    with open(path, "rb") as src, open(os.devnull, "wb") as null, on(cpus):
        start = time.perf_counter()
        wait([spawn(argv, src.fileno(), null.fileno())], argv[0])
        return time.perf_counter() - start


def pipe_time(argv, path, cpus):
    """Wall seconds for cat FILE | PROG | cat >/dev/null."""
    with open(path, "rb") as src, open(os.devnull, "wb") as null, on(cpus):
        (feed, into), (out, drain) = os.pipe(), os.pipe()
        start = time.perf_counter()
        pids = [spawn([CAT], src.fileno(), into), spawn(argv, feed, drain),
                spawn([CAT], out, null.fileno())]
        for fd in (feed, into, out, drain):
            os.close(fd)
        wait(pids, argv[0])
        return time.perf_counter() - start


def together(argv, path, cpus, count=16):
    """Wall seconds for count of PROG < FILE > /dev/null, started at once,
    until the last is reaped."""
    with contextlib.ExitStack() as files, open(os.devnull, "wb") as null, on(cpus):
        inputs = [files.enter_context(open(path, "rb")) for _ in range(count)]
        start = time.perf_counter()
        wait([spawn(argv, f.fileno(), null.fileno()) for f in inputs], argv[0])
        return time.perf_counter() - start


def check(procs):
    """Waits for procs, started by subprocess, none of them timed; fails
    if one fails or takes over DEADLINE."""
    for p in procs:
        try:
            code = p.wait(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            p.kill()
            raise Failed("%s took over %d s" % (p.args[0], DEADLINE)) from None
        if code != 0:
            raise Failed("%s failed with status %d" % (p.args[0], code))


def hogs(cpus):
    """Starts a hog, a CPU-bound loop, on each of cpus; returns them,
    running."""
    loops = []
    for cpu in sorted(cpus):
        with on({cpu}):
            loops.append(subprocess.Popen([sys.executable, "-c", "while True: pass"]))
    time.sleep(0.2)   # long enough for each to be in its loop
    return loops


def stop(loops):
    for p in loops:
        p.kill()
    for p in loops:
        p.wait()


class Pty:
    """A program on a pseudo-terminal with echo off."""

    def __init__(self, argv, cpus):
        self.master, slave = pty.openpty()
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        with on(cpus):
            self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave,
                                         stderr=slave, start_new_session=True)
        os.close(slave)
        self.seen = b""

    def until(self, text, timeout=10):
        """Reads until text; returns what came before it."""
        deadline = time.monotonic() + timeout
        while text not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.master], [], [], left)[0]:
                raise Failed("timed out waiting for %r" % text)
            self.seen += os.read(self.master, 65536)
            if len(self.seen) > 1 << 20:
                raise Failed("no %r in the first MiB" % text)
        at = self.seen.index(text)
        skipped, self.seen = self.seen[:at], self.seen[at + len(text):]
        return skipped

    def round_trip(self, line, text):
        start = time.perf_counter()
        os.write(self.master, line)
        skipped = self.until(text)
        return time.perf_counter() - start, skipped

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.close(self.master)


def latency(argv, rounds, cpus, doing):
    """The times from END to its load line, and of an echo on another
    terminal, round by round."""
    machine, echo = Pty(argv, cpus), Pty(["cat"], cpus)
    try:
        machine.until(b"# ")
        a, b = [], []
        for i in range(rounds):
            run_of(doing, i, rounds)
            os.write(machine.master, b"x\n")
            machine.until(b"# ")
            took, skipped = machine.round_trip(b"END\n", b"LOADING INSTRUCTIONS...\r\n")
            a.append(took)
            if b"# " not in skipped:   # the prompt may come either side
                machine.until(b"# ")
            b.append(echo.round_trip(b"ping %d\n" % i, b"ping %d\r\n" % i)[0])
        return a, b
    finally:
        machine.close()
        echo.close()


def before_exit(argv, path, prompts, cpus):
    """What argv holds once it has been fed the file at path through a
    pipe and has written prompts prompts to another, read before EXIT ends
    it: its peak resident size and peak address space in KiB, the write
    calls it has made and the bytes it has written.  Read from /proc, not
    taken from the exit status's resource count, which can count what this
    process held before the child's exec."""
    with on(cpus):
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    with open(path, "rb") as src:
        feed = threading.Thread(target=shutil.copyfileobj, args=(src, p.stdin, 1 << 20))
        feed.start()
        seen, tail, written = 0, b"", 0
        while seen < prompts:
            chunk = p.stdout.read1(1 << 20)
            if not chunk:
                raise Failed("%s ended early" % argv[0])
            seen += (tail + chunk).count(b"# ") - tail.count(b"# ")
            tail = chunk[-1:]
            written += len(chunk)
        with open("/proc/%d/status" % p.pid) as f:
            fields = dict(line.split(":", 1) for line in f)
        hwm, mapped = (int(fields[k].split()[0]) for k in ("VmHWM", "VmPeak"))
        with open("/proc/%d/io" % p.pid) as f:
            writes = next(int(line.split()[1]) for line in f if line.startswith("syscw:"))
        feed.join()
    p.stdin.write(b"EXIT\n")
    p.stdin.close()
    p.stdout.read()
    check([p])
    return hwm, mapped, writes, written


# A CPU-bound loop that runs for 0.3 s and prints the share of that time
# that it had a CPU: its speed, as the system counts it.  Timing the loop
# instead would be as fair, but on a shared host its noise (a tenth,
# run to run) hides the shares that matter here (a hundredth).
NEIGHBOUR = """import time
wall, cpu = time.monotonic(), time.process_time()
while time.monotonic() - wall < 0.3:
    pass
print((time.process_time() - cpu) / (time.monotonic() - wall))
"""


def speed(cpu):
    """The neighbour's speed on cpu."""
    with on({cpu}):
        done = subprocess.run([sys.executable, "-c", NEIGHBOUR], capture_output=True,
                              timeout=DEADLINE, check=True)
    return float(done.stdout)


def neighbour(argv, cpus, runs, doing):
    """The speed of a CPU-bound loop on the first of cpus while argv runs
    idle on cpus, waiting for input, over its speed without it, run by
    run."""
    ratios = []
    for i in range(runs):
        run_of(doing, i, runs)
        without = speed(min(cpus))
        with on(cpus):
            idle = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            time.sleep(0.1)   # long enough to be polling
            ratios.append(speed(min(cpus)) / without)
        finally:
            idle.stdin.close()   # the end of its input ends it
            check([idle])
    return ratios
