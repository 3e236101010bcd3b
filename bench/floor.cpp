/*
 * The least work that ormek's output needs: one thread, no lock, no stack
 * of instructions, only a count.  It writes the same bytes and flushes
 * before every read, so that ormek's time over this one is the cost of its
 * two threads and their shared stack.
 */
#include <cstdio>
#include <cstring>

#include <unistd.h>

static const char banner[] =
    "=================================================================\n"
    "                          WELCOME TO ORMEK                       \n"
    "=================================================================\n";
static const char loading[] = "LOADING INSTRUCTIONS...\n";

int
main()
{
	char *line = nullptr;
	size_t size = 0, queued = 0;
	ssize_t n;

	fwrite(banner, 1, sizeof banner - 1, stdout);
	for (;;) {
		fwrite("# ", 1, 2, stdout);
		fflush(stdout);
		if ((n = getline(&line, &size, stdin)) == -1)
			break;
		while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
			n--;
		if (n == 4 && memcmp(line, "EXIT", 4) == 0) {
			queued = 0;
			break;
		}
		if (n == 3 && memcmp(line, "END", 3) == 0) {
			for (; queued > 0; queued--)
				fwrite(loading, 1, sizeof loading - 1, stdout);
			continue;
		}
		queued++;
	}
	fflush(stdout);
	_exit(ferror(stdout) ? 1 : 0);
}
