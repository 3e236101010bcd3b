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
 * hands what END has closed over to the processor, and flushes the
 * output once that is loaded (ready_to_wait), only before a read that
 * may wait: one from a terminal, where a read brings a line, or when
 * poll finds nothing ready, or when a non-blocking input has nothing;
 * and, so that what is queued stays bounded, once it has read its most
 * since the last handoff.  So a slow writer, or a pipe holding half a
 * line, sees every prompt and load line before the shell waits, while a
 * file or a fast pipe costs a handoff every 2 MiB: on a busy machine each
 * one waits for the processor's turn on a CPU, and then for the shell's.
 * A larger most would touch more of t's pages for the first time.
 * Between handoffs the shell holds standard output and t_lock
 * (machine.h).  in[next, end) is what has been read and not yet taken.
 */
static const size_t block = 64 * 1024;
static const size_t most = 2 * 1024 * 1024;
static char *in;
static size_t in_size, next, end;
static size_t taken; /* bytes read since the last handoff */
static bool in_eof, in_tty;
static int in_err; /* why standard input failed, or 0 */

/*
 * The room that t keeps between batches: a stream of batches takes a
 * little more than what is read between two handoffs, and keeps its
 * pages.  The room that a larger batch took goes back once it is loaded.
 */
static const size_t keep = 2 * most;

/* A load line came after the last prompt: the output ends a line. */
static bool at_line_start;

static void
flush(void)
{
	if (fflush(stdout) == EOF)
		out_failed();
}

/*
 * Gives *bytes, of *room bytes, the smallest room of a block times a
 * power of two that holds need bytes.  A buffer that cannot grow ends the
 * program; one that cannot shrink stays as it was.
 */
static void
fit(char **bytes, size_t *room, size_t need)
{
	size_t size = block;
	char *moved;

	while (size < need)
		size *= 2;
	if (size == *room)
		return;
	if ((moved = static_cast<char *>(realloc(*bytes, size))) != nullptr) {
		*bytes = moved;
		*room = size;
	} else if (size > *room)
		out_of_memory();
}

/*
 * Called holding both locks; returns holding neither, once the batches
 * that END has closed are loaded.  The processor loads them meanwhile, on
 * this CPU too when the two share one: this thread yields to it, as the
 * processor yields when it has nothing to do.
 */
static void
hand_over(void)
{
	if (t.n > 0)
		at_line_start = true;
	t_lock.unlock();
	funlockfile(stdout);
	while (is_finish.load(std::memory_order_relaxed))
		std::this_thread::yield();
}

/*
 * Before a read that may wait: hand over, and once the batches are
 * loaded, the open batch moves to the front of t, where the lines loaded
 * were, the room that a large batch took goes back, and all that both
 * threads wrote is out.  The processor is idle now, and stays so until
 * the next END; t_lock still orders its last change to t before these.
 */
static void
ready_to_wait(void)
{
	hand_over();
	t_lock.lock();
	if (t.open_at > 0) {
		memmove(t.bytes, t.bytes + t.open_at, t.size - t.open_at);
		t.size -= t.open_at;
		t.open_at = 0;
	}
	if (t.room > keep)
		fit(&t.bytes, &t.room, t.size);
	t_lock.unlock();
	flush();
}

/*
 * Appends an instruction to the open batch.  The room doubles as it
 * fills, so growing it copies the lines of a batch of any size once at
 * most; glibc moves a large block to its new room by remapping it, with
 * no copy at all.
 */
static void
push(const char *line, size_t n)
{
	size_t need = t.size + n + 1;

	if (need > t.room)
		fit(&t.bytes, &t.room, need);
	memcpy(t.bytes + t.size, line, n);
	t.bytes[t.size + n] = '\n';
	t.size = need;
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

/* Whether a read now would wait, or poll cannot tell. */
static bool
would_wait(void)
{
	struct pollfd input = {STDIN_FILENO, POLLIN, 0};

	return poll(&input, 1, 0) != 1;
}

/*
 * A non-blocking standard input that has nothing to give: wait for it,
 * holding neither lock, as a read would.  0 once it is ready, or why
 * poll failed.
 */
static int
await_input(void)
{
	struct pollfd input = {STDIN_FILENO, POLLIN, 0};

	return poll(&input, 1, -1) >= 0 || errno == EINTR ? 0 : errno;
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
	if (next > 0) {
		memmove(in, in + next, end - next);
		end -= next;
		next = 0;
	}
	fit(&in, &in_size, end + 1);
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
			ready_to_wait();
		/*
		 * A block at most, however large a long line has made the
		 * buffer, so that one read never brings more than a block of
		 * the lines after it.
		 */
		got = read(STDIN_FILENO, in + end,
		    in_size - end < block ? in_size - end : block);
		err = errno;
		if (got < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
			if (!handing)
				ready_to_wait();
			handing = true;
			if ((err = await_input()) == 0)
				err = EINTR; /* read again */
		}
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
 * EXIT: the batches that END has closed are loaded first, as at the end
 * of input; the open batch is dropped.  What was read past the EXIT line
 * goes back to a seekable input, so that the next reader of the same
 * open file starts right after it.  From a pipe or a terminal it is gone,
 * as from any buffered reader.
 */
[[noreturn]] static void
exit_line(void)
{
	if (end > next)
		lseek(STDIN_FILENO, -static_cast<off_t>(end - next), SEEK_CUR);
	hand_over();
	power_off();
}

/*
 * End of input, or a read that failed: the batches that END has closed
 * are loaded, the open batch is dropped, and the program ends, with the
 * error if there was one.  On a terminal the user's next prompt gets a
 * line of its own.
 */
[[noreturn]] static void
hang_up(void)
{
	hand_over();
	if (in_err != 0)
		fatal("standard input", in_err);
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
			hang_up();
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
