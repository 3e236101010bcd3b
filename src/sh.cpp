/*
 * The shell: greets the user, then prompts, reads a line and either obeys
 * it as a command word or queues it for the processor as an instruction.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include <thread>

#include "machine.h"

static const char banner[] =
    "=================================================================\n"
    "                          WELCOME TO ORMEK                       \n"
    "=================================================================\n";

/*
 * Standard input is read by the block and cut into lines here, so that
 * the shell goes to the system only when it holds no whole line.  It
 * hands what it has queued over to the processor (hand_over), and
 * flushes the output once that is loaded, only before a read that may
 * wait: one from a terminal, where a read brings a line, or when poll
 * finds nothing ready; and, so that what is queued stays bounded, once
 * it has read a MiB since the last handoff.  So a slow writer, or a pipe
 * holding half a line, sees every prompt and load line before the shell
 * waits, while a file or a fast pipe costs a handoff a MiB: on a busy
 * machine each one waits for the processor's turn on a CPU.  Between
 * handoffs the shell holds standard output and t_lock (machine.h).
 * in[next, end) is what has been read and not yet taken.
 */
static const size_t block = 64 * 1024;
static const size_t most = 1024 * 1024;
static char *in;
static size_t in_size, next, end;
static size_t taken; /* bytes read since the last handoff */
static bool in_eof, in_tty;
static int in_err; /* why standard input failed, or 0 */

/* A load line came after the last prompt: the output ends a line. */
static bool at_line_start;

static void
flush(void)
{
	if (fflush(stdout) == EOF)
		out_failed();
}

/*
 * Called holding both locks; returns holding neither, once no batch is
 * closed and all that both threads wrote is out.  The processor loads the
 * batch meanwhile, on this CPU too when the two share one: this thread
 * yields to it, as the processor yields when it has nothing to do.
 */
static void
hand_over(void)
{
	if (is_finish.load(std::memory_order_relaxed) && t.n > 0)
		at_line_start = true;
	t_lock.unlock();
	funlockfile(stdout);
	while (is_finish.load(std::memory_order_relaxed))
		std::this_thread::yield();
	flush();
}

/*
 * Appends an instruction to t.  Its room doubles as it fills, so the
 * lines of a batch of any size are copied once; glibc moves a large
 * block to its new room by remapping it, with no copy at all.
 */
static void
push(const char *line, size_t n)
{
	size_t need = t.size + n + 1, room = t.room > 0 ? t.room : block;
	char *bytes;

	if (need > t.room) {
		while (room < need)
			room *= 2;
		if ((bytes = static_cast<char *>(realloc(t.bytes, room))) ==
		    nullptr)
			out_of_memory();
		t.bytes = bytes;
		t.room = room;
	}
	memcpy(t.bytes + t.size, line, n);
	t.bytes[t.size + n] = '\n';
	t.size = need;
	t.n++;
}

/* Whether a read now would wait, or poll cannot tell. */
static bool
would_wait(void)
{
	struct pollfd input = {STDIN_FILENO, POLLIN, 0};

	return poll(&input, 1, 0) != 1;
}

/*
 * Makes room for another read: what is left of a line goes to the front
 * of the buffer, which is then the smallest block-sized power of two
 * that leaves room to read.  So a buffer that a long line fills doubles,
 * and one that held a long line goes back to a block once it is taken.
 */
static void
make_room(void)
{
	size_t size = block;
	char *moved;

	if (next > 0) {
		memmove(in, in + next, end - next);
		end -= next;
		next = 0;
	}
	while (size <= end)
		size *= 2;
	if (size == in_size)
		return;
	if ((moved = static_cast<char *>(realloc(in, size))) != nullptr) {
		in = moved;
		in_size = size;
	} else if (size > in_size)
		out_of_memory();
}

/*
 * The next line with its newline, if it has one, in *n bytes; null at
 * the end of input or once it has failed.  A last line that has no
 * newline ends at the end of input, but not at an error: a line that a
 * failed read cut short is not one the user finished, so it is neither
 * obeyed nor queued.  The line stays valid until the next call.  End of
 * input and errors are final: nothing is read after either.
 */
static const char *
get_line(size_t *n)
{
	size_t scanned = next; /* no newline in in[next, scanned) */
	const char *line, *nl;
	bool handing;
	ssize_t got;
	int err;

	for (;;) {
		if (end > scanned &&
		    (nl = static_cast<const char *>(
			 memchr(in + scanned, '\n', end - scanned))) != nullptr)
			break;
		if (in_err != 0 || (in_eof && next == end))
			return nullptr;
		if (in_eof) {
			nl = in + end - 1;
			break;
		}
		scanned = end - next;
		make_room();
		if ((handing = in_tty || taken >= most || would_wait()))
			hand_over();
		/*
		 * A block at most, however large a long line has made the
		 * buffer, so that one read never brings more than a block of
		 * the lines after it.
		 */
		got = read(STDIN_FILENO, in + end,
		    in_size - end < block ? in_size - end : block);
		err = errno;
		if (handing) {
			flockfile(stdout);
			t_lock.lock();
			taken = 0;
		}
		if (got > 0) {
			end += static_cast<size_t>(got);
			taken += static_cast<size_t>(got);
		} else if (got == 0)
			in_eof = true;
		else if (err != EINTR)
			in_err = err;
	}
	line = in + next;
	*n = static_cast<size_t>(nl + 1 - line);
	next += *n;
	return line;
}

/*
 * Ends the process once its output is out.  _exit leaves the shared state
 * alone rather than destroying it under the processor.
 */
[[noreturn]] static void
power_off(void)
{
	flush();
	_exit(0);
}

/*
 * EXIT: a batch closed since the last handoff, if any, is dropped; the
 * caller holds both locks, so the processor has loaded none of it, and
 * none of its load lines is half written.  What was read past the EXIT
 * line goes back to a seekable input, so that the next reader of the same
 * open file starts right after it.  From a pipe or a terminal it is gone,
 * as from any buffered reader.
 */
[[noreturn]] static void
exit_line(void)
{
	if (end > next)
		lseek(STDIN_FILENO, -static_cast<off_t>(end - next), SEEK_CUR);
	power_off();
}

/*
 * End of input: let the processor finish the batch that END closed, then
 * stop.  Instructions still queued then are dropped, as on EXIT.  On a
 * terminal the user's next prompt gets a line of its own.
 */
[[noreturn]] static void
hang_up(void)
{
	hand_over();
	flockfile(stdout);
	if (!at_line_start && isatty(STDOUT_FILENO))
		put("\n", 1);
	power_off();
}

void
sh(void)
{
	static const char booting[] = "BOOTING OPERATING SYSTEM...\n";
	const char *line;
	size_t n;

	in_tty = isatty(STDIN_FILENO);
	flockfile(stdout);
	if (!is_os_booted)
		put(booting, sizeof booting - 1);
	put(banner, sizeof banner - 1);
	t_lock.lock();
	for (;;) {
		if (putc_unlocked('#', stdout) == EOF ||
		    putc_unlocked(' ', stdout) == EOF)
			out_failed();
		at_line_start = false;
		if ((line = get_line(&n)) == nullptr)
			break;
		while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
			n--;
		if (n == 4 && memcmp(line, "EXIT", 4) == 0)
			exit_line();
		if (n == 3 && memcmp(line, "END", 3) == 0)
			is_finish.store(true, std::memory_order_relaxed);
		else
			push(line, n);
	}
	if (in_err != 0)
		fatal("standard input", in_err);
	hang_up();
}
