/*
 * Machine start-up: mark each unit started, bring up the processor and
 * then the shell on threads of their own, and wait for them.  Neither
 * returns, so the main thread waits here for the life of the process.
 */
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "machine.h"

std::deque<std::string> t;
bool is_cpu_started;
bool is_os_booted;
std::vector<pthread_t> threads;

static const size_t stack_size = 8 * 1024 * 1024;

/*
 * The stack lock is a ticket lock.  The processor retakes it the moment it
 * lets it go, pass after pass; with a lock that does not queue its
 * waiters, the shell could lose that race again and again.  Here a waiting
 * shell is served next, within one pass.
 *
 * Both threads write the tickets all the time, so they have a cache line
 * to themselves, and so has is_finish, which an idle pass only reads.
 */
static struct {
	alignas(64) std::atomic<unsigned> next; /* the ticket to hand out */
	std::atomic<unsigned> serving;          /* the ticket holding it */
} tickets;
alignas(64) bool is_finish;

/* Tells the core that this is a spin-wait, where it can. */
static inline void
relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

void
t_lock(void)
{
	unsigned ticket = tickets.next.fetch_add(1, std::memory_order_relaxed);

	/*
	 * The holder keeps the lock for a few instructions, so spin; but it
	 * may have lost its core, and then only giving ours away helps.
	 */
	for (int spins = 0;
	     tickets.serving.load(std::memory_order_acquire) != ticket;
	     spins++) {
		if (spins < 2000)
			relax();
		else
			sched_yield();
	}
}

void
t_unlock(void)
{
	tickets.serving.store(
	    tickets.serving.load(std::memory_order_relaxed) + 1,
	    std::memory_order_release);
}

/*
 * Ends the process after a failure it cannot go on from.  _exit, not exit:
 * the other threads are still running over the shared state, and exit
 * would destroy it under them.
 */
void
fatal(const char *what, int err)
{
	fflush(stdout);
	if (err != 0)
		fprintf(stderr, "ormek: %s: %s\n", what, strerror(err));
	else
		fprintf(stderr, "ormek: %s\n", what);
	_exit(1);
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
