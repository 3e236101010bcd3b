/*
 * The shell: greets the user, then prompts for each line, reads it, and
 * obeys it as a command word or queues it on t as an instruction.  It
 * reads standard input in pieces and cuts them into lines itself, makes
 * the handoffs (machine.h), grows the memory of its input buffer and of t
 * and gives it back, and at EXIT or the end of the input ends the program.
 * The routines follow the read from sh down, each after its first caller.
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
 * A read asks for read_max bytes at most, as cat reads, which halves the
 * reads of a file; a pipe seldom holds more than half of it.  A buffer
 * given back keeps room for one read.
 */
static const size_t read_max = 128 * 1024;
/*
 * Input that is always ready, from a file or a fast pipe, brings no read
 * that may wait, so the shell also hands over at the first read once it
 * has read handoff_after bytes since the last handoff.  So t holds at most
 * the batch left open at the last handoff, the line in hand then, however
 * long, and handoff_after bytes and one read more.  On a busy host each
 * handoff waits for the processor's turn on a CPU, and then for the
 * shell's; a larger handoff_after would touch more of t's pages for the
 * first time.
 */
static const size_t handoff_after = 2 * 1024 * 1024;
/*
 * A t that never grows past stack_kept bytes keeps its memory for good: a
 * stream of batches needs a little more than is read between two
 * handoffs.  A larger t, and an input buffer grown for a long line, keep
 * their memory while input keeps coming.  Once the input has paused for
 * pause_ms, as when the program waits for its user, both give back what
 * they do not need.  A pipe from a fast writer runs dry for far less.
 */
static const size_t stack_kept = 2 * handoff_after;
static const int pause_ms = 50;
/*
 * GNU's C library grows a buffer of over 128 KiB by remapping, which
 * copies nothing: there a buffer past remap_after bytes grows by whole
 * remap_steps.  Elsewhere it doubles, so that what growing copies adds up
 * to less than its final size.
 */
static const size_t remap_step = 1024 * 1024;
#ifdef __GLIBC__
static const size_t remap_after = 4 * remap_step;
#else
static const size_t remap_after = SIZE_MAX;
#endif

/* in[next, have) has been read and not yet returned by get_line. */
static struct buffer in;
static size_t next, have;
static size_t read_since_handoff;
static bool in_eof, in_tty;
static int in_err; /* why standard input failed, or 0 */

/* A load line came after the last prompt: the output ends a line. */
static bool at_line_start GUARDED_BY(stdout_lock);
/* The line being read has not had its prompt yet. */
static bool prompt_owed GUARDED_BY(stdout_lock);
/* On a terminal, the line in hand, and so its echo, came after its prompt. */
static bool typed_after_prompt;

/*
 * Marks a routine that may hand over: let go of both locks, wait while the
 * processor loads, and take them back.  What its caller read of t or of
 * the output's state is stale after the call: the open batch has moved to
 * the front of t, and the closed batches are loaded.
 */
#define HANDS_OVER

static const char *get_line(size_t *) HANDS_OVER REQUIRES(stdout_lock, t_lock);
static const char *read_line(void) HANDS_OVER REQUIRES(stdout_lock, t_lock);
static void read_input(void) HANDS_OVER REQUIRES(stdout_lock, t_lock);
static void read_after_handoff(void) HANDS_OVER REQUIRES(stdout_lock, t_lock);
static bool before_read(void) RELEASE(stdout_lock, t_lock);
static void hand_over(void) HANDS_OVER REQUIRES(stdout_lock, t_lock);
static void await_load(void) RELEASE(stdout_lock, t_lock);
static bool spare_memory(void) REQUIRES(t_lock);
static void give_back_on_pause(void) EXCLUDES(stdout_lock, t_lock);
static struct buffer shrink(struct buffer, size_t);
static size_t shrunk_size(size_t, size_t);
static bool read_more(void);
static int make_blocking(void);
static int poll_input(int);
static struct buffer grow(struct buffer, size_t) REQUIRES(stdout_lock, t_lock);
[[noreturn]] static void memory_ran_out(void) RELEASE(stdout_lock, t_lock);
static void push(const char *, size_t) REQUIRES(stdout_lock, t_lock);
static void close_batch(void) REQUIRES(t_lock);
[[noreturn]] static void exit_line(void) RELEASE(stdout_lock, t_lock);
[[noreturn]] static void power_off(bool) RELEASE(stdout_lock, t_lock);
static void lock_both(void) ACQUIRE(stdout_lock, t_lock);
static inline void prompt(void) REQUIRES(stdout_lock);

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
	lock_both();
	if (!is_os_booted)
		put(booting, sizeof booting - 1);
	put(banner, sizeof banner - 1);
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

/*
 * Prompts for the next line and returns it with its newline, if it has
 * one, in *n bytes, valid until the next call; null at the end of the
 * input or once it has failed, after which nothing is read.  Ends the
 * program if a write fails or memory runs out.
 */
static const char *
get_line(size_t *n)
{
	const char *line = in.bytes + next, *nl;

	if (next == have || (nl = static_cast<const char *>(
				 memchr(line, '\n', have - next))) == nullptr) {
		if ((nl = read_line()) == nullptr)
			return nullptr;
		line = in.bytes + next;
	} else {
		prompt();
		typed_after_prompt = false;
	}
	*n = static_cast<size_t>(nl + 1 - line);
	next += *n;
	return line;
}

/*
 * No whole line is in hand: reads until one is, or the input ends or
 * fails.  The line's prompt comes at the first handoff among its reads,
 * after the load lines of the batches closed before it; if none comes,
 * once the line is in hand, and those load lines at the next handoff.
 * Returns the newline that ends the line, or for a last line that has
 * none, its last byte; null at the end of the input or once it has
 * failed.  A line that a failed read cut short is not one the user
 * finished, so it is neither obeyed nor queued.  Each byte is scanned for
 * a newline once: in[next, next + scanned) holds none.  Ends the program
 * if a write fails or memory runs out.
 */
static const char *
read_line(void)
{
	size_t scanned = have - next;
	const char *nl = nullptr;

	prompt_owed = true;
	typed_after_prompt = false;
	while (in_err == 0 && !in_eof) {
		read_input();
		nl = static_cast<const char *>(memchr(
		    in.bytes + next + scanned, '\n', have - next - scanned));
		if (nl != nullptr)
			break;
		scanned = have - next;
		/* On a terminal the prompt is out, and the rest comes after. */
		typed_after_prompt = in_tty;
	}
	if (prompt_owed)
		prompt();
	if (nl != nullptr)
		return nl;
	return in_err != 0 || next == have ? nullptr : in.bytes + have - 1;
}

/*
 * Reads once more after in[next, have), which first moves to the front
 * of the buffer; the buffer grows, as grow says, if that leaves it full.
 * The read comes after a handoff where it may wait: on a terminal, or
 * where poll finds nothing ready or cannot tell.  A regular file is asked
 * too: the read of some waits (a tracing pipe, a file of a user-space file
 * system).  It also does once handoff_after bytes have been read since the
 * last handoff.  Otherwise it holds both locks.  If the input was
 * non-blocking after all, and another reader emptied it after the poll,
 * it is made blocking and read after a handoff.  Ends the program if a
 * write fails or memory runs out.
 */
static void
read_input(void)
{
	if (next > 0) {
		memmove(in.bytes, in.bytes + next, have - next);
		have -= next;
		next = 0;
	}
	if (have == in.size)
		in = grow(in, have + 1);
	if (in_tty || read_since_handoff >= handoff_after || poll_input(0) != 1)
		read_after_handoff();
	else if (!read_more() && (in_err = make_blocking()) == 0)
		read_after_handoff();
}

/*
 * Hands over, and reads holding neither lock, since the read may wait.
 * Meanwhile another program that shares the terminal or socket may make
 * it non-blocking again, which would make the output fail as soon as its
 * reader falls behind.  So it is made blocking again before the locks are
 * taken back, and a read that found it non-blocking is made again.  Ends
 * the program if a write fails.
 */
static void
read_after_handoff(void)
{
	bool done;
	int err;

	do {
		if (before_read())
			give_back_on_pause();
		done = read_more();
		err = make_blocking();
		lock_both();
	} while (!done && err == 0);
	if (!done)
		in_err = err;
}

/*
 * Hands over, which writes the prompt owed, and flushes the output, so
 * that the program never waits for input with output unwritten.  On a
 * terminal, a line that is not ready before its prompt goes out is typed
 * after it.  That is asked before the flush: a driver that answers the
 * prompt at once may type the line before a poll made after it.  Returns
 * whether memory can be given back.  Ends the program if a write fails.
 */
static bool
before_read(void)
{
	bool prompts = prompt_owed, spare;

	hand_over();
	spare = spare_memory();
	t_lock.unlock();
	if (prompts && in_tty)
		typed_after_prompt = poll_input(0) != 1;
	if (fflush(stdout) == EOF)
		out_failed();
	unlock_stdout();
	return spare;
}

/*
 * The handoff.  The processor then leaves t alone until the next END, so
 * the open batch moves to the front of t, where the loaded instructions
 * were.  The line being read gets its prompt here, after the load lines.
 * Ends the program if a write fails.
 */
static void
hand_over(void)
{
	await_load();
	lock_both();
	if (t.open_at > 0) {
		t.used -= t.open_at;
		memmove(t.buf.bytes, t.buf.bytes + t.open_at, t.used);
		t.open_at = 0;
	}
	read_since_handoff = 0;
	if (prompt_owed)
		prompt();
}

/*
 * Returns once the processor has loaded the closed batches.  When the two
 * share a CPU, this thread yields it, as the processor does when it has
 * nothing to do.  A relaxed load of the flag is enough.  Only this thread
 * sets it, at END, and its loads read nothing older than its own store;
 * the only store after that is the processor's, which clears it in a pass
 * under t_lock.  So a load that finds it clear has seen that pass, and
 * this thread takes t_lock, which the pass held, before it touches what
 * the pass touched.
 */
static void
await_load(void)
{
	if (t.to_load > 0)
		at_line_start = true;
	t_lock.unlock();
	unlock_stdout();
	while (is_finish.load(std::memory_order_relaxed))
		std::this_thread::yield();
}

/*
 * Whether giving back frees memory: of t, if past stack_kept, or of the
 * input buffer, which read_input has left holding in[0, have).
 */
static bool
spare_memory(void)
{
	return (t.buf.size > stack_kept &&
		   shrunk_size(t.buf.size, t.used) < t.buf.size) ||
	       shrunk_size(in.size, have) < in.size;
}

/*
 * Once the input has paused for pause_ms, what spare_memory found goes
 * back.  The processor leaves t alone until the next END, which only this
 * thread can bring, but t is changed under its lock all the same.
 */
static void
give_back_on_pause(void)
{
	if (poll_input(pause_ms) != 0)
		return;
	t_lock.lock();
	if (t.buf.size > stack_kept)
		t.buf = shrink(t.buf, t.used);
	t_lock.unlock();
	in = shrink(in, have);
}

/* buf given back down to shrunk_size, or as it was if it cannot shrink. */
static struct buffer
shrink(struct buffer buf, size_t held)
{
	size_t shrunk = shrunk_size(buf.size, held);
	char *moved;

	if (shrunk == buf.size)
		return buf;
	moved = static_cast<char *>(realloc(buf.bytes, shrunk));
	if (moved != nullptr)
		buf = {moved, shrunk};
	return buf;
}

/* size halved while half still holds the held bytes and a read. */
static size_t
shrunk_size(size_t size, size_t held)
{
	while (size / 2 >= held + read_max)
		size /= 2;
	return size;
}

/*
 * One read after in[0, have), of read_max bytes at most however long a
 * line has made the buffer, and what it brought: bytes, the end of the
 * input, or its failure.  False, with nothing changed, if the input was
 * non-blocking and had nothing.
 */
static bool
read_more(void)
{
	size_t left = in.size - have;
	ssize_t got;

	got = read(
	    STDIN_FILENO, in.bytes + have, left < read_max ? left : read_max);
	if (got > 0) {
		have += static_cast<size_t>(got);
		read_since_handoff += static_cast<size_t>(got);
	} else if (got == 0)
		in_eof = true;
	else if (errno == EAGAIN || errno == EWOULDBLOCK)
		return false;
	else if (errno != EINTR)
		in_err = errno;
	return true;
}

/*
 * A non-blocking standard input is made blocking, as a shell does, so
 * that the shell waits for it in a read.  On a terminal or a socket
 * standard output is most often the same file description, which then
 * blocks too, rather than fail when its reader falls behind.  Returns 0,
 * or the errno of the fcntl that failed.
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

/* What poll says of standard input within ms milliseconds: 1 if ready. */
static int
poll_input(int ms)
{
	struct pollfd input = {STDIN_FILENO, POLLIN, 0};

	return poll(&input, 1, ms);
}

/*
 * buf grown to hold need bytes, more than it has: to the least of read_max
 * times a power of two that does, or past remap_after, to need rounded up
 * to whole remap_steps.  Ends the program if memory runs out, or if need
 * is past the largest such power, which the doubling would wrap to 0: only
 * a 32-bit build could meet one, and its realloc fails first.  The locks
 * are needed only for that way out.
 */
static struct buffer
grow(struct buffer buf, size_t need)
{
	size_t grown = read_max;
	char *moved;

	while (grown < need) {
		if (grown > SIZE_MAX / 2)
			memory_ran_out();
		grown *= 2;
	}
	if (grown > remap_after)
		grown = (need + remap_step - 1) / remap_step * remap_step;
	if ((moved = static_cast<char *>(realloc(buf.bytes, grown))) == nullptr)
		memory_ran_out();
	return {moved, grown};
}

/*
 * Memory has run out for the input buffer or for t.  The processor needs
 * none to load, so the closed batches load first, as before a read
 * error's report; the open batch is dropped, as at EXIT.
 */
static void
memory_ran_out(void)
{
	await_load();
	out_of_memory();
}

/*
 * Queues an instruction in the open batch; t grows as grow says.  Ends
 * the program if memory runs out, and needs standard output's lock only
 * for that, as grow does.
 */
static void
push(const char *line, size_t n)
{
	if (t.used + n + 1 > t.buf.size)
		t.buf = grow(t.buf, t.used + n + 1);
	memcpy(t.buf.bytes + t.used, line, n);
	t.used += n;
	t.buf.bytes[t.used++] = '\n';
	t.open++;
}

/* END: the open batch is closed, and the next one opens after it. */
static void
close_batch(void)
{
	t.to_load += t.open;
	t.open = 0;
	t.open_at = t.used;
	is_finish.store(true, std::memory_order_relaxed);
}

/*
 * EXIT: what was read past its line goes back to a seekable input, so
 * that the next reader of the same file description starts right after
 * it; from a pipe or a terminal it is gone, as from any buffered reader.
 * The line's own echo has ended the line after its prompt only if the
 * line came after the prompt, ended with a newline, not a Ctrl-D, and the
 * terminal echoed that newline: with ECHO, or with ECHONL where it edits
 * lines (ICANON).
 */
static void
exit_line(void)
{
	struct termios term;

	if (have > next)
		lseek(STDIN_FILENO, -static_cast<off_t>(have - next), SEEK_CUR);
	power_off(typed_after_prompt && in.bytes[next - 1] == '\n' &&
		  tcgetattr(STDIN_FILENO, &term) == 0 &&
		  ((term.c_lflag & ECHO) != 0 ||
		      (term.c_lflag & (ICANON | ECHONL)) == (ICANON | ECHONL)));
}

/*
 * Ends the process once the closed batches are loaded and the output is
 * out; the open batch is dropped.  A failed input ends it with status 1,
 * and the rest with 0.  On a terminal the user's next prompt gets a line
 * of its own, unless the last load line, or the echo of the line just
 * typed, has already ended the line.  _exit leaves the shared state
 * alone rather than destroying it under the processor.
 */
static void
power_off(bool echoed)
{
	await_load();
	if (in_err != 0)
		fatal("standard input", in_err);
	lock_stdout();
	if (!at_line_start && !echoed && isatty(STDOUT_FILENO))
		put("\n", 1);
	if (fflush(stdout) == EOF)
		out_failed();
	_exit(0);
}

/* Both locks, in the order that t_lock's declaration gives. */
static void
lock_both(void)
{
	lock_stdout();
	t_lock.lock();
}

/* A failed write ends the program. */
static inline void
prompt(void)
{
	if (putc_unlocked('#', stdout) == EOF ||
	    putc_unlocked(' ', stdout) == EOF)
		out_failed();
	at_line_start = false;
	prompt_owed = false;
}
