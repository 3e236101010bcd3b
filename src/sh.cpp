/*
 * The shell: greets the user, then prompts, reads a line and either obeys
 * it as a command word or queues it for the processor as an instruction.
 */
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "machine.h"

static const char banner[] =
    "=================================================================\n"
    "                          WELCOME TO ORMEK                       \n"
    "=================================================================\n";

/*
 * Standard input is read by the block and cut into lines here, so that
 * the shell goes to the system only when it holds no whole line.  Before
 * a read that may wait (may_wait) it hands what END has closed over to
 * the processor and waits until that is loaded (hand_over); only then
 * does it write the prompt, and it flushes the output just before the
 * read, so that the program never waits with a load line or a prompt
 * unwritten (machine.h).  A read may wait from a terminal, where a read
 * brings a line, or when poll finds nothing ready; so that what is queued
 * stays bounded, the shell also hands over once it has read its most
 * since the last handoff.  A file or a fast pipe thus costs a handoff
 * every 2 MiB: on a busy machine each one waits for the processor's turn
 * on a CPU, and then for the shell's.  A larger most would touch more of
 * t's pages for the first time.  A read takes a block at most, 128 KiB as
 * cat reads, which halves the reads of a file; a pipe seldom holds more
 * than half of it.  The shell holds standard output and t_lock, except
 * while it waits for a batch to load and during a read that may wait.
 * in[next, end) is what has been read and not yet taken.
 */
static const size_t block = 128 * 1024;
static const size_t most = 2 * 1024 * 1024;
static char *in;
static size_t in_size, next, end;
static size_t taken; /* bytes read since the last handoff */
static bool in_eof, in_tty;
static int in_err; /* why standard input failed, or 0 */

/*
 * The room that t keeps for good: a stream of batches takes a little
 * more than what is read between two handoffs, and keeps its pages.  A
 * room that has grown past it, and the room that a long line took in the
 * input buffer, stay while input streams, so that the next large batch
 * or the rest of a long line reuses their pages rather than ask the
 * system for new ones at every handoff.  They go back whole once the
 * input has paused for lull milliseconds, as when the program waits for
 * its user, so that it waits in the least memory.  A pipe from a fast
 * writer runs dry for far less than that.
 */
static const size_t keep = 2 * most;
static const int lull = 50;

/* A load line came after the last prompt: the output ends a line. */
static bool at_line_start;
/* The line being read has not had its prompt yet. */
static bool owed;
/*
 * On a terminal, the line in hand was not yet whole when its prompt
 * showed: its echo, if the terminal echoes, came after the prompt.
 */
static bool echo_after;

static inline void
prompt(void)
{
	if (putc_unlocked('#', stdout) == EOF ||
	    putc_unlocked(' ', stdout) == EOF)
		out_failed();
	at_line_start = false;
	owed = false;
}

static void
flush(void)
{
	if (fflush(stdout) == EOF)
		out_failed();
}

/*
 * Called holding both locks; returns holding neither, once the batches
 * that END has closed are loaded.  The processor loads them meanwhile, on
 * this CPU too when the two share one: this thread yields to it, as the
 * processor yields when it has nothing to do.
 */
static void
await_load(void)
{
	if (t.n > 0)
		at_line_start = true;
	t_lock.unlock();
	funlockfile(stdout);
	while (is_finish.load(std::memory_order_relaxed))
		std::this_thread::yield();
}

/*
 * Memory has run out for the input buffer or for t, which only grow while
 * the shell holds both locks.  Loading takes none, so what END has closed
 * loads first, as before a read error's report; the open batch is
 * dropped, as at EXIT.
 */
[[noreturn]] static void
out_of_room(void)
{
	await_load();
	out_of_memory();
}

/*
 * The smallest room of a block times a power of two that holds need
 * bytes.  A need past the largest such room, which the doubling would
 * wrap to 0, ends the program: only a 32-bit build could meet one, with
 * half its address space in t, and its realloc fails first.
 */
static size_t
room_for(size_t need)
{
	size_t size = block;

	while (size < need) {
		if (size > SIZE_MAX / 2)
			out_of_room();
		size *= 2;
	}
	return size;
}

/*
 * Gives *bytes, of *room bytes, the room for need bytes, more than it
 * has.  A buffer that cannot grow ends the program (out_of_room), so it
 * grows only where the shell holds both locks.
 */
static void
grow(char **bytes, size_t *room, size_t need)
{
	size_t size = room_for(need);
	char *moved;

	if ((moved = static_cast<char *>(realloc(*bytes, size))) == nullptr)
		out_of_room();
	*bytes = moved;
	*room = size;
}

/*
 * The room that giving back leaves of room bytes for need bytes: room
 * halved while half of it still holds them, and never below a block.
 */
static size_t
shrunk(size_t room, size_t need)
{
	while (room > block && room / 2 >= need)
		room /= 2;
	return room;
}

/*
 * Gives back what *bytes, of *room bytes, holds past the room for need
 * bytes.  It never asks for more, and a buffer that cannot shrink stays
 * as it was, so nothing here can end the program: it may be called with
 * t_lock alone held.
 */
static void
shrink(char **bytes, size_t *room, size_t need)
{
	size_t size = shrunk(*room, need);
	char *moved;

	if (size < *room &&
	    (moved = static_cast<char *>(realloc(*bytes, size))) != nullptr) {
		*bytes = moved;
		*room = size;
	}
}

/* What is left of the input goes to the front of the buffer. */
static void
shift_input(void)
{
	if (next > 0) {
		memmove(in, in + next, end - next);
		end -= next;
		next = 0;
	}
}

/*
 * Lets the processor load what END has closed, and takes both locks
 * back.  The processor is idle now, and stays so until the next END;
 * t_lock still orders its last change to t before these: the open batch
 * moves to the front of t, where the lines loaded were.  The line being
 * read gets its prompt here, after the load lines.
 */
static void
hand_over(void)
{
	await_load();
	flockfile(stdout);
	t_lock.lock();
	if (t.open_at > 0) {
		memmove(t.bytes, t.bytes + t.open_at, t.size - t.open_at);
		t.size -= t.open_at;
		t.open_at = 0;
	}
	taken = 0;
	if (owed)
		prompt();
}

/*
 * Whether t or the input buffer has room to give back: more than t keeps
 * for good and than the open batch needs, or more than the line in hand
 * needs.  Called holding t_lock, after shift_input.
 */
static bool
spare(void)
{
	return (t.room > keep && shrunk(t.room, t.size) < t.room) ||
	       shrunk(in_size, end + 1) < in_size;
}

/*
 * The input has paused: the program waits, so what spare found goes
 * back.  The processor stays idle until the next END, which only this
 * thread can bring, but t is changed under its lock all the same.
 */
static void
give_back(void)
{
	t_lock.lock();
	if (t.room > keep)
		shrink(&t.bytes, &t.room, t.size);
	t_lock.unlock();
	shrink(&in, &in_size, end + 1);
}

/*
 * Appends an instruction to the open batch.  The room doubles as it
 * fills, so growing it copies the lines of a batch of any size once at
 * most, or not at all where the C library grows a large block by
 * remapping it.
 */
static void
push(const char *line, size_t n)
{
	if (t.size + n + 1 > t.room)
		grow(&t.bytes, &t.room, t.size + n + 1);
	memcpy(t.bytes + t.size, line, n);
	t.size += n;
	t.bytes[t.size++] = '\n';
	t.open++;
}

/* END: the open batch is closed, and the next one opens after it. */
static void
close_batch(void)
{
	t.n += t.open;
	t.open = 0;
	t.open_at = t.size;
	is_finish.store(true, std::memory_order_relaxed);
}

/*
 * Whether the next read may wait: on a terminal, or when poll finds
 * nothing ready or cannot tell; or the shell has read its most.  A
 * regular file is asked too: most are always ready, but the read of some
 * waits (a tracing pipe, a file of a user-space file system).
 */
static bool
may_wait(void)
{
	struct pollfd input = {STDIN_FILENO, POLLIN, 0};

	return in_tty || taken >= most || poll(&input, 1, 0) != 1;
}

/*
 * A non-blocking standard input is made blocking, as a shell does, so
 * that the shell waits for it in a read.  On a terminal or a socket
 * standard output is most often the same open file, which then blocks
 * too, rather than fail when its reader falls behind.  0, or why the
 * mode could not be read or changed.
 */
static int
make_blocking(void)
{
	int flags = fcntl(STDIN_FILENO, F_GETFL);

	if (flags == -1 ||
	    ((flags & O_NONBLOCK) != 0 &&
		fcntl(STDIN_FILENO, F_SETFL, flags & ~O_NONBLOCK) == -1))
		return errno;
	return 0;
}

/*
 * Runs just before a read that may wait, holding both locks, and returns
 * holding neither: hands over, which writes the prompt owed, and flushes
 * the output.  On a terminal, a line that is not ready before its prompt
 * goes out is typed after it, and so is its echo.  That is asked before
 * the flush: a driver that answers the prompt at once may type the line
 * before a look made after it.  If the input then pauses, what spare
 * finds goes back.
 */
static void
before_wait(void)
{
	struct pollfd input = {STDIN_FILENO, POLLIN, 0};
	bool shown = owed, idle;

	hand_over();
	idle = spare();
	t_lock.unlock();
	if (shown && in_tty)
		echo_after = poll(&input, 1, 0) != 1;
	flush();
	funlockfile(stdout);
	if (idle && poll(&input, 1, lull) == 0)
		give_back();
}

/*
 * Reads once more after in[next, end); wait says that the read may wait,
 * and so is made with neither lock held (before_wait).  While it waits,
 * the mode of the input may change under it: a terminal or a socket
 * shared with another program, made non-blocking again, would make the
 * output fail as soon as its reader falls behind, so a read that may have
 * waited makes it blocking again before the shell takes what it brought.
 * The buffer grows here, doubling as a long line fills it, and a read
 * brings a block at most, however large a long line has made it, so that
 * one read never brings more than a block of the lines after it.
 */
static void
read_input(bool wait)
{
	bool would_block;
	ssize_t got;
	int err, mode;

	shift_input();
	if (end == in_size)
		grow(&in, &in_size, end + 1);
	for (;;) {
		if (wait)
			before_wait();
		got = read(STDIN_FILENO, in + end,
		    in_size - end < block ? in_size - end : block);
		err = errno;
		would_block =
		    got == -1 && (err == EAGAIN || err == EWOULDBLOCK);
		mode = wait || would_block ? make_blocking() : 0;
		if (wait) {
			flockfile(stdout);
			t_lock.lock();
		}
		if (!would_block)
			break;
		/*
		 * Made non-blocking again by another program, or emptied by
		 * another reader after poll found it ready: hand over, and
		 * wait in a read, as for an input that may wait.
		 */
		if (mode != 0) {
			in_err = mode;
			return;
		}
		wait = true;
	}
	if (got > 0) {
		end += static_cast<size_t>(got);
		taken += static_cast<size_t>(got);
	} else if (got == 0)
		in_eof = true;
	else if (err != EINTR)
		in_err = err;
}

/*
 * No whole line is in hand: reads until one is, or the input ends or
 * fails, handing over before each read that may wait.  The line's prompt
 * comes after the first handoff, or once the line is in hand if none
 * comes between its reads, so that the load lines of what END closed
 * come before it either way.  Returns the newline that ends the line, or
 * for a last line that has none, its last byte; null at the end of input
 * or once it has failed.  A line that a failed read cut short is not one
 * the user finished, so it is neither obeyed nor queued.  Each byte is
 * scanned for a newline once: in[next, next + clean) holds none.
 */
static const char *
read_line(void)
{
	size_t clean = end - next;
	const char *nl;

	owed = true;
	echo_after = false;
	nl = nullptr;
	while (in_err == 0 && !in_eof) {
		read_input(may_wait());
		if ((nl = static_cast<const char *>(memchr(in + next + clean,
			 '\n', end - next - clean))) != nullptr)
			break;
		clean = end - next;
		/* On a terminal the prompt is out, and the rest comes after. */
		echo_after = in_tty;
	}
	if (owed)
		prompt();
	if (nl != nullptr)
		return nl;
	return in_err != 0 || next == end ? nullptr : in + end - 1;
}

/*
 * Prompts for the next line and returns it with its newline, if it has
 * one, in *n bytes; null at the end of input or once it has failed.  The
 * line stays valid until the next call.  End of input and errors are
 * final: nothing is read after either.
 */
static const char *
get_line(size_t *n)
{
	const char *line = in + next, *nl;

	if (next == end || (nl = static_cast<const char *>(
				memchr(line, '\n', end - next))) == nullptr) {
		if ((nl = read_line()) == nullptr)
			return nullptr;
		line = in + next;
	} else {
		prompt();
		echo_after = false;
	}
	*n = static_cast<size_t>(nl + 1 - line);
	next += *n;
	return line;
}

/*
 * Ends the process once the batches that END has closed are loaded and
 * the output is out; the open batch is dropped.  On a terminal the
 * user's next prompt gets a line of its own, unless the last load line,
 * or the echo of the line just typed, has already ended the line.  _exit
 * leaves the shared state alone rather than destroying it under the
 * processor.
 */
[[noreturn]] static void
power_off(bool echoed)
{
	await_load();
	if (in_err != 0)
		fatal("standard input", in_err);
	flockfile(stdout);
	if (!at_line_start && !echoed && isatty(STDOUT_FILENO))
		put("\n", 1);
	flush();
	_exit(0);
}

/*
 * EXIT: what was read past its line goes back to a seekable input, so
 * that the next reader of the same open file starts right after it.  On
 * a pipe or a terminal the seek fails, and what was read ahead is gone,
 * as from any buffered reader.
 * The line's own echo has ended the line after its prompt only if the
 * line came after the prompt, ended with a newline, not a Ctrl-D, and
 * the terminal echoed that newline: with ECHO, or with ECHONL where it
 * edits lines.
 */
[[noreturn]] static void
exit_line(void)
{
	struct termios mode;
	tcflag_t nl = ICANON | ECHONL;

	if (end > next)
		lseek(STDIN_FILENO, -static_cast<off_t>(end - next), SEEK_CUR);
	power_off(echo_after && in[next - 1] == '\n' &&
		  tcgetattr(STDIN_FILENO, &mode) == 0 &&
		  ((mode.c_lflag & ECHO) != 0 || (mode.c_lflag & nl) == nl));
}

void
sh(void)
{
	static const char booting[] = "BOOTING OPERATING SYSTEM...\n";
	const char *line;
	size_t n;

	/*
	 * Before the banner, so that a terminal shared as both ends blocks
	 * for it too.  A mode that cannot be read or changed shows in the
	 * first read, if at all.
	 */
	make_blocking();
	in_tty = isatty(STDIN_FILENO);
	flockfile(stdout);
	if (!is_os_booted)
		put(booting, sizeof booting - 1);
	put(banner, sizeof banner - 1);
	t_lock.lock();
	for (;;) {
		if ((line = get_line(&n)) == nullptr)
			power_off(false);
		while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
			n--;
		if (n == 4 && memcmp(line, "EXIT", 4) == 0)
			exit_line();
		if (n == 3 && memcmp(line, "END", 3) == 0)
			close_batch();
		else
			push(line, n);
	}
}
