/*
 * The shell: greets the user, then prompts, reads a line and either obeys
 * it as a command word or queues it for the processor as an instruction.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <time.h>
#include <unistd.h>

#include "machine.h"

static const char banner[] =
    "=================================================================\n"
    "                          WELCOME TO ORMEK                       \n"
    "=================================================================\n";

/*
 * Standard input is read by the block and cut into lines here, so that
 * the shell goes to the system only when it holds no whole line.  Only
 * there can it wait, so only there is the prompt flushed: a file or a
 * fast pipe costs a flush a block, while a terminal, a slow writer or a
 * pipe holding half a line still sees every prompt before the shell
 * waits.  in[next, end) is what has been read and not yet taken.
 *
 * Between two reads standard output is the shell's: it takes the stream's
 * lock once a block, not once a prompt.  The processor only ever tries
 * that lock, and takes the stack lock only once it holds the stream, so
 * its load lines wait for the shell's next read, where the shell lets go
 * of the stream for as long as it waits; meanwhile the stack lock is the
 * shell's alone.  A batch that END closes therefore also takes every line
 * pushed before the processor has loaded it all, which from a file or a
 * fast pipe can be every line until the input pauses.
 */
static const size_t block = 64 * 1024;
static char *in;
static size_t in_size, next, end;
static bool in_eof;
static int in_err; /* why standard input failed, or 0 */

/*
 * Why standard output first failed, or 0.  stdio keeps only a sticky
 * error flag, and errno is long gone by the time the machine stops.
 */
static int out_err;

static void
put(const char *s, size_t n)
{
	fwrite(s, 1, n, stdout);
}

static void
flush(void)
{
	if (fflush(stdout) == EOF && out_err == 0)
		out_err = errno;
}

/*
 * Makes room for another read: what is left of a line goes to the front
 * of the buffer, and a buffer that the line fills is doubled.
 */
static void
make_room(void)
{
	size_t size = in_size == 0 ? block : 2 * in_size;
	char *grown;

	if (next > 0) {
		memmove(in, in + next, end - next);
		end -= next;
		next = 0;
	}
	if (end < in_size)
		return;
	if ((grown = static_cast<char *>(realloc(in, size))) == nullptr)
		out_of_memory();
	in = grown;
	in_size = size;
}

/*
 * The next line with its newline, if it has one, in *n bytes; null at
 * the end of input or once it has failed.  A last line that has no
 * newline ends there.  The line stays valid until the next call.  End of
 * input and errors are final: nothing is read after either.
 */
static const char *
get_line(size_t *n)
{
	size_t scanned = next; /* no newline in in[next, scanned) */
	const char *line, *nl;
	ssize_t got;

	for (;;) {
		if (end > scanned &&
		    (nl = static_cast<const char *>(
			 memchr(in + scanned, '\n', end - scanned))) != nullptr)
			break;
		if (in_eof || in_err != 0) {
			if (next == end)
				return nullptr;
			nl = in + end - 1;
			break;
		}
		scanned = end - next;
		make_room();
		flush(); /* the shell may wait here, and the processor write */
		funlockfile(stdout);
		got = read(STDIN_FILENO, in + end, in_size - end);
		flockfile(stdout);
		if (got > 0)
			end += static_cast<size_t>(got);
		else if (got == 0)
			in_eof = true;
		else if (errno != EINTR)
			in_err = errno;
	}
	line = in + next;
	*n = static_cast<size_t>(nl + 1 - line);
	next += *n;
	return line;
}

/*
 * Ends the process; the caller holds standard output.  Holding it keeps
 * the processor out of any pass that can act, so no load line is half
 * written when the output is flushed, and _exit leaves the shared state
 * alone rather than destroying it under the processor.  Output that was
 * lost turns the status into a failure.
 */
[[noreturn]] static void
power_off(void)
{
	flush();
	if (ferror(stdout))
		fatal("standard output", out_err != 0 ? out_err : EIO);
	_exit(0);
}

/*
 * EXIT: what was read past the EXIT line goes back to a seekable input,
 * so that the next reader of the same open file starts right after it.
 * From a pipe or a terminal it is gone, as from any buffered reader.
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
 * stop.  Instructions still queued then are dropped, as on EXIT.
 *
 * The flag is looked at a thousand times a second, and alone: a look that
 * took standard output would cost the processor the pass it meets, and
 * where it shares a busy CPU, the rest of its turn there too.  Only the
 * processor clears the flag, and nothing sets it any more, so once it
 * reads clear the batch is done; it is tested again under the locks all
 * the same, as every test that leads to an action is.
 */
[[noreturn]] static void
hang_up(void)
{
	static const struct timespec a_while = {0, 1000000};

	if (isatty(STDOUT_FILENO))
		put("\n", 1); /* leave the user's next prompt its own line */
	for (;;) {
		if (!is_finish.load(std::memory_order_relaxed)) {
			flockfile(stdout);
			t_lock();
			if (!is_finish.load(std::memory_order_relaxed))
				power_off();
			t_unlock();
			funlockfile(stdout);
		}
		nanosleep(&a_while, nullptr);
	}
}

void
sh(void)
{
	static const char booting[] = "BOOTING OPERATING SYSTEM...\n";
	const char *line;
	size_t n;

	if (!is_os_booted)
		put(booting, sizeof booting - 1);
	put(banner, sizeof banner - 1);
	flockfile(stdout);
	for (;;) {
		putc_unlocked('#', stdout);
		putc_unlocked(' ', stdout);
		if ((line = get_line(&n)) == nullptr)
			break;
		while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
			n--;
		if (n == 4 && memcmp(line, "EXIT", 4) == 0)
			exit_line();
		if (n == 3 && memcmp(line, "END", 3) == 0) {
			t_lock();
			is_finish.store(true, std::memory_order_relaxed);
			t_unlock();
			continue;
		}
		std::string insn(line, n); /* copied outside the lock */
		t_lock();
		t.push_back(std::move(insn));
		t_unlock();
	}
	if (in_err != 0)
		fatal("standard input", in_err);
	funlockfile(stdout);
	hang_up();
}
