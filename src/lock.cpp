/*
 * The stack lock: a ticket lock whose waiters spin for a moment and then
 * sleep until their ticket comes up.
 *
 * Both threads take it only while they hold standard output (machine.h),
 * so as the machine stands neither ever waits for it, and what it costs is
 * its free path: an atomic add to take it, a plain store and a look at
 * the sleeper count to let it go.  It still queues its waiters and lets
 * them sleep, so that it stays a sound lock by itself, not one that is
 * safe only because of how its callers use it.
 *
 * Tickets because a thread that retakes the lock the moment it lets it go
 * would, with a lock that does not queue its waiters, win that race
 * against the other again and again.  With tickets a waiter is served
 * next.
 *
 * Sleeping because a ticket lock hands the lock on in order even when the
 * thread next in line is not running.  Spinning for it then only burns
 * the time that thread needs to run, and with both threads on one CPU
 * every spin is such a spin.  So a waiter spins only where the holder can
 * be running beside it, only about as long as a sleep and a wake-up would
 * take, and then sleeps until an unlock wakes it (lock.h).
 */
#include <atomic>

#include "lock.h"
#include "machine.h"

/*
 * Both threads write here, the shell once a push, so the lock has a cache
 * line of its own, apart from the finish flag that the processor keeps
 * reading.  serving is also the word the sleepers wait on.
 */
static struct {
	alignas(64) std::atomic<unsigned> next; /* the ticket to hand out */
	std::atomic<unsigned> serving;          /* the ticket holding it */
} stack_lock;

/* About 25 us on x86: longer than a sleep and a wake-up take. */
static const int max_spins = 1000;

/* Settled once, before main runs and long before any thread waits. */
static const int spins = can_spin() ? max_spins : 0;

/* Tells the CPU that this is a spin, so that it eases off meanwhile. */
static inline void
relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__)
	__asm__ __volatile__("isb" ::: "memory");
#endif
}

void
t_lock(void)
{
	unsigned ticket =
	    stack_lock.next.fetch_add(1, std::memory_order_relaxed);
	unsigned now;

	for (int i = 0; i < spins; i++) {
		if (stack_lock.serving.load(std::memory_order_acquire) ==
		    ticket)
			return;
		relax();
	}
	while ((now = stack_lock.serving.load(std::memory_order_acquire)) !=
	       ticket)
		sleep_on(stack_lock.serving, now);
}

void
t_unlock(void)
{
	stack_lock.serving.store(
	    stack_lock.serving.load(std::memory_order_relaxed) + 1,
	    std::memory_order_release);
	wake_sleepers(stack_lock.serving);
}
