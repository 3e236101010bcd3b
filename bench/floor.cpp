/*
 * The least work that ormek's output needs: one thread, no lock, no stack
 * of instructions, only a count.  It writes the same bytes as ormek and
 * flushes before every read of standard input, so that ormek's time over
 * this one is the cost of its two threads and their shared stack.
 *
 *   ormek_floor        reads by the block, as ormek does, and so flushes
 *                      once a block
 *   ormek_floor -l     reads a line at a time with getline and flushes
 *                      before each, as ormek once did
 *   ormek_floor -s     the machine on one thread: reads by the block, its
 *                      buffer doubling for a long line, as ormek's does,
 *                      and copies each line onto the end of one block
 *                      under a mutex; at END it makes a pass under the
 *                      mutex for each load line, and then fills the
 *                      block from its start again
 *
 * Without -s, a line that outgrows the buffer is cut in two.  Standard
 * output is buffered as ormek buffers it: by 64 KiB where it is not a
 * terminal and the user has not chosen otherwise.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <stdio_ext.h>
#include <unistd.h>

#include <mutex>

static const char banner[] =
    "=================================================================\n"
    "                          WELCOME TO ORMEK                       \n"
    "=================================================================\n";
static const char loading[] = "LOADING INSTRUCTIONS...\n";
static const size_t block = 128 * 1024;

static size_t queued;
static char out_block[64 * 1024];

/* -s: the stack, its lines end to end in bytes[0, size). */
static bool stacked;
static std::mutex lock;
static char *bytes;
static size_t size, room;

/* Gives *buf, of *n bytes, room for need. */
static void
grow(char **buf, size_t *n, size_t need)
{
	if (need <= *n)
		return;
	while (*n < need)
		*n = *n == 0 ? block : 2 * *n;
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
	fwrite(loading, 1, sizeof loading - 1, stdout);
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
				fwrite(loading, 1, sizeof loading - 1, stdout);
	} else {
		if (stacked)
			push(line, n);
		queued++;
	}
	fwrite("# ", 1, 2, stdout);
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

/* Each byte is scanned for a newline once: in[used, clean) holds none. */
static void
by_block(void)
{
	char *in = nullptr;
	size_t in_room = 0, have = 0, used, clean = 0;
	const char *nl;
	ssize_t got;

	grow(&in, &in_room, block);
	for (;;) {
		fflush(stdout);
		if ((got = read(STDIN_FILENO, in + have,
			 in_room - have < block ? in_room - have : block)) <= 0)
			break;
		have += static_cast<size_t>(got);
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
	if (__fbufsize(stdout) == 0 && __flbf(stdout) == 0 &&
	    !isatty(STDOUT_FILENO))
		setvbuf(stdout, out_block, _IOFBF, sizeof out_block);
	fwrite(banner, 1, sizeof banner - 1, stdout);
	fwrite("# ", 1, 2, stdout);
	stacked = argc > 1 && strcmp(argv[1], "-s") == 0;
	if (argc > 1 && strcmp(argv[1], "-l") == 0)
		by_line();
	else
		by_block();
	fflush(stdout);
	_exit(ferror(stdout) ? 1 : 0);
}
