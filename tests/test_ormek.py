#!/usr/bin/env python3
"""End-to-end tests of ormek, driven as a process through pipes and a
pseudo-terminal.  ORMEK names the binary under test; ORMEK_EMULATOR, when
set, is the command that runs it (a user-mode emulator and its options);
ORMEK_FAULT_LIB, when set, names the library preloaded to break its thread
calls and its reads.  ORMEK_PROPERTY_SEED=N replays one case of the
property test; ORMEK_BUILD_DIR names the build tree for the install
test."""

import contextlib
import errno
import fcntl
import os
import pty
import random
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

try:
    import pexpect
except ImportError:
    pexpect = None

ORMEK = os.environ.get("ORMEK")
EMULATOR = shlex.split(os.environ.get("ORMEK_EMULATOR", ""))
BUILD_DIR = os.environ.get("ORMEK_BUILD_DIR")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAULT_LIB = os.environ.get("ORMEK_FAULT_LIB") or None
SANITIZE = os.environ.get("ORMEK_SANITIZE") or None

# Every run of the program is bounded.  A run here takes milliseconds, and
# well under a second in a sanitizer build on two busy cores; a program
# that hangs or writes without end fails its case at these bounds.
DEADLINE = 10          # seconds
LIMIT = 4 << 20        # bytes of output, each stream

BANNER = (b"=" * 65 + b"\n"
          + b" " * 26 + b"WELCOME TO ORMEK" + b" " * 23 + b"\n"
          + b"=" * 65 + b"\n")
PROMPT = b"# "
LOAD = b"LOADING INSTRUCTIONS...\n"
LOADED = LOAD.replace(b"\n", b"\r\n")   # as a terminal shows it
# The most input that the shell takes between two handoffs to the
# processor, when more is ready: it hands over once it has read MOST, so
# HANDOFF with the read that passes it, which takes BLOCK at most.
MOST = 2 << 20
BLOCK = 128 << 10
HANDOFF = MOST + BLOCK


def command(*args, program=None):
    """The command line that runs the program under test with args."""
    return EMULATOR + [program or ORMEK] + list(args)


def clip(data, n=200):
    """The start of data, and its size when there is more, for a message."""
    data = bytes(data)
    return "%r" % data[:n] if len(data) <= n else "%r... (%d bytes)" % (data[:n], len(data))


def run(data=b"", deadline=DEADLINE, limit=LIMIT, argv=None, stdin=None,
        stdout=None, env=None, preexec_fn=None, started=None):
    """Runs ormek to its end; returns (status, stdout, stderr).

    data is written to its standard input through a pipe, which is then
    closed.  It may also be a list of byte strings and gates: a gate is a
    function of the output so far, and what follows it is written once it
    returns true; while one holds the input back, the output is looked at
    every millisecond.  stdin and stdout, when given, replace the pipes
    (stdout is then not read).  started, when given, is called with the
    Popen as soon as the program runs, for gates that look at the process.
    The run fails, and the program is killed, if it has not ended within
    deadline seconds or writes more than limit bytes to either stream."""
    parts = [data] if isinstance(data, bytes) else list(data)
    p = subprocess.Popen(argv or command(), env=env, preexec_fn=preexec_fn,
                         stdin=subprocess.PIPE if stdin is None else stdin,
                         stdout=subprocess.PIPE if stdout is None else stdout,
                         stderr=subprocess.PIPE)
    if started is not None:
        started(p)
    got = {p.stderr: bytearray()}
    if stdout is None:
        got[p.stdout] = bytearray()
    feed, pending = p.stdin, b""
    for f in [feed] + list(got):
        if f is not None:
            os.set_blocking(f.fileno(), False)
    end = time.monotonic() + deadline
    try:
        while True:
            while feed is not None and not pending and parts:
                part = parts[0]
                if isinstance(part, bytes):
                    pending = memoryview(parts.pop(0))
                elif part(got.get(p.stdout, b"")):
                    parts.pop(0)
                else:
                    break
            if feed is not None and not pending and not parts:
                feed.close()
                feed = None
            readers = [f for f in got if not f.closed]
            if not readers:
                break
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("still running after %g s on input %s; it wrote %s"
                                     % (deadline, clip(data_of(data)), clip(got.get(p.stdout, b""))))
            writers = [feed] if feed is not None and pending else []
            gated = feed is not None and not pending
            r, w, _ = select.select(readers, writers, [], min(left, 0.001 if gated else 0.05))
            if w:
                try:
                    pending = pending[os.write(feed.fileno(), pending[:1 << 20]):]
                except BrokenPipeError:
                    feed.close()
                    feed, parts, pending = None, [], b""
            for f in r:
                chunk = os.read(f.fileno(), 1 << 16)
                if not chunk:
                    f.close()
                    continue
                got[f] += chunk
                if len(got[f]) > limit:
                    raise AssertionError("wrote more than %d bytes on input %s; it began %s"
                                         % (limit, clip(data_of(data)), clip(got[f])))
        status = p.wait(timeout=max(0.1, end - time.monotonic()))
    except subprocess.TimeoutExpired:
        raise AssertionError("closed its output but was still running after %g s "
                             "on input %s" % (deadline, clip(data_of(data)))) from None
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        for f in [p.stdin, p.stdout, p.stderr]:
            if f is not None and not f.closed:
                f.close()
    return status, bytes(got.get(p.stdout, b"")), bytes(got[p.stderr])


def data_of(data):
    """The bytes of a run's input, its gates left out."""
    return data if isinstance(data, bytes) else b"".join(d for d in data if isinstance(d, bytes))


def run_from(how, data, **kw):
    """Runs ormek on data given as how says: "pipe", through run's pipe,
    or "file", from a file, which is always ready; returns what run does."""
    if how == "pipe":
        return run(data, **kw)
    with tempfile.TemporaryFile() as f:
        f.write(data_of(data))
        f.seek(0)
        return run(stdin=f, **kw)


def prompts_shown(n):
    """A gate: n prompts have been written.  It looks at each byte once,
    so that it stays cheap however much is written while it waits."""
    seen = [0, 0]   # bytes looked at, prompts among them

    def gate(out):
        # A prompt may have begun in the last byte looked at.
        seen[1] += out.count(PROMPT, max(seen[0] - 1, 0))
        seen[0] = len(out)
        return seen[1] >= n
    return gate


def pause(seconds):
    """A gate that opens seconds after it is first looked at."""
    opens = []

    def gate(_):
        if not opens:
            opens.append(time.monotonic() + seconds)
        return time.monotonic() >= opens[0]
    return gate


def still_for(seconds, seen):
    """A gate that opens once the output has stayed the same for seconds,
    as it does while the program waits for input; it appends that output
    to seen."""
    last = [-1, 0.0]   # the output's length, and since when

    def gate(out):
        now = time.monotonic()
        if len(out) != last[0]:
            last[:] = [len(out), now]
        elif now - last[1] >= seconds:
            seen.append(bytes(out))
            return True
        return False
    return gate


def large_pipe(proc):
    """For run's started: a MiB of room in the pipe to the program's
    input, so that what is written at once is all there for its reads."""
    fcntl.fcntl(proc.stdin.fileno(), getattr(fcntl, "F_SETPIPE_SZ", 1031), 1 << 20)


@contextlib.contextmanager
def endless(line):
    """Standard input for a run that never ends of itself: line and a
    newline, again and again, from a writer that is killed afterwards."""
    writer = subprocess.Popen(["yes", line], stdout=subprocess.PIPE)
    try:
        yield writer.stdout
    finally:
        writer.kill()
        writer.wait()
        writer.stdout.close()


def faulty(**faults):
    """The environment that preloads the fault library with these faults."""
    env = dict(os.environ, LD_PRELOAD=FAULT_LIB)
    env.update({"ORMEK_FAULT_" + k: str(v) for k, v in faults.items()})
    return env


def space_limit(space):
    """What a run does before exec so that it has space bytes of address
    space at most."""
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (space, space))


def file_limit(room):
    """What a run does before exec so that no file it writes grows past
    room bytes: a write past it fails with EFBIG, not with SIGXFSZ."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (room, room))
    return limit


def split_output(test, out):
    """Checks that out is the banner and then nothing but prompts and whole
    load lines; returns (prompts, loads)."""
    test.assertTrue(out.startswith(BANNER), clip(out))
    rest = out[len(BANNER):]
    # As a match of (PROMPT|LOAD)*, but fast on many megabytes: no load
    # line can begin inside another token, so each whole one turns into a
    # single newline, and a prompt holds none; what is left once the
    # prompts are gone is then one newline a load line, or a stray byte.
    loads = rest.count(LOAD)
    marked = rest.replace(LOAD, b"\n")
    if marked.replace(PROMPT, b"") != b"\n" * loads:
        test.fail("stray bytes in %s" % clip(rest))
    return marked.count(PROMPT), loads


def model(data):
    """What ormek must print for data, read to its end or to its first
    EXIT line: (prompts, closed), where closed[i] is how many instructions
    the END lines among the first i lines have closed; the last of them is
    how many load.  Lines are split as getline splits them and lose their
    run of CR and LF."""
    lines = data.split(b"\n")
    if lines[-1] == b"":
        lines.pop()   # a final newline ends the last line, starts none
    closed, queued = [0], 0
    for line in lines:
        line = line.rstrip(b"\r\n")
        if line == b"EXIT":
            break     # its prompt is the last
        if line == b"END":
            closed.append(closed[-1] + queued)
            queued = 0
        else:
            closed.append(closed[-1])
            queued += 1
    return len(closed), closed


def check_batches(test, out, data):
    """Checks out against the model of data: each batch is exactly the
    instructions before its END.  So no load line comes before the END
    that closed its instruction has been taken, and in the end every
    instruction that an END closed, and no other, has loaded."""
    prompts, closed = model(data)
    test.assertEqual(split_output(test, out), (prompts, closed[-1]))
    rest, at, shown, loaded = out[len(BANNER):], 0, 0, 0
    for burst in re.finditer(b"(?:%s)+" % re.escape(LOAD), rest):
        shown += rest.count(PROMPT, at, burst.start())
        at = burst.end()
        loaded += (burst.end() - burst.start()) // len(LOAD)
        # Line n is taken after prompt n, and no later line before the
        # prompt after it.
        if loaded > closed[min(shown, len(closed) - 1)]:
            test.fail("%d load lines after %d prompts, when the lines taken had "
                      "closed %d instructions" % (loaded, shown, closed[min(shown, len(closed) - 1)]))


class Shell(unittest.TestCase):
    """Command words, line endings and what counts as an instruction."""

    def expect(self, data, prompts, loads):
        status, out, err = run(data)
        self.assertEqual((status, err), (0, b""), data)
        self.assertEqual(split_output(self, out), (prompts, loads), data)

    def test_nothing_typed(self):
        status, out, err = run(b"")
        self.assertEqual((status, out, err), (0, BANNER + PROMPT, b""))

    def test_exit_drops_queued_instructions(self):
        # Nothing after EXIT is read, and nothing queued is loaded.
        status, out, err = run(b"a\nb\nEXIT\nEND\n")
        self.assertEqual((status, out, err), (0, BANNER + PROMPT * 3, b""))

    def test_exit_forms(self):
        for data in (b"EXIT", b"EXIT\n", b"EXIT\r\n", b"EXIT\r\r\n\n",
                     b"EXIT\n\r", b"EXIT\nmore\nEND\n"):
            with self.subTest(data=data):
                status, out, err = run(data)
                self.assertEqual((status, out, err),
                                 (0, BANNER + PROMPT, b""))

    def test_lines_that_are_instructions(self):
        # Each line is followed by END: one load line if it was queued as
        # an instruction, none had it been taken for a command word.
        # Besides the lines below, every line of a word's length that
        # differs from it in one byte, at each place in turn.
        near = [word[:i] + bytes([sub]) + word[i + 1:]
                for word in (b"EXIT", b"END") for i in range(len(word))
                for sub in (word[i] ^ 0x20, 0)]
        for line in near + [
                b"exit", b"Exit", b"end", b"End", b" EXIT", b"EXIT ",
                b"EXIT\t", b"\tEND", b"END ", b"EXITS", b"xEND",
                b"ENDEND", b"EX IT", b"EXIT\x00", b"\x00END",
                b"END\rX", b"E\rXIT", b"\rEND", b"",
                b"\xff\xfe\x80", b"\x00", b"# ", b"LOADING"]:
            with self.subTest(line=line):
                self.expect(line + b"\nEND\n", 3, 1)

    def test_end_line_endings(self):
        # END closes the batch whatever run of CR and LF ends it, the last
        # line included when it has no newline.
        for data in (b"a\nEND\n", b"a\nEND\r\n", b"a\r\nEND\r\r\n",
                     b"a\nEND", b"a\nEND\r"):
            with self.subTest(data=data):
                prompts = data.count(b"\n") + (0 if data.endswith(b"\n") else 1) + 1
                self.expect(data, prompts, 1)

    def test_batches(self):
        cases = [
            (b"a\nb\nc\nEND\n", 5, 3),
            (b"\n\n\nEND\n", 5, 3),           # empty instructions load too
            (b"END\n", 2, 0),                  # nothing queued, nothing shown
            (b"a\nEND\nEND\nEND\n", 5, 1),     # repeated END is one END
            (b"a\nEND\nb\nc\nEND\n", 6, 3),
            (b"a\rb\nEND\n", 3, 1),            # a CR inside a line stays
        ]
        for data, prompts, loads in cases:
            with self.subTest(data=data):
                self.expect(data, prompts, loads)

    def test_long_lines(self):
        big = bytes(range(256)).replace(b"\n", b"") * 12000  # about 3 MiB
        self.expect(big + b"\n" + big + b"\nEND\n", 4, 2)

    def test_lines_around_growth_steps(self):
        # Each long line is a few bytes either side of a power of two from
        # 4 KiB to 2 MiB, and is queued in a batch of its own, alone and
        # after an empty and a short line: so that, whatever the stack's
        # room, a line in some batch ends right at it, just past it, or
        # across the room it had.  A sanitizer build reports a write past
        # the room.
        for offset in (-2, -1, 0, 1, 2):
            data = b"".join(b"x" * ((1 << k) + offset) + b"\nEND\n\na\n"
                            + b"x" * ((1 << k) + offset - 3) + b"\nEND\n"
                            for k in range(12, 22))
            with self.subTest(offset=offset):
                self.expect(data, 61, 40)

    def test_no_start_up_announcements(self):
        status, out, err = run(b"a\nEND\n")
        self.assertEqual((status, err), (0, b""))
        self.assertNotIn(b"BOOTING", out)
        self.assertNotIn(b"STARTING", out)

    def test_arguments_ignored(self):
        status, out, err = run(b"a\nEND\n", argv=command("--help", "x"))
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (3, 1))


class EndOfInput(unittest.TestCase):
    """End of input finishes the closed batch, then exits with status 0."""

    def test_closed_batch_is_finished(self):
        for _ in range(30):
            status, out, err = run(b"a\nb\nEND\n")
            self.assertEqual((status, err), (0, b""))
            self.assertEqual(split_output(self, out), (4, 2))

    def test_large_batch_is_finished(self):
        status, out, err = run(b"i\n" * 50000 + b"END\n", limit=2 << 20)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (50002, 50000))

    def test_fresh_line_only_on_a_terminal(self):
        # The fresh line at the end is for a terminal on standard output,
        # whatever standard input is.
        typed, typed_to = pty.openpty()
        shown_on, shown = pty.openpty()
        try:
            # Typed at a terminal, shown through a pipe: no fresh line.
            os.write(typed, b"a\n\x04")
            status, out, err = run(stdin=typed_to)
            self.assertEqual((status, out, err), (0, BANNER + PROMPT * 2, b""))
            # Given through a pipe, shown on a terminal: a fresh line at
            # the end of input or EXIT, unless a load line ended the last.
            for data, last in ((b"a\n", PROMPT * 2 + b"\n"), (b"a\nEXIT\n", PROMPT * 2 + b"\n"),
                               (b"a\nEND\nEXIT\n", PROMPT * 3 + LOAD)):
                with self.subTest(data=data):
                    status, _, err = run(data, stdout=shown)
                    self.assertEqual((status, err), (0, b""))
                    screen = b""
                    while select.select([shown_on], [], [], 0.2)[0] and len(screen) < LIMIT:
                        screen += os.read(shown_on, 1 << 16)
                    self.assertEqual(screen, (BANNER + last).replace(b"\n", b"\r\n"))
        finally:
            for fd in (typed, typed_to, shown_on, shown):
                os.close(fd)

    def test_open_batch_is_dropped(self):
        status, out, err = run(b"a\nb\n")
        self.assertEqual((status, out, err), (0, BANNER + PROMPT * 3, b""))


class Streams(unittest.TestCase):
    """Read and write failures are reported, never taken for success."""

    def test_input_is_a_directory(self):
        fd = os.open(".", os.O_RDONLY)
        try:
            status, out, err = run(stdin=fd)
        finally:
            os.close(fd)
        self.assertEqual(status, 1)
        self.assertEqual(err, b"ormek: standard input: Is a directory\n")
        self.assertEqual(out, BANNER + PROMPT)

    def test_input_closed(self):
        status, _, err = run(argv=["sh", "-c", 'exec "$@" <&-', "sh"] + command())
        self.assertEqual(status, 1)
        self.assertEqual(err, b"ormek: standard input: Bad file descriptor\n")

    def test_input_would_block(self):
        # A non-blocking pipe is made blocking, and waited on as a
        # blocking one is: with neither lock held, so that a batch closed
        # before the pause loads during it, and without spinning.  The processor
        # polls all the while; every other thread takes next to no time.
        def non_blocking():
            os.set_blocking(0, False)

        procs, times = [], []

        def cpu_times(_):
            """Each thread's processor time so far, in seconds."""
            task = "/proc/%d/task" % procs[0].pid
            now = {}
            for tid in os.listdir(task):
                with open("%s/%s/stat" % (task, tid)) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                now[tid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            times.append(now)
            return True

        status, out, err = run([b"a\nEND\nb", lambda out: LOAD in out, cpu_times, pause(0.5),
                                cpu_times, b"\nEND\n"],
                               preexec_fn=non_blocking, started=procs.append)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (5, 2))
        spent = sorted(t - times[0].get(tid, 0) for tid, t in times[1].items())
        self.assertGreaterEqual(len(spent), 3)
        self.assertLess(spent[-2], 0.1, spent)

    def both_ends(self, ours, theirs, data, end, waiting=False, limit=LIMIT):
        """Runs the program with theirs, made non-blocking, as both its
        standard input and its output, as on a terminal or a socket that
        a server hands over; writes data to ours while the output is left
        unread for a while, then reads it all.  end() then ends the input.
        With waiting, theirs is made non-blocking only once the program
        waits for input at its first prompt, as another program that
        shares it may do at any time.  Returns (status, output, stderr,
        whether theirs is blocking)."""
        if not waiting:
            os.set_blocking(theirs, False)
        p = subprocess.Popen(command(), stdin=theirs, stdout=theirs, stderr=subprocess.PIPE,
                             start_new_session=True)
        writer = threading.Thread(target=lambda: (os.write(ours, data), end()))
        out, deadline = b"", time.monotonic() + DEADLINE

        def read_on():
            nonlocal out
            if time.monotonic() > deadline or len(out) > limit:
                self.fail("still running after %g s, or over %d bytes; it wrote %s"
                          % (DEADLINE, limit, clip(out)))
            if select.select([ours], [], [], 0.01)[0]:
                out += os.read(ours, 1 << 16)

        try:
            while waiting and not out.endswith(PROMPT):
                read_on()
            if waiting:
                time.sleep(0.1)   # the program is in its read by now
                os.set_blocking(theirs, False)
            writer.start()
            time.sleep(0.5)   # the output fills meanwhile
            while p.poll() is None or select.select([ours], [], [], 0)[0]:
                read_on()
            writer.join(DEADLINE)
            return p.returncode, out, p.stderr.read(), os.get_blocking(theirs)
        finally:
            if p.poll() is None:
                p.kill()
            p.wait()
            p.stderr.close()

    def test_non_blocking_on_both_ends(self):
        # The mode belongs to the open file, which the input and the
        # output share here: the program makes it blocking, so that a
        # batch whose load lines fill the output waits for its reader
        # rather than fail half-way.  A terminal that does not echo, in
        # its usual mode and without line editing, given EXIT, and a
        # socket whose other end shuts down; each made non-blocking
        # before the program starts, and while it waits for input.
        for waiting in (False, True):
            for canonical, lines in ((True, 1000), (False, 20000)):
                with self.subTest(terminal=True, canonical=canonical, waiting=waiting):
                    master, slave = pty.openpty()
                    try:
                        attrs = termios.tcgetattr(slave)
                        attrs[3] &= ~termios.ECHO
                        if not canonical:
                            attrs[3] &= ~termios.ICANON
                            attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 1, 0
                        termios.tcsetattr(slave, termios.TCSANOW, attrs)
                        data = b"".join(b"i%d\n" % i for i in range(lines)) + b"END\nEXIT\n"
                        status, out, err, blocking = self.both_ends(
                            master, slave, data, lambda: None, waiting)
                    finally:
                        os.close(master)
                        os.close(slave)
                    self.assertEqual((status, err), (0, b""))
                    self.assertEqual(out.count(LOADED), lines)
                    self.assertTrue(blocking)
            lines = 200000 if waiting else 20000
            with self.subTest(socket=True, waiting=waiting):
                ours, theirs = socket.socketpair()
                with ours, theirs:
                    data = b"i\n" * lines + b"END\n"
                    status, out, err, blocking = self.both_ends(
                        ours.fileno(), theirs.fileno(), data,
                        lambda: ours.shutdown(socket.SHUT_WR), waiting, limit=8 << 20)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(split_output(self, out), (lines + 2, lines))
                self.assertTrue(blocking)

    @unittest.skipUnless(FAULT_LIB, "read faults: ORMEK_FAULT_LIB names no interposer")
    def test_read_would_block_when_ready(self):
        # A file, always ready, whose second read gives EAGAIN: as from
        # an input emptied by another reader after poll found it ready.
        # The shell hands over before it reads again, and only then
        # writes the prompt for the line that the read was to finish:
        # the load line comes right before that prompt, not at the end.
        data = b"a\nEND\n" + b"b" * (BLOCK - 6) + b"\nc\nEND\n"
        with tempfile.TemporaryFile() as f:
            f.write(data)
            f.seek(0)
            status, out, err = run(stdin=f, env=faulty(READ=2, ERRNO=errno.EAGAIN))
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(out, BANNER + PROMPT * 2 + LOAD + PROMPT * 4 + LOAD * 2)

    @unittest.skipUnless(FAULT_LIB, "read faults: ORMEK_FAULT_LIB names no interposer")
    def test_read_fails(self):
        # Input from a file, so that the first read takes all of it; then
        # the Nth read fails.  A line that the failure cut short is not a
        # line: it is neither obeyed nor queued, and gets no prompt.
        # What END closed before the failure loads first, and nothing
        # after it does.
        cases = [
            (b"a\nEND\n", 1, errno.EIO, 1, 0),
            (b"a\nb", 2, errno.EIO, 2, 0),
            (b"a\nEXIT", 2, errno.EIO, 2, 0),
            (b"a\nEND", 2, errno.EIO, 2, 0),
            (b"a\nb\n", 2, errno.EISDIR, 3, 0),
            (b"a\nEND\nb\n", 2, errno.EIO, 4, 1),
            (b"a\nEND\nb\nEN", 2, errno.EIO, 4, 1),
        ]
        for data, n, code, prompts, loads in cases:
            with self.subTest(data=data, read=n, errno=code), tempfile.TemporaryFile() as f:
                f.write(data)
                f.seek(0)
                status, out, err = run(stdin=f, env=faulty(READ=n, ERRNO=code))
                self.assertEqual((status, err), (
                    1, b"ormek: standard input: %s\n" % os.strerror(code).encode()))
                self.assertEqual(split_output(self, out), (prompts, loads))

    @unittest.skipUnless(FAULT_LIB, "read faults: ORMEK_FAULT_LIB names no interposer")
    def test_read_interrupted(self):
        # A read cut short by a signal is tried again, before a line, in
        # the middle of one and at the end of input.
        for n in (1, 2, 3, 4):
            with self.subTest(reads=n):
                status, out, err = run([b"a\nb", pause(0.01), b"\nEND\n"],
                                       env=faulty(READ=n, ERRNO=errno.EINTR))
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(split_output(self, out), (4, 2))

    def test_output_full(self):
        for data in (b"", b"a\nEND\n", b"a\nEND\nEXIT\n"):
            with self.subTest(data=data), open("/dev/full", "wb") as full:
                status, _, err = run(data, stdout=full)
                self.assertEqual(status, 1)
                self.assertEqual(err, b"ormek: standard output: No space left on device\n")

    def test_output_full_before_a_wait(self):
        # The flush before the first read that may wait fails: the program
        # ends there, with its message, and does not wait for input that
        # stays open.
        def still_waiting(_):
            raise AssertionError("waited for input with its output failed")

        with open("/dev/full", "wb") as full:
            status, _, err = run([pause(2), still_waiting], stdout=full)
        self.assertEqual((status, err), (1, b"ormek: standard output: No space left on device\n"))

    def test_output_closed(self):
        for data in (b"", b"EXIT\n"):
            with self.subTest(data=data):
                status, _, err = run(data, argv=["sh", "-c", 'exec "$@" >&-', "sh"] + command())
                self.assertEqual(status, 1)
                self.assertEqual(err, b"ormek: standard output: Bad file descriptor\n")

    def test_broken_pipe(self):
        r, w = os.pipe()
        os.close(r)
        try:
            status, _, err = run(b"a\nEND\n", stdout=w)
        finally:
            os.close(w)
        self.assertEqual((status, err), (-signal.SIGPIPE, b""))

    def test_endless_input_output_fails(self):
        # Input that never ends: the first write that fails ends the
        # program there, with that write's own error.
        def no_sigpipe():
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

        for line in ("END", "a\nEND"):
            with self.subTest(line=line, to="/dev/full"), endless(line) as src, \
                    open("/dev/full", "wb") as full:
                status, _, err = run(stdin=src, stdout=full)
                self.assertEqual((status, err),
                                 (1, b"ormek: standard output: No space left on device\n"))
            with self.subTest(line=line, to="a pipe with no reader, SIGPIPE ignored"), \
                    endless(line) as src:
                r, w = os.pipe()
                os.close(r)
                try:
                    status, _, err = run(stdin=src, stdout=w, preexec_fn=no_sigpipe)
                finally:
                    os.close(w)
                self.assertEqual((status, err), (1, b"ormek: standard output: Broken pipe\n"))

    def test_terminal_fails_while_loading(self):
        # A terminal on standard output, whose other side closes once the
        # first load line shows, while the input stays open.  Its stream
        # is line-buffered, so a failed write shows in the stream's error,
        # not in the count that fwrite returns: the processor must still
        # stop at once, and the program end with that write's error.
        master, slave = pty.openpty()
        open_master, shown = [master], bytearray()

        def hang_up_once_loading(_):
            if open_master and select.select(open_master, [], [], 0)[0]:
                shown.extend(os.read(master, 1 << 16))
                if LOADED in shown:
                    os.close(open_master.pop())
            return False

        with tempfile.NamedTemporaryFile() as log:
            env = faulty(LOG=log.name) if FAULT_LIB else None
            try:
                status, _, err = run([b"x\n" * 20000 + b"END\n", hang_up_once_loading],
                                     stdout=slave, env=env, preexec_fn=os.setsid)
            finally:
                os.close(slave)
                for fd in open_master:
                    os.close(fd)
            events = log.read().decode().splitlines()
        self.assertFalse(open_master, "no load line shown")
        self.assertEqual((status, err), (1, b"ormek: standard output: Input/output error\n"))
        self.assertNotIn("written after failing", events)

    def test_prompt_write_fails(self):
        # Input from a file, with no END, and output to a file that may
        # grow only so far, so that the write that fails is one of the
        # prompts' (the banner's, for the least room): the program must
        # write nothing after it.  The limit holds for the fault log too,
        # which takes under 100 bytes.
        data = b"x\n" * 100000

        for room in (100, 1000, 9000, 50001):
            with self.subTest(room=room), tempfile.TemporaryFile() as f, \
                    tempfile.TemporaryFile() as out, tempfile.NamedTemporaryFile() as log:
                f.write(data)
                f.seek(0)
                env = faulty(LOG=log.name) if FAULT_LIB else None
                status, _, err = run(stdin=f, stdout=out, env=env, preexec_fn=file_limit(room))
                self.assertEqual((status, err), (1, b"ormek: standard output: File too large\n"))
                self.assertEqual(os.fstat(out.fileno()).st_size, room)
                self.assertNotIn("written after failing", log.read().decode().splitlines())

    def test_output_would_block(self):
        # A non-blocking pipe whose reader pauses: the prompts fit in it,
        # a load line meets it full, and its reader then empties it while
        # the input stays open.  That write's error is the one reported,
        # at once, not a later write's or none.
        r, w = os.pipe()
        reader = threading.Thread(target=lambda: (time.sleep(0.3), os.read(r, 1 << 20)))
        try:
            os.set_blocking(w, False)
            reader.start()
            status, _, err = run([b"x\n" * 20000 + b"END\n", pause(1)], stdout=w)
        finally:
            reader.join(DEADLINE)
            os.close(r)
            os.close(w)
        self.assertEqual((status, err),
                         (1, b"ormek: standard output: Resource temporarily unavailable\n"))


class Input(unittest.TestCase):
    """Input is read by the block: every prompt and every load line is out
    wherever the program may wait for input, and EXIT hands the rest of a
    seekable input on."""

    def test_load_lines_out_before_more_input(self):
        # Output to a pipe is not flushed line by line, yet once a batch
        # is closed and the input pauses, its load lines arrive without
        # waiting for more input.  The last gate holds the input open
        # until the second batch has loaded; after EXIT it never opens,
        # and the program ends of itself.
        loaded = BANNER + PROMPT * 3 + LOAD * 2 + PROMPT
        for more, rest in ((b"EXIT\n", b""), (b"c\nEND\n", PROMPT + LOAD + PROMPT)):
            with self.subTest(more=more):
                status, out, err = run([b"a\nb\nEND\n", lambda out: out.count(LOAD) == 2, more,
                                        lambda out: out.count(LOAD) == 3])
                self.assertEqual((status, out, err), (0, loaded + rest, b""))

    def test_driver_waits_for_the_prompt(self):
        # A driver through pipes writes a batch, then waits until the
        # output ends with a prompt: by then each END has been answered
        # by exactly its load lines, and nothing comes after the prompt
        # until more is written.  Sessions of random batches.
        for seed in range(20):
            rng, data, shown, loads = random.Random(seed), [], BANNER + PROMPT, 0

            def waiting(loads):
                return lambda out: out.endswith(PROMPT) and out.count(LOAD) >= loads

            for _ in range(rng.randrange(2, 6)):
                lines = [rng.choice([b"i", b"", b"add r1, r2", b"end"])
                         for _ in range(rng.randrange(0, 5))]
                loads += len(lines)
                data += [b"".join(l + b"\n" for l in lines) + b"END\n", waiting(loads)]
                shown += PROMPT * len(lines) + LOAD * len(lines) + PROMPT
            with self.subTest(seed=seed):
                status, out, err = run(data + [b"EXIT\n"])
                self.assertEqual((status, out, err), (0, shown, b""))

    def test_prompt_before_rest_of_line(self):
        # With half a line in the pipe the program has to wait for the
        # rest, so the prompt for that line is shown first.
        status, out, err = run([b"a\nEN", prompts_shown(2), b"D\nb",
                                prompts_shown(3), b"\nEND\n"])
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (5, 2))

    def test_load_lines_before_a_half_lines_prompt(self):
        # END, then half a line, all in the pipe at once: the shell reads
        # on into the half line, in one read or, when it is longer than a
        # read, in two, and hands over only at the read that waits for
        # its rest.  The half line's prompt comes after that handoff's
        # load line, and is the last thing written while the shell waits.
        for half in (10, 3 * BLOCK // 2):
            with self.subTest(half=half):
                seen = []
                status, out, err = run([b"a\nEND\n" + b"x" * half, still_for(0.2, seen),
                                        b"\nEND\n"], started=large_pipe)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(seen, [BANNER + PROMPT * 2 + LOAD + PROMPT])
                self.assertEqual(split_output(self, out), (5, 2))

    def test_each_line_typed_at_its_prompt(self):
        # A writer that sends each line only once its prompt shows: a
        # prompt held back would stop the run.
        lines = [b"a", b"", b"END", b"b", b"c\r", b"END", b"END", b"d", b"END"]
        data = []
        for i, line in enumerate(lines):
            data += [prompts_shown(i + 1), line + b"\n"]
        status, out, err = run(data)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (len(lines) + 1, 5))

    def test_exit_hands_on_the_rest(self):
        # After EXIT the file's offset is just past the EXIT line, so the
        # next reader of the same open file gets exactly the rest: near
        # the start, across the end of a read, after a line longer than a
        # read, and deep in a large file.
        cases = [
            (b"a\nEXIT\n", b"rest\n"),
            (b"EXIT\n", b""),
            (b"a\r\nEXIT\r\n", b"\nEND\n"),
            (b"EXIT\n", b"\r\nEXIT\n"),
            (b"x" * (BLOCK - 3) + b"\nEXIT\n", b"after the edge\n"),
            (b"x" * (BLOCK - 6) + b"\nEXIT\n", b"right at the edge\n"),
            (b"y" * (3 * BLOCK) + b"\nEXIT\n", b"after a long line\n"),
            (b"instruction\n" * 400000 + b"EXIT\n", b"deep\n" * 1000),
            (b"a\nEXIT", b""),
        ]
        for before, after in cases:
            with self.subTest(before=clip(before, 20), after=clip(after, 20)), \
                    tempfile.TemporaryFile() as f:
                f.write(before + after)
                f.seek(0)
                status, _, err = run(stdin=f)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(os.lseek(f.fileno(), 0, os.SEEK_CUR), len(before))
                self.assertEqual(f.read(), after)

    def test_batches_from_a_file(self):
        # From a file, where input is always ready and a read brings all
        # it asks for, the shell reads on until it has read its most, and
        # then hands over: every batch is loaded, none holds more than
        # that, and the handoffs come no oftener.  The same after a line
        # longer than many reads, which leaves the buffer large: a read
        # still brings one block at most.
        line = b"x" * 99 + b"\n"
        batch = line * 9 + b"END\n"
        count = (4 << 20) // len(batch)
        for first in (b"", b"y" * (4 << 20) + b"\nEND\n"):
            with self.subTest(long_line=bool(first)), tempfile.TemporaryFile() as f, \
                    tempfile.TemporaryFile() as out:
                data = first + batch * count
                f.write(data)
                f.seek(0)
                status, _, err = run(stdin=f, stdout=out)
                out.seek(0)
                shown = out.read()
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(split_output(self, shown)[1], bool(first) + 9 * count)
                loads = [len(r) // len(LOAD)
                         for r in re.findall(b"(?:%s)+" % re.escape(LOAD), shown)]
                # What one handoff took of the input, the nine lines of an
                # open batch before it, and the long line.
                self.assertLessEqual(max(loads), HANDOFF // len(line) + 11, loads[:20])
                # A handoff a MOST, and one at the end of input.
                self.assertLessEqual(len(loads), len(data) // MOST + 2, loads[:20])

    def test_exit_from_a_file(self):
        # From a file the shell reads on past END, yet EXIT, however far
        # after it, first loads what END closed, and only that: the
        # lines between are dropped.
        batch = b"x\n" * 1000 + b"END\n"
        for between in (0, HANDOFF // 2, HANDOFF, 2 * HANDOFF):
            data = batch + (b"y" * 99 + b"\n") * (between // 100) + b"EXIT\n"
            with self.subTest(between=between):
                status, out, err = run_from("file", data)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(split_output(self, out), (1002 + between // 100, 1000))

    @unittest.skipUnless(FAULT_LIB, "held input: ORMEK_FAULT_LIB names no interposer")
    def test_file_whose_read_waits(self):
        # The reads of some regular files wait (a tracing pipe, a file of
        # a user-space file system).  Here the file gives its first batch
        # at once and the rest only once the program has shown, while it
        # waits, the load line and the prompt after it: as from a pipe,
        # all of its output is out, the prompt last.
        first, rest = b"a\nEND\n", b"b\nEND\n"
        waiting = BANNER + PROMPT * 2 + LOAD + PROMPT
        with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryFile() as f:
            f.write(first + rest)
            f.seek(0)
            release = os.path.join(tmp, "release")
            p = subprocess.Popen(command(), stdin=f, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE,
                                 env=faulty(HOLD=len(first), RELEASE=release))
            try:
                shown, end = b"", time.monotonic() + DEADLINE
                while len(shown) < len(waiting):
                    left = end - time.monotonic()
                    if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                        self.fail("waits for the rest having shown %s" % clip(shown))
                    chunk = os.read(p.stdout.fileno(), len(waiting) - len(shown))
                    if not chunk:
                        break
                    shown += chunk
                self.assertEqual(shown, waiting)
                open(release, "w").close()
                out, err = p.communicate(timeout=DEADLINE)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.communicate()
        self.assertEqual((p.returncode, err), (0, b""))
        self.assertEqual(shown + out, waiting + PROMPT * 2 + LOAD)

    def test_end_of_file_read_to_its_end(self):
        with tempfile.TemporaryFile() as f:
            f.write(b"a\nEND\nb\n")
            f.seek(0)
            status, _, err = run(stdin=f)
            self.assertEqual((status, err), (0, b""))
            self.assertEqual(os.lseek(f.fileno(), 0, os.SEEK_CUR), 8)


def calls(pid):
    """The write and the read calls that process pid has made so far, as
    the kernel counts them."""
    with open("/proc/%d/io" % pid) as f:
        counts = dict(line.split(": ") for line in f.read().splitlines())
    return int(counts["syscw"]), int(counts["syscr"])


@unittest.skipUnless(os.path.exists("/proc/self/io"), "output: no /proc/PID/io to count writes")
class Output(unittest.TestCase):
    """Standard output goes out by the block where it is not a terminal, a
    line at a time on one, and as the user set it with stdbuf where the
    user did.  The kernel counts the program's writes."""

    def counted(self, data, argv=None, stdout=None, screen=None):
        """Runs the program on data through a pipe, then on EXIT; returns
        what it had written once it waited for more, its every prompt and
        load line out, and how many write and read calls it had made by
        then.  The output is read from a pipe, or, with stdout given (a
        terminal's side), by screen(), which returns what it shows."""
        prompts, closed = model(data)
        shown, load = prompts_shown(prompts), LOAD if screen is None else LOADED
        procs, seen = [], []

        def waiting(out):
            out = out if screen is None else screen()
            if not shown(out) or out.count(load) < closed[-1]:
                return False
            seen.append((out,) + calls(procs[0].pid))
            return True

        status, _, err = run([data, waiting, b"EXIT\n"], argv=argv, stdout=stdout,
                             started=procs.append, limit=16 << 20)
        self.assertEqual((status, err), (0, b""))
        return seen[0]

    def test_pipe_by_the_block(self):
        # The C library would write a pipe 4 KiB at a time, each write
        # waking its reader: the load lines of large batches go out in
        # writes of 32 KiB and more, besides the flush before each read
        # that may wait.
        data = (b"x\n" * 1000 + b"END\n") * 100
        out, writes, reads = self.counted(data)
        self.assertEqual(split_output(self, out), (100101, 100000))
        self.assertLessEqual(writes, len(out) // (32 << 10) + reads, (writes, reads, len(out)))

    @unittest.skipUnless(shutil.which("stdbuf"), "stdbuf: not installed")
    def test_buffering_that_the_user_set(self):
        # stdbuf sets the buffering before the program starts, and it
        # stands: a line at a time and unbuffered, a write a load line at
        # least, and by the block that it gives, a write a block at least.
        # Its library is the host's, which a 32-bit or an emulated build
        # cannot load.
        _, _, err = run(b"EXIT\n", argv=["stdbuf", "-oL"] + command())
        if b"cannot be preloaded" in err:
            self.skipTest("stdbuf: its library does not load into this build: %s"
                          % err.decode(errors="replace").strip())
        data = (b"x\n" * 1000 + b"END\n") * 10
        for option, least in (("-oL", lambda out: out.count(LOAD)),
                              ("-o0", lambda out: out.count(LOAD)),
                              ("-o4096", lambda out: len(out) // 4096)):
            with self.subTest(option=option):
                out, writes, _ = self.counted(data, argv=["stdbuf", option] + command())
                self.assertEqual(out.count(LOAD), 10000)
                self.assertGreaterEqual(writes, least(out))

    def test_terminal_a_line_at_a_time(self):
        # On a terminal the C library writes a line at a time, and that
        # stands: each load line is a write of its own, shown as it is
        # made, though the input comes all at once through a pipe.
        master, slave = pty.openpty()
        shown = bytearray()

        def screen():
            while select.select([master], [], [], 0)[0] and len(shown) < LIMIT:
                shown.extend(os.read(master, 1 << 16))
            return bytes(shown)

        try:
            out, writes, _ = self.counted(b"x\n" * 1000 + b"END\n", stdout=slave, screen=screen)
        finally:
            os.close(master)
            os.close(slave)
        self.assertEqual(out.count(LOADED), 1000)
        self.assertGreaterEqual(writes, 1000)


class Batches(unittest.TestCase):
    """A batch is exactly the instructions queued before its END, however
    the input arrives.  The end of input and EXIT load what END has closed
    and drop what came after it."""

    # More lines than the shell takes between two handoffs, so that from a
    # file or a fast pipe it hands over among them.
    MANY = (b"x" * 99 + b"\n") * (3 * HANDOFF // 100)

    def test_lines_after_the_last_end(self):
        cases = [
            (b"END\na\n", 0),
            (b"END\n" + self.MANY, 0),
            (b"a\nEND\nb\n", 1),
            (b"a\nb\nEND\n" + self.MANY, 2),
            (b"a\nEND\nEXIT\n", 1),
            (b"a\nEND\nb\nEXIT\nEND\n", 1),
            (b"a\nEND\n" + self.MANY + b"EXIT\n", 1),
            (b"a\nEND\n" + self.MANY + b"END\n" + self.MANY, 1 + len(self.MANY) // 100),
            (b"END\nEND\n" + self.MANY + b"END\nEND\nb\n", len(self.MANY) // 100),
        ]
        for data, loads in cases:
            for how in ("pipe", "file"):
                with self.subTest(data=clip(data, 20), how=how):
                    status, out, err = run_from(how, data)
                    self.assertEqual((status, err), (0, b""))
                    self.assertEqual(split_output(self, out)[1], loads)
                    check_batches(self, out, data)


@unittest.skipIf(SANITIZE, "memory: the %s sanitizer runtime reserves more address "
                 "space than the limit here allows, and holds on to what is freed" % SANITIZE)
@unittest.skipIf(EMULATOR, "memory: the emulator's own memory counts against the "
                 "limit and the resident size")
class Memory(unittest.TestCase):
    """The program holds no more than the open batch and what it reads
    between two handoffs, and gives back what a long line or a large batch
    took.  Memory that runs out ends it on its fatal path: its output
    flushed, one line on standard error, status 1, no abort."""

    SPACE = 256 << 20  # address space; the program starts in under 100 MiB
    MESSAGE = b"ormek: Cannot allocate memory\n"
    RESIDENT = 16 << 20  # bytes; the program starts in under 4 MiB

    limited = staticmethod(space_limit(SPACE))

    def resident(self, proc, field="VmRSS"):
        """proc's resident size in bytes, now or (VmHWM) at its peak, or
        (VmSize) the address space that it maps."""
        with open("/proc/%d/status" % proc.pid) as f:
            return next(int(l.split()[1]) << 10 for l in f if l.startswith(field + ":"))

    def test_stream_of_closed_batches(self):
        # 2,000,000 instructions, each batch closed by END: kept, they
        # would take over 60 MiB, but each batch is loaded before the next
        # is read, so the program never holds more than a few thousand.
        batches, lines = 2000, 1000
        procs, peak, shown = [], [], prompts_shown(batches * (lines + 1) + 1)

        def all_read(out):
            if not shown(out):
                return False
            peak.append(self.resident(procs[0], "VmHWM"))
            return True

        status, out, err = run([(b"a\n" * lines + b"END\n") * batches, all_read],
                               limit=64 << 20, started=procs.append)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out),
                         (batches * (lines + 1) + 1, batches * lines))
        self.assertLess(peak[0], self.RESIDENT)

    def test_stream_of_long_lines(self):
        # 300 batches of a line of 1 MiB, each closed by END, under a limit
        # of 256 MiB of address space: more than the limit in all, of which
        # the program holds one batch at a time.
        batches = 300
        procs, peak, shown = [], [], prompts_shown(batches * 2 + 1)

        def all_read(out):
            if not shown(out):
                return False
            peak.append(self.resident(procs[0], "VmHWM"))
            return True

        status, out, err = run([b"y" * (1 << 20) + b"\nEND\n"] * batches + [all_read],
                               started=procs.append, preexec_fn=self.limited)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (batches * 2 + 1, batches))
        self.assertLess(peak[0], self.RESIDENT)

    def settled(self, procs, ready, resident, peak=None, under=lambda: Memory.RESIDENT):
        """A gate that opens once ready(out) holds and the program, waiting
        for input by then, has given back what it took: its resident size
        is under under(), RESIDENT unless given, or two seconds have gone
        by.  It appends that size to resident, and the peak so far to
        peak, if given."""
        since = []

        def gate(out):
            if not ready(out):
                return False
            if not since:
                since.append(time.monotonic())
                if peak is not None:
                    peak.append(self.resident(procs[0], "VmHWM"))
            now = self.resident(procs[0])
            if now < under() or time.monotonic() > since[0] + 2:
                resident.append(now)
                return True
            return False
        return gate

    def test_long_line_given_back(self):
        # Once a line of 64 MiB has been taken and loaded, the program
        # waits in about the memory it started in.
        procs, resident = [], []
        idle = self.settled(procs, lambda out: LOAD in out, resident)
        status, out, err = run([b"x" * (64 << 20) + b"\nEND\n", idle, b"EXIT\n"],
                               started=procs.append)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (3, 1))
        self.assertEqual(len(resident), 1)
        self.assertLess(resident[0], self.RESIDENT)

    def test_input_buffer_given_back(self):
        # A line of 3 MiB leaves the stack's room within what it keeps
        # for good, but not the input buffer's: once the program waits,
        # it holds the stack's copy of the line over what it started in,
        # and little more.
        line = 3 << 20
        procs, start, resident = [], [], []
        idle = self.settled(procs, lambda out: LOAD in out, resident,
                            under=lambda: start[0] + line + (1 << 20))
        status, out, err = run([prompts_shown(1), pause(0.1),
                                lambda _: start.append(self.resident(procs[0])) or True,
                                b"x" * line + b"\nEND\n", idle, b"EXIT\n"],
                               started=procs.append)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (3, 1))
        self.assertLess(resident[0] - start[0], line + (3 << 19), (start, resident))

    def test_large_batches_given_back(self):
        # Two batches much larger than a read, one after the other: once
        # each is loaded, the program waits in about the memory it
        # started in, after the second as after the first.
        procs, resident = [], []
        batch = (b"x" * (1 << 20) + b"\n") * 15 + b"END\n"

        def idle(loads):
            return self.settled(procs, lambda out: out.count(LOAD) >= loads, resident)

        status, out, err = run([batch, idle(15), batch, idle(30), b"EXIT\n"],
                               started=procs.append)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (33, 30))
        self.assertEqual(len(resident), 2)
        self.assertLess(max(resident), self.RESIDENT, resident)

    def test_stream_kept_then_given_back(self):
        # Batches of 16 MiB, and lines of 16 MiB one a batch, through a
        # pipe: while they stream, the program holds at most about twice
        # the largest, besides what a batch and a handoff's input take,
        # and once it waits for more, it gives that back.
        size = 16 << 20
        streams = {"batches": ((b"y" * 999 + b"\n") * (size // 1000) + b"END\n") * 6,
                   "lines": (b"x" * (size - 1) + b"\nEND\n") * 6}
        for what, data in streams.items():
            with self.subTest(what):
                procs, peak, resident = [], [], []
                prompts, closed = model(data)
                idle = self.settled(procs, prompts_shown(prompts), resident, peak)
                status, out, err = run([data, idle, b"EXIT\n"], started=procs.append,
                                       limit=8 << 20)
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(split_output(self, out), (prompts, closed[-1]))
                self.assertLess(peak[0], 2.2 * size + (8 << 20))
                self.assertLess(resident[0], self.RESIDENT)

    def test_stream_keeps_its_pages(self):
        # From a file, which never pauses, and from cat through a pipe,
        # which runs dry now and then for a moment: lines of 4 MiB one a
        # batch, and batches of 5 MiB, reuse the room that the first of
        # them took.  The program touches those pages once, not once a
        # handoff, so it takes far fewer faults than its input has pages.
        streams = {"lines": (b"x" * (4 << 20) + b"\nEND\n") * 24,
                   "batches": ((b"y" * 99 + b"\n") * ((5 << 20) // 100) + b"END\n") * 20}
        for what, data in streams.items():
            with tempfile.NamedTemporaryFile() as f, open(os.devnull, "wb") as null:
                f.write(data)
                f.flush()
                for how in ("file", "cat"):
                    with self.subTest(what, how=how):
                        f.seek(0)
                        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
                        if how == "file":
                            status, _, err = run(stdin=f, stdout=null)
                        else:
                            status, _, err = run(argv=["sh", "-c", 'cat "$0" | exec "$@"',
                                                       f.name] + command(), stdout=null)
                        faults = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before
                        self.assertEqual((status, err), (0, b""))
                        self.assertLess(faults, len(data) // 4096 // 4)

    @unittest.skipUnless(FAULT_LIB, "refused shrink: ORMEK_FAULT_LIB names no interposer")
    def test_give_back_refused(self):
        # A line of 5 MiB grows both the stack and the input buffer past
        # what they keep; once the input pauses, the program tries to
        # give both back.  Where the system refuses, it keeps them and
        # goes on, and what comes later loads as ever.
        with tempfile.NamedTemporaryFile() as log:
            status, out, err = run([b"x" * (5 << 20) + b"\nEND\n", lambda out: LOAD in out,
                                    pause(0.3), b"a\nEND\nEXIT\n"],
                                   env=faulty(SHRINK=1, LOG=log.name))
            events = log.read().decode().splitlines()
        self.assertIn("shrink refused", events)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (5, 2))

    @unittest.skipUnless(FAULT_LIB, "read sizes: ORMEK_FAULT_LIB names no interposer")
    def test_reads_after_a_long_line(self):
        # A line of 5 MiB grows the input buffer past 4 MiB, where it no
        # longer doubles; once the input pauses the buffer is given back,
        # but keeps what it holds and room for a whole read.  So each later
        # read asks for BLOCK bytes, whether the pause came between lines
        # or with 150 KiB of the next line in hand.
        long = b"x" * (5 << 20) + b"\nEND\n"
        cases = [([long, lambda out: LOAD in out, pause(0.3), b"a\n", prompts_shown(4), b"bc",
                   pause(0.1), b"d\nEND\nEXIT\n"], (6, 3), 3),
                 ([long + b"y" * (150 << 10), lambda out: LOAD in out, pause(0.3),
                   b"y\nEND\nEXIT\n"], (5, 2), 1)]
        for data, shown, later in cases:
            with self.subTest(data=clip(data_of(data), 20)), \
                    tempfile.NamedTemporaryFile() as log:
                status, out, err = run(data, env=faulty(READS=1, LOG=log.name))
                reads = [tuple(int(w) for w in line.split()[1::2])
                         for line in log.read().decode().splitlines()
                         if line.startswith("asked")]
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(split_output(self, out), shown)
                small = [(asked, got) for asked, got in reads if 0 < got <= 16]
                self.assertGreaterEqual(len(small), later, reads[-8:])
                self.assertEqual({asked for asked, _ in small}, {BLOCK}, small)

    @unittest.skipUnless(FAULT_LIB, "peak from a file: ORMEK_FAULT_LIB names no interposer")
    def test_file_of_short_lines(self):
        # 20 MB of 2-byte lines from a file, in batches of 1,000: the
        # input is always ready, so the shell reads on between handoffs,
        # yet it holds no more than it takes in one.  The fault library
        # logs the peak as the program ends.
        with tempfile.TemporaryFile() as f, tempfile.NamedTemporaryFile() as log, \
                open(os.devnull, "wb") as null:
            f.write((b"a\n" * 1000 + b"END\n") * 10000)
            f.seek(0)
            status, _, err = run(stdin=f, stdout=null, env=faulty(LOG=log.name))
            peak = [int(e.split()[1]) << 10 for e in log.read().decode().splitlines()
                    if e.startswith("peak ")]
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(len(peak), 1)
        self.assertLess(peak[0], self.RESIDENT)

    def test_address_space_under_a_limit(self):
        # A limit on the address space (ulimit -v) counts what the program
        # maps, touched or not.  Waiting for its first line it maps its
        # two 8 MiB thread stacks and little more, and a 64 MiB line, held
        # twice while it is taken, loads under a limit of 200,000 KiB:
        # room reserved for an arena per thread, or buffers that double,
        # would not fit.
        procs, mapped, shown = [], [], prompts_shown(1)

        def first_prompt(out):
            if not shown(out):
                return False
            mapped.append(self.resident(procs[0], "VmSize"))
            return True

        status, out, err = run([first_prompt, b"x" * (64 << 20) + b"\nEND\nEXIT\n"],
                               started=procs.append, preexec_fn=space_limit(200000 << 10))
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(split_output(self, out), (3, 1))
        self.assertLessEqual(mapped[0], 32 << 20)

    def test_line_longer_than_memory(self):
        with tempfile.TemporaryFile() as f:
            f.truncate(1 << 30)  # a GiB of NULs, no newline, on no disk
            status, out, err = run(stdin=f, preexec_fn=self.limited)
        self.assertEqual((status, err), (1, self.MESSAGE))
        self.assertEqual(out, BANNER + PROMPT)

    def test_more_lines_than_memory(self):
        # Queued, a line of 400 bytes takes 401: these need 280 MB.
        data = b"%0400d\n" % 0 * 700000 + b"END\n"
        status, out, err = run(data, limit=16 << 20, preexec_fn=self.limited)
        self.assertEqual((status, err), (1, self.MESSAGE))
        prompts, loads = split_output(self, out)
        self.assertGreater(prompts, 50000)  # it got well into the input
        self.assertEqual(loads, 0)

    def test_memory_runs_out_after_end(self):
        # A batch of two, and then a line longer than memory, or more
        # short lines than it holds: loading takes no memory, so the
        # batch loads before the report, however little room is left
        # when END has been taken, before the first handoff or after it.
        # Every limit from 14 to 48 MiB, a MiB apart: those too low for
        # the machine to start fail it, in its threads' creation or before
        # the banner.
        with tempfile.TemporaryFile() as long_line, tempfile.TemporaryFile() as short_lines:
            long_line.write(b"a\nb\nEND\n")
            long_line.truncate(300 << 20)   # NULs, on no disk
            short_lines.write(b"a\nb\nEND\n" + b"a\n" * (30 << 20))
            for what, f in (("long line", long_line), ("short lines", short_lines)):
                ran_out = 0
                for space in range(14 << 20, (48 << 20) + 1, 1 << 20):
                    f.seek(0)
                    with self.subTest(what, space=space), tempfile.TemporaryFile() as out:
                        status, _, err = run(stdin=f, stdout=out, preexec_fn=space_limit(space))
                        out.seek(0)
                        shown = out.read()
                        self.assertEqual(status, 1)
                        if err.startswith(b"ormek: `go main__") or not shown:
                            continue
                        self.assertEqual(err, self.MESSAGE)
                        # END is the third line: once its prompt is out,
                        # it has been taken, with nothing allocated since.
                        prompts, loads = split_output(self, shown)
                        self.assertEqual(loads, 2 if prompts >= 3 else 0, prompts)
                        ran_out += prompts >= 3
                self.assertGreater(ran_out, 0, what)


@unittest.skipUnless(FAULT_LIB, "thread-call faults: ORMEK_FAULT_LIB names no interposer")
class StartUp(unittest.TestCase):
    """Thread creation and joining, seen and broken from outside."""

    def setUp(self):
        fd, self.log = tempfile.mkstemp(prefix="ormek-fault-")
        os.close(fd)
        self.addCleanup(os.unlink, self.log)

    def env(self, **faults):
        return faulty(LOG=self.log, **faults)

    def events(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_threads_made_in_order(self):
        # EXIT waits until main is seen waiting, so that the first join
        # is in the log before EXIT ends the process.
        def waiting(_):
            return {"join 1", "load 1"} <= set(self.events())

        status, out, err = run([b"a\nEND\n", waiting, b"EXIT\n"], env=self.env())
        self.assertEqual((status, err), (0, b""), self.events())
        ev = self.events()
        creates = [e for e in ev if e.startswith("create")]
        self.assertEqual(creates, ["create 1 stack 8388608", "create 2 stack 8388608"])
        self.assertEqual([e for e in ev if e.startswith("join")], ["join 1"])
        self.assertIn("read 2", ev)      # the second thread is the shell
        self.assertIn("load 1", ev)      # the first is the processor
        self.assertEqual(split_output(self, out), (3, 1))

    def test_create_fails(self):
        for n, message in ((1, b"`go main__start_cpu()`"), (2, b"`go main__sh()`")):
            with self.subTest(thread=n):
                status, out, err = run(b"a\nEND\n", env=self.env(CREATE=str(n)))
                self.assertEqual(status, 1)
                self.assertEqual(err, b"ormek: " + message + b": Resource temporarily unavailable\n")
                self.assertEqual(out, b"")   # the shell never ran
                # A failed processor means the shell is never attempted.
                self.assertEqual(sum(e.startswith("create") for e in self.events()), n)
                open(self.log, "w").close()

    def test_join_fails(self):
        # Input held open, so the shell waits while main fails.
        status, _, err = run([lambda _: False], env=self.env(JOIN="1"))
        self.assertEqual(status, 1)
        self.assertEqual(err, b"ormek: unable to join thread\n")


@unittest.skipUnless(FAULT_LIB, "two failures: ORMEK_FAULT_LIB names no interposer")
@unittest.skipIf(SANITIZE, "two failures: the %s sanitizer runtime's allocator "
                 "cannot be broken from outside" % SANITIZE)
class Fatal(unittest.TestCase):
    """Two threads failing at once still end the process, with one report."""

    def test_two_failures_at_once(self):
        # The fault library makes main's join fail while the shell is
        # between two reads, and so holds standard output, and then, once
        # main has gone on to report, makes an allocation of the shell's
        # fail too: inside a push, with the stack lock held as well, or
        # while the buffer grows for a long line.
        for where, data in (("push", b"x\n" * 1000 + b"END\n"),
                            ("long line", b"y" * (200 << 10) + b"\nEND\n")):
            with self.subTest(failing=where):
                fd, log = tempfile.mkstemp(prefix="ormek-fault-")
                os.close(fd)
                self.addCleanup(os.unlink, log)
                status, out, err = run(data, env=faulty(RACE=1, LOG=log))
                with open(log) as f:
                    events = [e for e in f.read().splitlines() if e.startswith("race")]
                self.assertEqual(events, ["race: join fails, shell failing",
                                          "race: allocation fails, report begun"])
                self.assertEqual(status, 1)
                self.assertIn(err, (b"ormek: Cannot allocate memory\n",
                                    b"ormek: unable to join thread\n"))
                self.assertEqual(split_output(self, out)[1], 0)


def random_input(rng):
    """A random input stream: command words and lines that nearly are,
    empty lines, long lines and random bytes, with every kind of line
    ending, and now and then an EXIT."""
    words = [b"END", b"end", b"End", b"END ", b" END", b"\tEND", b"ENDS",
             b"exit", b"Exit", b"EXIT ", b" EXIT", b"EXITEXIT", b"EX\x00IT",
             b"END\x00", b"\x00EXIT"]
    alphabet = b"\x00\r\n\tab #END\xff"
    parts = []
    for _ in range(rng.randrange(0, 40)):
        kind = rng.random()
        if kind < 0.3:
            parts.append(rng.choice(words))
        elif kind < 0.5:
            parts.append(b"")
        elif kind < 0.51:
            parts.append(b"EXIT")
        elif kind < 0.54:
            # one long line, up to about 3 MiB
            chunk = bytes(rng.choice(alphabet.replace(b"\n", b"")) for _ in range(64))
            parts.append(chunk * rng.randrange(1, 50000))
        else:
            parts.append(bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 40))))
        parts.append(rng.choice([b"\n", b"\r\n", b"\r\r\n", b"\n\r\n", b"\r", b""]))
    return b"".join(parts)


def long_stream(rng):
    """Random batches of random sizes, three handoffs' worth and more, so
    that the shell hands over in the middle of batches, and after the last
    END more lines or none, or an EXIT."""
    lines = [b"i\n", b"\n", b"load r1\r\n", b"x" * 60 + b"\n", b"END \n", b"end\n"]
    parts, size = [], 0
    while size < 3 * HANDOFF:
        batch = b"".join(rng.choice(lines) for _ in range(rng.randrange(0, 3000)))
        parts.append(batch + rng.choice([b"END\n", b"END\r\n"]))
        size += len(parts[-1])
    parts.append(rng.choice([b"", b"tail\n" * rng.randrange(1, 100000), b"EXIT\n"]))
    return b"".join(parts)


def chunked(data, rng):
    """data cut at up to 8 random places, with a pause of up to 3 ms at
    each cut."""
    if len(data) < 2:
        return data
    cuts = sorted(rng.sample(range(1, len(data)), min(len(data) - 1, rng.randrange(1, 9))))
    parts = []
    for start, stop in zip([0] + cuts, cuts + [len(data)]):
        parts += [data[start:stop], pause(rng.random() * 0.003)]
    return parts


class Property(unittest.TestCase):
    """Random input streams, from a file or through a pipe, whole or in
    pieces, against a model of END: whenever the shell hands over, only
    what END has closed loads."""

    CASES = 300
    STREAMS = 6

    def check(self, seed, make):
        rng = random.Random(seed)
        data = make(rng)
        how = rng.choice(["file", "pipe", "pieces"])
        status, out, err = run_from("file" if how == "file" else "pipe",
                                    chunked(data, rng) if how == "pieces" else data,
                                    limit=LIMIT + 30 * len(data))
        try:
            self.assertEqual((status, err), (0, b""))
            check_batches(self, out, data)
        except AssertionError as e:
            fd, path = tempfile.mkstemp(prefix="ormek-case-%d-" % seed)
            with os.fdopen(fd, "wb") as f:
                f.write(data)
            raise AssertionError("case %d (%s, %s) failed; input in %s (%d bytes: %r); "
                                 "replay with ORMEK_PROPERTY_SEED=%d\n%s"
                                 % (seed, make.__name__, how, path, len(data), data[:300],
                                    seed, e)) from None

    def cases(self, count):
        if os.environ.get("ORMEK_PROPERTY_SEED"):
            return [int(os.environ["ORMEK_PROPERTY_SEED"])]
        return range(count)

    def test_against_model(self):
        for seed in self.cases(self.CASES):
            self.check(seed, random_input)

    def test_long_streams(self):
        for seed in self.cases(self.STREAMS):
            self.check(seed, long_stream)

    def test_model(self):
        # The model itself, on cases worked out by hand.
        for data, expect in ((b"", (1, [0])), (b"END", (2, [0, 0])),
                             (b"a\r\n\nEND\r", (4, [0, 0, 0, 2])),
                             (b"a\nEND\nb\n", (4, [0, 0, 1, 1])),
                             (b"a\nEND \n\r\nEND\n", (5, [0, 0, 0, 0, 3])),
                             (b"a\nEND\nb\nEXIT\nEND\n", (4, [0, 0, 1, 1]))):
            self.assertEqual(model(data), expect, data)


class Stress(unittest.TestCase):
    """EXIT read with the END that closes a large batch, many times over:
    the shell lets the processor load all of it, and then ends."""

    RUNS = 50

    def test_exit_in_the_read_that_closes_the_batch(self):
        # From a file, so that one read takes it all.
        data = b"x\n" * 20000 + b"END\nEXIT\n"
        with tempfile.TemporaryFile() as f:
            f.write(data)
            for i in range(self.RUNS):
                f.seek(0)
                status, out, err = run(stdin=f)
                self.assertEqual((status, err), (0, b""), "run %d" % i)
                self.assertEqual(split_output(self, out), (20002, 20000), "run %d" % i)


class LockOrder(unittest.TestCase):
    """Every way out meets the processor in the middle of a batch, many
    times over: EXIT read once the first load lines are out, end of input
    and a failed write must each end the program as they should, whatever
    locks the processor holds."""

    RUNS = 30
    LINES = 20000

    def batch(self):
        return b"x\n" * self.LINES + b"END\n"

    def test_exit_while_loading(self):
        # EXIT is sent once the first load lines are out; it is read only
        # once the whole batch is loaded.
        for i in range(self.RUNS):
            status, out, err = run([self.batch(), lambda out: LOAD in out, b"EXIT\n"])
            self.assertEqual((status, err), (0, b""), "run %d" % i)
            self.assertEqual(split_output(self, out), (self.LINES + 2, self.LINES),
                             "run %d" % i)

    def test_end_of_input_while_loading(self):
        for i in range(self.RUNS):
            status, out, err = run(self.batch())
            self.assertEqual((status, err), (0, b""), "run %d" % i)
            self.assertEqual(split_output(self, out), (self.LINES + 2, self.LINES),
                             "run %d" % i)

    def test_write_fails_while_loading(self):
        # Output to a file that may grow only so far: the banner and the
        # prompts fit, and the write that the Nth load line makes fails,
        # with N from one run to the next.  The input stays open, so the
        # program must end on its own, there and then.
        head = len(BANNER) + len(PROMPT) * (self.LINES + 2)
        for i in range(self.RUNS):
            room = head + len(LOAD) * (1 + 997 * (i % 10))

            with tempfile.TemporaryFile() as f, tempfile.NamedTemporaryFile() as log:
                env = faulty(LOG=log.name) if FAULT_LIB else None
                status, _, err = run([self.batch(), lambda _: False], stdout=f,
                                     env=env, preexec_fn=file_limit(room))
                written = os.fstat(f.fileno()).st_size
                events = log.read().decode().splitlines()
            self.assertEqual((status, err), (1, b"ormek: standard output: File too large\n"),
                             "run %d" % i)
            self.assertEqual(written, room, "run %d" % i)
            # The processor met the failure: it writes no load line after.
            self.assertNotIn("written after failing", events, "run %d" % i)


@unittest.skipUnless(pexpect, "terminal: needs pexpect (Debian: python3-pexpect)")
class OnTerminal(unittest.TestCase):
    """Runs the program on a pseudo-terminal through pexpect, as a script
    that waits for each prompt would.  Every wait is bounded by DEADLINE
    and LIMIT."""

    def setUp(self):
        self.child = None
        self.addCleanup(self.stop)
        self.start()

    def start(self, canonical=True, echo=True, echonl=False, env=None):
        """Starts the program on a new terminal, in its usual mode or
        without line editing, where a read brings what has been typed so
        far, lines or not; with echonl, one that echoes the newline even
        where it echoes nothing else; in env, if given."""
        def mode():
            attrs = termios.tcgetattr(0)
            if not canonical:
                attrs[3] &= ~termios.ICANON
                attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 1, 0
            if echonl:
                attrs[3] |= termios.ECHONL
            termios.tcsetattr(0, termios.TCSANOW, attrs)

        self.stop()
        argv = command()
        self.child = pexpect.spawn(argv[0], argv[1:], timeout=DEADLINE, echo=echo, env=env,
                                   preexec_fn=None if canonical and not echonl else mode)
        # Typed text goes at once, and the close waits for no one: the
        # program is ended, if it still runs, before the close.
        self.child.delaybeforesend = None
        self.child.delayafterclose = self.child.delayafterterminate = 0

    def stop(self):
        if self.child is not None:
            if self.child.isalive():
                self.child.kill(signal.SIGKILL)
            self.child.close(force=True)
            self.child = None

    def read(self, pattern, what):
        """Reads until pattern shows; returns what showed before it.
        Fails on the close of the terminal first, unless that is the
        pattern, and after DEADLINE seconds or LIMIT bytes."""
        end = time.monotonic() + DEADLINE
        while True:
            got = self.child.expect([pattern, pexpect.EOF, pexpect.TIMEOUT], timeout=0.05)
            if got == 0 or (got == 1 and pattern is pexpect.EOF):
                return self.child.before
            if got == 1:
                self.fail("closed before %s; it showed %s" % (what, clip(self.child.before)))
            if len(self.child.buffer) > LIMIT:
                self.fail("showed over %d bytes before %s; it began %s"
                          % (LIMIT, what, clip(self.child.buffer)))
            if time.monotonic() >= end:
                self.fail("no %s within %g s; it showed %s"
                          % (what, DEADLINE, clip(self.child.buffer)))

    def expect(self, text):
        """Reads until text shows; returns what showed before it."""
        return self.read(re.escape(text), "%r" % text)

    def quiet(self, seconds=0.2):
        """Returns what shows within a short while with nothing typed."""
        end = time.monotonic() + seconds
        while len(self.child.buffer) <= LIMIT:
            left = end - time.monotonic()
            if left <= 0:
                break
            if self.child.expect([pexpect.EOF, pexpect.TIMEOUT], timeout=min(left, 0.05)) == 0:
                return self.child.before
        shown, self.child.buffer = self.child.buffer, b""
        return shown

    def type(self, text):
        self.child.send(text)

    def drain(self):
        """Reads everything up to the close of the terminal, and waits for
        the program to end; returns (what showed, its status)."""
        shown = self.read(pexpect.EOF, "the close of the terminal")
        end = time.monotonic() + DEADLINE
        while self.child.isalive():
            if time.monotonic() >= end:
                self.fail("closed the terminal but still running after %g s" % DEADLINE)
            time.sleep(0.001)
        shown += self.rest(end, len(shown))
        status = self.child.exitstatus
        return shown, -self.child.signalstatus if status is None else status

    def rest(self, end, had):
        """What the terminal still holds once the program has ended.
        pexpect takes an ended program that has nothing ready to read at
        that moment for the close of the terminal, but what was written
        last, the echo of the last line typed among it, may still be on
        its way to this side.  A read that does not wait takes it all
        first, and then fails with EIO."""
        fd, rest = self.child.child_fd, b""
        os.set_blocking(fd, False)
        while had + len(rest) <= LIMIT:
            try:
                chunk = os.read(fd, 1 << 16)
            except BlockingIOError:
                # Another process still has the terminal open.
                if time.monotonic() >= end:
                    self.fail("the terminal still open after %g s" % DEADLINE)
                time.sleep(0.001)
                continue
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                return rest
            if not chunk:
                return rest
            rest += chunk
        self.fail("showed over %d bytes before the close of the terminal" % LIMIT)


class Terminal(OnTerminal):
    """The program on a pseudo-terminal, as a user or a script sees it:
    whenever it waits for input, the last thing shown is a prompt, and
    every load line of the batches closed before it comes first."""

    SESSIONS = 10

    def session(self, rng, echo):
        """Types random batches, each line at its prompt, and checks that
        each END is answered by exactly its load lines before the next
        prompt, and nothing after it."""
        crlf = BANNER.replace(b"\n", b"\r\n")
        self.assertEqual(self.expect(PROMPT), crlf)
        for _ in range(rng.randrange(2, 6)):
            lines = [rng.choice([b"i", b"", b"add r1, r2", b"end", b"END "])
                     for _ in range(rng.randrange(0, 5))]
            for line in lines + [b"END"]:
                self.type(line + b"\n")
                loads = LOADED * len(lines) if line == b"END" else b""
                self.assertEqual(self.expect(PROMPT),
                                 (line + b"\r\n" if echo else b"") + loads, (lines, line))
        self.assertEqual(self.quiet(0.1), b"")
        self.type(b"EXIT\n")
        self.assertEqual(self.drain(), (b"EXIT\r\n" if echo else b"\r\n", 0))

    def test_sessions(self):
        # In the terminal's usual mode, a read brings a line; without line
        # editing, what has been typed so far, which may be part of one.
        for canonical, echo in ((True, True), (False, False)):
            for seed in range(self.SESSIONS):
                with self.subTest(canonical=canonical, seed=seed):
                    self.start(canonical=canonical, echo=echo)
                    self.session(random.Random(seed), echo)

    def test_lines_typed_ahead(self):
        # Lines typed ahead are all ready at once, yet on a terminal the
        # shell hands over before every read, so the load line comes
        # right after END, before the next prompt: in the usual mode,
        # where a read brings one line, before the prompt for b; without
        # line editing, where a read may bring all three, before the
        # prompt that waits, at the latest.
        for canonical, shown in ((True, lambda s: s == PROMPT + LOADED + PROMPT * 2),
                                 (False, lambda s: s.endswith(LOADED + PROMPT)
                                  and s.count(PROMPT) == 3 and s.count(LOADED) == 1)):
            with self.subTest(canonical=canonical):
                self.start(canonical=canonical, echo=False)
                self.expect(PROMPT)
                self.type(b"a\nEND\nb\n")
                screen = self.expect(LOADED) + LOADED + self.quiet()
                self.assertTrue(shown(screen), clip(screen))
                # b waits for the next END; EXIT loads what END closed.
                self.type(b"c\nEND\nd\nEXIT\n")
                screen, status = self.drain()
                self.assertEqual(status, 0)
                self.assertEqual(screen.count(LOADED), 2, clip(screen))

    def test_polls_at_normal_priority(self):
        # Every thread runs at the scheduling policy and niceness that the
        # program was started with: the processor gives way by yielding,
        # not by a lower priority, which a busy machine would starve.
        self.expect(PROMPT)
        self.assertEqual(self.quiet(0.1), b"")  # all threads under way
        ours = (os.sched_getscheduler(0), os.getpriority(os.PRIO_PROCESS, 0))
        tasks = [int(t) for t in os.listdir("/proc/%d/task" % self.child.pid)]
        self.assertGreaterEqual(len(tasks), 3)
        for tid in tasks:
            self.assertEqual((os.sched_getscheduler(tid),
                              os.getpriority(os.PRIO_PROCESS, tid)), ours, "thread %d" % tid)
        self.type(b"EXIT\n")
        self.assertEqual(self.drain()[1], 0)

    def test_last_line(self):
        # The program ends on a line of its own, where the caller's prompt
        # goes: Ctrl-D at a prompt moves to a fresh one, whatever came
        # before.  EXIT's echo ends its line where the terminal echoes
        # the newline that ends it, with echo on or echonl; where EXIT was
        # typed ahead, its echo came before its prompt, and where Ctrl-D
        # ends it, nothing ended the line, so the program ends it.
        echo, plain, echonl, raw = {}, {"echo": False}, {"echo": False, "echonl": True}, \
            {"canonical": False}
        cases = [(echo, b"", b"\x04", b"\r\n"), (echo, b"a\n", b"\x04", b"\r\n"),
                 (echo, b"a\nEND\n", b"\x04", b"\r\n"),
                 (echo, b"a\nEND\nb\n", b"\x04", b"\r\n"),
                 (echo, b"a\nEND\n", b"EXIT\n", b"EXIT\r\n"),
                 (plain, b"a\nEND\n", b"EXIT\n", b"\r\n"),
                 (echonl, b"a\nEND\n", b"EXIT\n", b"\r\n"),
                 (raw, b"a\nEND\n", b"EXIT\r", b"EXIT\r\n"),
                 (echo, b"", b"a\rEXIT\r", b"a\r\nEXIT\r\n# \r\n"),
                 (raw, b"", b"a\rEXIT\r", b"a\r\nEXIT\r\n# \r\n"),
                 (echo, b"", b"EXIT\x04\x04", b"EXIT\r\n")]
        for mode, typed, last, shown in cases:
            with self.subTest(mode=mode, typed=typed, last=last):
                self.start(**mode)
                self.expect(PROMPT)
                for line in typed.splitlines(keepends=True):
                    self.type(line)
                    self.expect(PROMPT)
                self.type(last)
                self.assertEqual(self.drain(), (shown, 0))

    @unittest.skipUnless(FAULT_LIB, "a stalled poll: ORMEK_FAULT_LIB names no interposer")
    def test_exit_typed_as_its_prompt_shows(self):
        # A driver types EXIT the moment its prompt shows, while the
        # program, stalled as on a busy machine, has yet to look at its
        # input.  The line came after its prompt all the same: its echo
        # ends the line, and the program adds none.
        self.start(env=faulty(STALL=200))
        self.expect(PROMPT)
        self.type(b"EXIT\n")
        self.assertEqual(self.drain(), (b"EXIT\r\n", 0))

    def test_exit_typed_in_two_parts(self):
        # Without line editing a read brings what has been typed so far.
        # The first half of EXIT is typed while a batch loads, and so is
        # there when its prompt shows, and the rest after the prompt: the
        # echo of the rest ends the line, and the program adds no fresh
        # one.  The load lines are more than the terminal holds, so the
        # batch is still loading when the first half is typed, whose echo
        # falls among them, maybe inside one.
        self.start(canonical=False)
        self.expect(PROMPT)
        self.type(b"\n" * 2000 + b"END\n")
        self.expect(LOADED)
        self.type(b"EX")
        self.assertEqual(self.expect(PROMPT).replace(b"EX", b"").count(LOADED), 1999)
        self.type(b"IT\r")
        self.assertEqual(self.drain(), (b"IT\r\n", 0))


class Readme(OnTerminal):
    """The README's example session is what a user really sees."""

    def session(self):
        """The README's session: the lines between "$ ormek" and "$"."""
        with open(os.path.join(SOURCE_DIR, "README.md"), "rb") as f:
            text = f.read()
        m = re.search(rb"\n\$ ormek\n(.*?\n)\$\n", text, re.S)
        self.assertIsNotNone(m, "no session in README.md")
        return m.group(1)

    def test_session(self):
        session = self.session()
        typed = [l[2:] for l in session.splitlines() if l.startswith(PROMPT)]
        self.assertEqual(typed, [b"add r1, r2", b"push 42", b"END", b"EXIT"])
        # Each line is typed once its prompt shows, as a user would.
        screen = b""
        for line in typed:
            screen += self.expect(PROMPT) + PROMPT
            self.type(line + b"\n")
        shown, status = self.drain()
        self.assertEqual(status, 0)
        self.assertEqual((screen + shown).replace(b"\r\n", b"\n"), session)


@unittest.skipUnless(BUILD_DIR, "install: ORMEK_BUILD_DIR names no build tree")
class Install(unittest.TestCase):
    """cmake --install puts the program and its manual where users look."""

    def test_install(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                           check=True, stdout=subprocess.DEVNULL, timeout=DEADLINE)
            program = os.path.join(prefix, "bin", "ormek")
            page = os.path.join(prefix, "share", "man", "man1", "ormek.1")
            self.assertTrue(os.access(program, os.X_OK))
            self.assertTrue(os.path.isfile(page))
            status, out, err = run(b"a\nEND\n", argv=command(program=program))
            self.assertEqual((status, err), (0, b""))
            self.assertEqual(split_output(self, out), (3, 1))
            if not shutil.which("groff"):
                self.skipTest("manual page not checked: no groff")
            lint = subprocess.run(["groff", "-man", "-ww", "-z", page],
                                  capture_output=True, timeout=DEADLINE)
            self.assertEqual((lint.returncode, lint.stderr), (0, b""))
            text = subprocess.run(["groff", "-man", "-Tutf8", page],
                                  capture_output=True, timeout=DEADLINE).stdout
            text = re.sub(rb".\x08", b"", text)   # no overstruck bold
            for section in (b"NAME", b"SYNOPSIS", b"DESCRIPTION", b"COMMANDS",
                            b"EXIT STATUS", b"EXAMPLES"):
                self.assertIn(b"\n" + section + b"\n", text)

    def test_manual_pipe_example(self):
        # The manual's pipe run, from a pipe that holds the whole input
        # before the program starts, prints what the page shows under it
        # (the page's lines lose their trailing spaces; "$" is the
        # caller's next prompt).
        with open(os.path.join(SOURCE_DIR, "man", "ormek.1"), "rb") as f:
            blocks = re.findall(rb"\n\.EX\n(.*?)\n\.EE\n", f.read(), re.S)
        shown = [b.split(b"\n") for b in blocks
                 if re.match(rb"\$ \\fBprintf '[^']*' \| ormek\\fP\n.*\n\$\Z", b, re.S)]
        self.assertEqual(len(shown), 1, "no pipe run with its output in the manual")
        typed, *lines = shown[0]
        data = re.search(rb"'([^']*)'", typed).group(1).replace(rb"\[rs]n", b"\n")
        r, w = os.pipe()
        os.write(w, data)
        os.close(w)
        try:
            status, out, err = run(stdin=r)
        finally:
            os.close(r)
        self.assertEqual((status, err), (0, b""))
        self.assertEqual([l.rstrip() for l in out.split(b"\n")], lines[:-1] + [b""])

    def test_builds_without_python(self):
        # Where there is no Python 3 the program still builds, with the
        # host's own compiler, and CMake says that the tests are off.
        with tempfile.TemporaryDirectory() as build:
            steps = (["cmake", "-S", SOURCE_DIR, "-B", build, "-DPython3_EXECUTABLE=/nonexistent"],
                     ["cmake", "--build", build, "--target", "ormek", "--parallel", "4"])
            said = b""
            for step in steps:
                done = subprocess.run(step, capture_output=True, timeout=45)
                self.assertEqual(done.returncode, 0, done.stdout[-2000:] + done.stderr[-2000:])
                said += done.stderr
            self.assertIn(b"ormek: the tests are off: they need Python 3", b" ".join(said.split()))
            self.assertFalse(os.path.exists(os.path.join(build, "tests")))
            status, out, err = run(b"a\nEND\n", argv=[os.path.join(build, "ormek")])
            self.assertEqual((status, err), (0, b""))
            self.assertEqual(split_output(self, out), (3, 1))


# The status of a run whose every case skipped, for ctest to report it as
# skipped rather than passed (SKIP_RETURN_CODE in tests/CMakeLists.txt).
ALL_SKIPPED = 77

if __name__ == "__main__":
    if not ORMEK:
        sys.exit("ORMEK must name the program under test")
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun > 0 and len(result.skipped) == result.testsRun:
        sys.exit(ALL_SKIPPED)
