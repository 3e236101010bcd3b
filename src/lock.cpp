/*
 * The stack lock: a ticket lock whose waiters spin for a moment and then
 * sleep in the kernel until their ticket comes up.
 *
 * Tickets because the processor retakes the lock the moment it lets it
 * go, pass after pass; a lock that does not queue its waiters would let
 * it win that race against the shell again and again.  With tickets a
 * waiting shell is served next, within one pass.
 *
 * Sleeping because a ticket lock hands the lock on in order even when the
 * thread next in line is not running.  Spinning for it then only burns
 * the time that thread needs to run, and with both threads on one CPU
 * every spin is such a spin.  So a waiter spins only where the holder can
 * be running beside it, only about as long as a sleep and a wake-up would
 * take, and then sleeps until an unlock wakes it.
 *
 * An unlock must see a sleeper that went to sleep just before, without
 * paying for a full memory barrier on every pass of the processor.  The
 * barrier is moved to the rare side: a waiter about to sleep forces one on
 * every running thread of the process (membarrier), which orders the
 * unlocker's plain store before its look at the sleeper count.  Where the
 * kernel cannot do that, the unlock pays for the barrier itself.
 */
#include <sched.h>
#include <unistd.h>

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>

#include <atomic>
#include <climits>

#include "machine.h"

/*
 * Both threads write here all the time, so the lock has a cache line of
 * its own.  serving is also the word the sleepers wait on.
 */
static struct {
	alignas(64) std::atomic<unsigned> next; /* the ticket to hand out */
	std::atomic<unsigned> serving;          /* the ticket holding it */
	std::atomic<unsigned> sleepers;
} stack_lock;

/* About 25 us here: longer than a sleep and a wake-up take. */
static const int max_spins = 1000;

static int
spin_limit(void)
{
	cpu_set_t cpus;

	if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 &&
	    CPU_COUNT(&cpus) == 1)
		return 0;
	return max_spins;
}

static bool
can_fence_others(void)
{
	return syscall(SYS_membarrier,
		   MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

/* Settled once, before main runs and long before any thread waits. */
static const int spins = spin_limit();
static const bool fence_others = can_fence_others();

/*
 * The two halves of the barrier between a sleeper and an unlock: the
 * sleeper's side is the heavy one, the unlocker's costs nothing unless
 * the kernel could not take the weight.
 */
static void
fence_before_sleep(void)
{
	if (fence_others)
		syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
	else
		std::atomic_thread_fence(std::memory_order_seq_cst);
}

static inline void
fence_after_unlock(void)
{
	if (fence_others)
		std::atomic_signal_fence(std::memory_order_seq_cst);
	else
		std::atomic_thread_fence(std::memory_order_seq_cst);
}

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
	       ticket) {
		stack_lock.sleepers.fetch_add(1, std::memory_order_relaxed);
		fence_before_sleep();
		/* Sleeps only if no unlock has come since now was read. */
		syscall(SYS_futex, &stack_lock.serving, FUTEX_WAIT_PRIVATE, now,
		    nullptr, nullptr, 0);
		stack_lock.sleepers.fetch_sub(1, std::memory_order_relaxed);
	}
}

void
t_unlock(void)
{
	stack_lock.serving.store(
	    stack_lock.serving.load(std::memory_order_relaxed) + 1,
	    std::memory_order_release);
	fence_after_unlock();
	if (stack_lock.sleepers.load(std::memory_order_relaxed) != 0)
		syscall(SYS_futex, &stack_lock.serving, FUTEX_WAKE_PRIVATE,
		    INT_MAX, nullptr, nullptr, 0);
}
