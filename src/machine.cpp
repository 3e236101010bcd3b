/*
 * Machine start-up: mark each unit started, bring up the processor and
 * then the shell on threads of their own, and wait for them.  Neither
 * returns, so the main thread waits here for the life of the process.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <new>

#include "machine.h"

#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#define HAVE_STDIO_EXT
#endif

#ifndef __GLIBC__
#define fwrite_unlocked fwrite
#define ferror_unlocked ferror
#endif

struct stack t;
std::mutex t_lock;
bool is_cpu_started;
bool is_os_booted;
std::vector<pthread_t> threads;

static const size_t stack_size = 8 * 1024 * 1024;

/*
 * The processor reads is_finish on every pass, outside t_lock too, and it
 * is written only on END and at the end of a batch.  So it has a cache
 * line to itself: nothing that the shell writes for each line it takes
 * (t, its input buffer) can land beside it and pull the line away from
 * the processor, or make an idle pass pull it back.
 */
static struct {
	alignas(64) std::atomic<bool> flag;
} finish;
std::atomic<bool> &is_finish = finish.flag;

/*
 * Ends the process after a failure it cannot go on from, from whichever
 * thread meets it.  _exit, not exit: the other threads are still running
 * over the shared state, and exit would destroy it under them.
 *
 * Standard output's lock decides which failure is reported, and is never
 * let go: the thread that gets it flushes the output, reports and ends the
 * process, and any other thread that fails meanwhile waits here for good,
 * so there is one report.  A thread that fails while it holds the lock
 * already (the shell while it takes the lines of a read, the processor
 * while it writes a load line) takes it again at once, since the lock
 * counts its holds.  So a thread that waits here holds neither standard
 * output nor t_lock, and the report needs nothing else: t_lock is taken
 * with standard output on every path but the shell's give-back of room,
 * and nothing there can fail.  Nothing here allocates, so it also serves
 * when memory has run out.
 */
void
fatal(const char *what, int err)
{
	flockfile(stdout);
	fflush(stdout);
	if (what == nullptr)
		fprintf(stderr, "ormek: %s\n", strerror(err));
	else if (err == 0)
		fprintf(stderr, "ormek: %s\n", what);
	else
		fprintf(stderr, "ormek: %s: %s\n", what, strerror(err));
	_exit(1);
}

/*
 * Every allocation that fails ends here: new's for the thread registry,
 * and the shell's for its input buffer or for room in t, once it has let
 * go of both locks and the processor has loaded what END closed.
 */
void
out_of_memory(void)
{
	fatal(nullptr, ENOMEM);
}

/*
 * Output that cannot be written is lost for good, so the first failed
 * write ends the program, whichever thread made it, with that write's
 * own error: errno is the thread's own, and nothing has touched it since.
 */
void
out_failed(void)
{
	fatal("standard output", errno);
}

/*
 * The caller holds standard output's lock, so the unlocked calls, where
 * the C library has them, spare each load line two more takes of it.
 * fwrite's count alone misses a failed flush of a line-buffered stream.
 */
void
put(const char *s, size_t n)
{
	if (fwrite_unlocked(s, 1, n, stdout) != n || ferror_unlocked(stdout))
		out_failed();
}

static void *
run_cpu(void *)
{
	start_cpu();
}

static void *
run_sh(void *)
{
	sh();
}

/*
 * Where standard output is not a terminal, the C library writes it by
 * blocks of the size that the system gives, 4 KiB here: a write, which
 * wakes the reader of a pipe, every 170 load lines.  A block of what a
 * pipe holds, 64 KiB, makes a sixteenth of them; a larger one waits for
 * the reader in the middle of each write.  A buffering that the user set
 * (stdbuf) stands.  So does musl's: its standard output starts
 * line-buffered, in a buffer of its own, as a user's would.
 */
static char out_block[64 * 1024];

static void
buffer_output(void)
{
#ifdef HAVE_STDIO_EXT
	if (__fbufsize(stdout) == 0 && __flbf(stdout) == 0 &&
	    !isatty(STDOUT_FILENO))
		setvbuf(stdout, out_block, _IOFBF, sizeof out_block);
#endif
}

static pthread_t
boot(void *(*routine)(void *), const char *what)
{
	pthread_attr_t attr;
	pthread_t thread;
	int err;

	if ((err = pthread_attr_init(&attr)) != 0 ||
	    (err = pthread_attr_setstacksize(&attr, stack_size)) != 0 ||
	    (err = pthread_create(&thread, &attr, routine, nullptr)) != 0)
		fatal(what, err);
	pthread_attr_destroy(&attr);
	return thread;
}

int
main()
{
	buffer_output();
	std::set_new_handler(out_of_memory);
	is_cpu_started = true;
	threads.push_back(boot(run_cpu, "`go main__start_cpu()`"));
	is_os_booted = true;
	threads.push_back(boot(run_sh, "`go main__sh()`"));
	for (pthread_t thread : threads)
		if (pthread_join(thread, nullptr) != 0)
			fatal("unable to join thread", 0);
	/* Not reached: the process ends in the shell or in fatal. */
	return 0;
}
