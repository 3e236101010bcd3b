/*
 * The least work that ormek's output needs: one thread, no lock, no stack
 * of instructions, only a count.  It writes the bytes that ormek writes,
 * each batch's load lines right after its END, where ormek's may come up
 * to 2.125 MiB of input later, and it flushes where ormek does: before a
 * read that may wait (from a terminal, when poll finds nothing ready, or
 * once 2 MiB have been read since the last flush) and at the end.  So the
 * two make the same writes, and ormek's time over this one is the cost of
 * its two threads and their shared stack, and nothing else.
 *
 *   ormek_floor        reads by the block, as above
 *   ormek_floor -l     reads a line at a time with getline and flushes
 *                      before each, as ormek once did
 *   ormek_floor -s     the machine on one thread: reads by the block, its
 *                      buffer growing for a long line as ormek's does,
 *                      and copies each line onto the end of one block
 *                      under a mutex; at END it makes a pass under the
 *                      mutex for each load line, and then fills the
 *                      block from its start again
 *   ormek_floor -a     the same machine, but it starts a thread and joins
 *                      it first.  The C library takes and releases an
 *                      uncontended mutex with plain stores while a process
 *                      has never had a second thread, and with atomic
 *                      instructions once it has, for good: so this one
 *                      pays for its mutex as ormek, a process of two
 *                      threads, must
 *
 * Without -s or -a, a line that outgrows the buffer is cut in two.  Standard
 * output is buffered as ormek buffers it: by 64 KiB where it is not a
 * terminal and the user has not chosen otherwise.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <mutex>
#include <thread>

static const char banner[] =
    "=================================================================\n"
    "                          WELCOME TO ORMEK                       \n"
    "=================================================================\n";
static const char loading[] = "LOADING INSTRUCTIONS...\n";
static const size_t block = 128 * 1024;
static const size_t most = 2 * 1024 * 1024;
/* Past remap_after, a buffer grows by whole remap_steps, as ormek's does. */
static const size_t remap_step = 1024 * 1024, remap_after = 4 * remap_step;

static size_t queued;
static char out_block[64 * 1024];

/* -s: the stack, its lines end to end in bytes[0, size). */
static bool stacked;
static std::mutex lock;
static char *bytes;
static size_t size, room;

/*
 * Output goes as ormek writes it, by the C library's unlocked calls: ormek
 * holds standard output's lock while it writes a run of lines, and this
 * one thread needs no lock at all.
 */
static void
put(const char *s, size_t n)
{
	fwrite_unlocked(s, 1, n, stdout);
}

static void
prompt(void)
{
	putc_unlocked('#', stdout);
	putc_unlocked(' ', stdout);
}

/* Gives *buf, of *n bytes, room for need. */
static void
grow(char **buf, size_t *n, size_t need)
{
	if (need <= *n)
		return;
	while (*n < need && *n < remap_after)
		*n = *n == 0 ? block : 2 * *n;
	if (*n < need)
		*n = (need + remap_step - 1) / remap_step * remap_step;
	if ((*buf = static_cast<char *>(realloc(*buf, *n))) == nullptr)
		abort();
}

static void
push(const char *line, size_t n)
{
	std::lock_guard<std::mutex> hold(lock);

	grow(&bytes, &room, size + n + 1);
	memcpy(bytes + size, line, n);
	bytes[size + n] = '\n';
	size += n + 1;
}

/* One pass: loads an instruction, or empties the stack; false then. */
static bool
pass(void)
{
	std::lock_guard<std::mutex> hold(lock);

	if (queued == 0) {
		size = 0;
		return false;
	}
	put(loading, sizeof loading - 1);
	queued--;
	return true;
}

/* Acts on one line, its newline included; false on EXIT. */
static bool
take(const char *line, size_t n)
{
	while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
		n--;
	if (n == 4 && memcmp(line, "EXIT", 4) == 0)
		return false;
	if (n == 3 && memcmp(line, "END", 3) == 0) {
		if (stacked)
			while (pass())
				;
		else
			for (; queued > 0; queued--)
				put(loading, sizeof loading - 1);
	} else {
		if (stacked)
			push(line, n);
		queued++;
	}
	prompt();
	return true;
}

static void
by_line(void)
{
	char *line = nullptr;
	size_t size = 0;
	ssize_t n;

	do {
		fflush(stdout);
		if ((n = getline(&line, &size, stdin)) == -1)
			return;
	} while (take(line, static_cast<size_t>(n)));
}

/* Whether the next read may wait, as ormek's shell tells it. */
static bool
may_wait(bool tty, size_t taken)
{
	struct pollfd input = {STDIN_FILENO, POLLIN, 0};

	return tty || taken >= most || poll(&input, 1, 0) != 1;
}

/* Each byte is scanned for a newline once: in[used, clean) holds none. */
static void
by_block(void)
{
	bool tty = isatty(STDIN_FILENO);
	char *in = nullptr;
	size_t in_room = 0, have = 0, used, clean = 0, taken = 0;
	const char *nl;
	ssize_t got;

	grow(&in, &in_room, block);
	for (;;) {
		if (may_wait(tty, taken)) {
			fflush(stdout);
			taken = 0;
		}
		if ((got = read(STDIN_FILENO, in + have,
			 in_room - have < block ? in_room - have : block)) <= 0)
			break;
		have += static_cast<size_t>(got);
		taken += static_cast<size_t>(got);
		for (used = 0;
		     (nl = static_cast<const char *>(
			  memchr(in + clean, '\n', have - clean))) != nullptr;
		     used = clean = nl + 1 - in)
			if (!take(in + used, nl + 1 - (in + used)))
				return;
		clean = have;
		if (used == 0 && have == in_room) {
			if (stacked)
				grow(&in, &in_room, in_room + 1);
			else
				used = have;
		}
		memmove(in, in + used, have - used);
		have -= used;
		clean -= used;
	}
	if (have > 0)
		take(in, have);
}

int
main(int argc, char **argv)
{
	bool atomic;

	if (__fbufsize(stdout) == 0 && __flbf(stdout) == 0 &&
	    !isatty(STDOUT_FILENO))
		setvbuf(stdout, out_block, _IOFBF, sizeof out_block);
	put(banner, sizeof banner - 1);
	prompt();
	atomic = argc > 1 && strcmp(argv[1], "-a") == 0;
	if (atomic)
		std::thread([] {}).join();
	stacked = atomic || (argc > 1 && strcmp(argv[1], "-s") == 0);
	if (argc > 1 && strcmp(argv[1], "-l") == 0)
		by_line();
	else
		by_block();
	fflush(stdout);
	_exit(ferror(stdout) ? 1 : 0);
}
