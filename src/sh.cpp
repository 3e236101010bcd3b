/*
 * The shell: greets the user, then prompts, reads a line and either obeys
 * it as a command word or queues it for the processor as an instruction.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <time.h>
#include <unistd.h>

#include "machine.h"

static const char banner[] =
    "=================================================================\n"
    "                          WELCOME TO ORMEK                       \n"
    "=================================================================\n";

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
 * Ends the process; the caller holds the stack lock.  Holding it keeps the
 * processor out of its pass, so no load line is half written when the
 * output is flushed, and _exit leaves the shared state alone rather than
 * destroying it under the processor.  Output that was lost turns the
 * status into a failure.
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
 * End of input: let the processor finish the batch that END closed, then
 * stop.  Instructions queued after the last END are dropped, as on EXIT.
 * The flag is looked at a thousand times a second, not in a tight loop:
 * each look takes the lock and would slow every pass of the processor.
 */
[[noreturn]] static void
hang_up(void)
{
	static const struct timespec a_while = {0, 1000000};

	if (isatty(STDOUT_FILENO))
		put("\n", 1); /* leave the user's next prompt its own line */
	for (;;) {
		t_lock();
		if (!is_finish)
			power_off();
		t_unlock();
		nanosleep(&a_while, nullptr);
	}
}

void
sh(void)
{
	static const char booting[] = "BOOTING OPERATING SYSTEM...\n";
	char *line = nullptr;
	size_t size = 0;
	ssize_t n;

	if (!is_os_booted)
		put(booting, sizeof booting - 1);
	put(banner, sizeof banner - 1);
	for (;;) {
		put("# ", 2);
		flush();
		if ((n = getline(&line, &size, stdin)) == -1)
			break;
		while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
			n--;
		if (n == 4 && memcmp(line, "EXIT", 4) == 0) {
			t_lock();
			power_off();
		}
		if (n == 3 && memcmp(line, "END", 3) == 0) {
			t_lock();
			is_finish = true;
			t_unlock();
			continue;
		}
		std::string insn(line, n); /* copied outside the lock */
		t_lock();
		t.push_back(std::move(insn));
		t_unlock();
	}
	if (ferror(stdin))
		fatal("standard input", errno);
	/* getline also fails without setting either flag: out of memory. */
	if (!feof(stdin))
		out_of_memory();
	hang_up();
}
