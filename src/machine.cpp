/*
 * The machine: its shared state, standard output's buffer, the routines
 * that write that output and end the program, and start-up, which brings
 * up the processor and then the shell and waits for them for good.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <new>

#include "machine.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif
#if __has_include(<stdio_ext.h>)
#include <stdio_ext.h>
#endif

#ifndef __GLIBC__
#define fwrite_unlocked fwrite
#define ferror_unlocked ferror
#endif

struct stream_lock stdout_lock;
std::mutex t_lock;
struct stack t;
bool is_cpu_started, is_os_booted;
std::vector<pthread_t> threads;

static const size_t call_stack_size = 8 * 1024 * 1024; /* each thread's */

/*
 * The processor reads is_finish at every check for work; it is written
 * at END and once every closed batch is loaded.  So it has a cache line to
 * itself: nothing that the shell writes for each line it reads (t, its
 * input buffer) can land beside it and pull the line away from the
 * processor, or make the next check pull it back.
 */
static struct {
	alignas(64) std::atomic<bool> flag;
} finish;
std::atomic<bool> &is_finish = finish.flag;

/*
 * _exit, not exit: the other threads are still running over the shared
 * state, and exit would destroy it under them.  Nothing here
 * allocates, so it also serves when memory has run out.
 */
[[noreturn]] static void
report(const char *what, int err) REQUIRES(stdout_lock)
{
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
 * The first thread to take standard output's lock reports and ends the
 * process, and never lets go: a thread that fails meanwhile waits for the
 * lock for good, here or at its next write, so there is one report.  The
 * report needs no other lock, so a thread that waits here cannot hold up
 * the one that reports.
 */
void
fatal(const char *what, int err)
{
	lock_stdout();
	report(what, err);
}

/*
 * Memory that runs out for the thread registry, through new, or for the
 * shell's input buffer or t ends the program here; a failed shrink does
 * not.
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
 * The writer holds standard output's lock, which fatal would take.
 */
void
out_failed(void)
{
	report("standard output", errno);
}

/*
 * The caller holds the lock, so the unlocked calls, where the C library
 * has them, spare each load line two more takes of it.  fwrite's count
 * alone misses a failed flush of a line-buffered stream.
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
 * Where standard output is not a terminal, the C library gives it a
 * buffer of the size that the system suggests, 4 KiB here: a write, which
 * wakes the reader of a pipe, every 170 load lines.  A buffer of what a
 * pipe holds, 64 KiB, makes one write where that makes 16; a larger one
 * waits for the reader in the middle of each write.  A buffering that the
 * user set (stdbuf) stands.  So does musl's: its standard output starts
 * line-buffered, in a buffer of its own, as a user's would.
 */
static char out_buffer[64 * 1024];

static void
buffer_output(void)
{
#if __has_include(<stdio_ext.h>)
	if (__fbufsize(stdout) == 0 && __flbf(stdout) == 0 &&
	    !isatty(STDOUT_FILENO))
		setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
#endif
}

static pthread_t
boot(void *(*routine)(void *), const char *what)
{
	pthread_attr_t attr;
	pthread_t thread;
	int err;

	if ((err = pthread_attr_init(&attr)) != 0 ||
	    (err = pthread_attr_setstacksize(&attr, call_stack_size)) != 0 ||
	    (err = pthread_create(&thread, &attr, routine, nullptr)) != 0)
		fatal(what, err);
	pthread_attr_destroy(&attr);
	return thread;
}

int
main()
{
	buffer_output();
#ifdef M_ARENA_MAX
	/* Only the shell allocates: no 64 MiB arena for its thread. */
	mallopt(M_ARENA_MAX, 1);
#endif
	std::set_new_handler(out_of_memory);
	is_cpu_started = true;
	threads.push_back(boot(run_cpu, "`go main__start_cpu()`"));
	is_os_booted = true;
	threads.push_back(boot(run_sh, "`go main__sh()`"));
	for (pthread_t thread : threads)
		if (pthread_join(thread, nullptr) != 0)
			fatal("unable to join thread", 0);
	/* Not reached: no thread returns, and the process ends in _exit. */
	return 0;
}
