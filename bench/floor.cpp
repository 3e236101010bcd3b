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
 */
#include <cstdio>
#include <cstring>

#include <unistd.h>

static const char banner[] =
    "=================================================================\n"
    "                          WELCOME TO ORMEK                       \n"
    "=================================================================\n";
static const char loading[] = "LOADING INSTRUCTIONS...\n";

static size_t queued;

/* Acts on one line, its newline included; false on EXIT. */
static bool
take(const char *line, size_t n)
{
	while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
		n--;
	if (n == 4 && memcmp(line, "EXIT", 4) == 0)
		return false;
	if (n == 3 && memcmp(line, "END", 3) == 0)
		for (; queued > 0; queued--)
			fwrite(loading, 1, sizeof loading - 1, stdout);
	else
		queued++;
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

/* Lines here are short: one that outgrows the buffer is cut in two. */
static void
by_block(void)
{
	static char in[64 * 1024];
	size_t have = 0, used;
	const char *nl;
	ssize_t got;

	for (;;) {
		fflush(stdout);
		if ((got = read(STDIN_FILENO, in + have, sizeof in - have)) <=
		    0)
			break;
		have += static_cast<size_t>(got);
		for (used = 0; (nl = static_cast<const char *>(memchr(
				    in + used, '\n', have - used))) != nullptr;
		     used = nl + 1 - in)
			if (!take(in + used, nl + 1 - (in + used)))
				return;
		if (used == 0 && have == sizeof in)
			used = have;
		memmove(in, in + used, have - used);
		have -= used;
	}
	if (have > 0)
		take(in, have);
}

int
main(int argc, char **argv)
{
	fwrite(banner, 1, sizeof banner - 1, stdout);
	fwrite("# ", 1, 2, stdout);
	if (argc > 1 && strcmp(argv[1], "-l") == 0)
		by_line();
	else
		by_block();
	fflush(stdout);
	_exit(ferror(stdout) ? 1 : 0);
}
