"""Where an invocation runs: the host, the builds it times, and how quiet
the host is.

A host is one computer as booted: its name and the first 8 hex digits of
its kernel's boot id, since computers made from one image share a name.
The host is quiet where other programs and the hypervisor take little of
the measured CPUs: that is measured over a second, at the start and at
the end, from the CPU time that /proc/stat counts."""

import hashlib
import os
import socket
import subprocess
import time

# The source tree, whose build trees are named relative to it.
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The most CPU time a second, in seconds, that other programs, or the
# hypervisor (steal), may take of the measured CPUs on a quiet host: a
# tenth of one CPU, where a quiet host shows a hundredth.
QUIET = 0.1


def shown_path(path):
    """A path as a saved invocation gives it: relative to the source tree,
    so that no file names a path of the host it was made on."""
    return os.path.relpath(os.path.abspath(path), REPO)


def build(build_dir, targets):
    """Configures build_dir for a Release build if it is new, builds
    targets in it and returns their paths."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "--target", *targets],
                   check=True, stdout=subprocess.DEVNULL)
    return [os.path.join(build_dir, t) for t in targets]


def answer(argv):
    """The first line that argv writes on standard output when it
    succeeds, or None."""
    try:
        done = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    except OSError:
        return None
    lines = done.stdout.splitlines() if done.returncode == 0 else []
    return lines[0].strip() if lines else None


def cache_entry(build_dir, name):
    """A value from build_dir's CMake cache, or None."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    return None


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def libc_of(program):
    """The C library that program links, as ldd finds it, or unknown."""
    try:
        done = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=30)
    except OSError:
        return "unknown"
    for line in done.stdout.splitlines():
        name, _, where = line.strip().partition(" => ")
        if name.startswith("libc."):
            return where.split(" (")[0] or name
    return "unknown"


def about_build(build_dir):
    """A build tree: where it is, the commit of its source, the first 12
    hex digits of the SHA-256 of its ormek, its compiler, build type and
    C library."""
    src = cache_entry(build_dir, "CMAKE_HOME_DIRECTORY")
    compiler = cache_entry(build_dir, "CMAKE_CXX_COMPILER")
    ormek = os.path.join(build_dir, "ormek")
    return {"build": shown_path(build_dir),
            "commit": answer(["git", "-C", src, "describe", "--always", "--dirty"])
            or "not a git tree",
            "ormek sha256": sha256(ormek)[:12],
            "compiler": (compiler and answer([compiler, "--version"])) or "unknown",
            "build type": cache_entry(build_dir, "CMAKE_BUILD_TYPE") or "none",
            "C library linked": libc_of(ormek)}


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() in ("model name", "Model", "Hardware"):
                return value.strip()
    return os.uname().machine


def cpu_list(cpus):
    """A CPU set as taskset writes it: 0,2,4-7."""
    runs = []
    for cpu in sorted(cpus):
        if runs and runs[-1][1] == cpu - 1:
            runs[-1][1] = cpu
        else:
            runs.append([cpu, cpu])
    return ",".join("%d" % a if a == b else "%d-%d" % (a, b) for a, b in runs)


def parse_cpus(text):
    """A CPU list as taskset takes it: 0,2,4-7."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    return cpus


def cpu_ticks(cpus):
    """The busy and the stolen ticks of cpus so far, from /proc/stat:
    user, nice, system, irq and softirq, which count guests' time too, and
    steal."""
    busy = steal = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *ticks = line.split()
            if name[3:].isdigit() and int(name[3:]) in cpus:
                user, nice, system, _, _, irq, softirq, stolen = map(int, ticks[:8])
                busy += user + nice + system + irq + softirq
                steal += stolen
    return busy, steal


def others(cpus, seconds=1.0):
    """The CPU time a second, in seconds, that other programs and the
    hypervisor took of cpus over seconds while this one slept: (others,
    steal), or (None, None) where the system does not count them."""
    try:
        before, own = cpu_ticks(cpus), sum(os.times()[:2])
        start = time.monotonic()
        time.sleep(seconds)
        after, wall = cpu_ticks(cpus), time.monotonic() - start
    except (OSError, ValueError):
        return None, None
    hz = os.sysconf("SC_CLK_TCK")
    busy = max(0.0, (after[0] - before[0]) / hz - (sum(os.times()[:2]) - own))
    return round(busy / wall, 3), round((after[1] - before[1]) / hz / wall, 3)


def quiet_now(cpus, end=False):
    """How quiet the host is: the head's fields, or with end the tail's."""
    busy, steal = others(cpus)
    at = " at the end" if end else ""
    return {"others' CPU s a second" + at: busy, "steal s a second" + at: steal}


def head(build_dir, measured):
    """Where an invocation runs: the host, the build, the system and how
    quiet the measured CPUs are."""
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    libc = os.confstr("CS_GNU_LIBC_VERSION") \
        if "CS_GNU_LIBC_VERSION" in os.confstr_names else None
    return {"date": time.strftime("%Y-%m-%d %H:%M:%S %Z"),
            "host": "%s, boot %s" % (socket.gethostname(), boot[:8]),
            **about_build(build_dir),
            "C library": libc or answer(["ldd", "--version"]) or "unknown",
            "kernel": os.uname().release,
            "CPU model": cpu_model(),
            "CPUs allowed": cpu_list(os.sched_getaffinity(0)),
            "CPUs measured": cpu_list(measured),
            **quiet_now(measured)}


def is_quiet(fields):
    """Whether the head's or the tail's fields show a quiet host."""
    taken = [v for k, v in fields.items() if k.startswith(("others' CPU", "steal"))]
    return bool(taken) and all(v is not None and v <= QUIET for v in taken)
