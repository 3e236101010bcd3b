/*
 * The stack lock's waiters on Linux: they sleep on the ticket word itself
 * with a futex, and spin only if the process may run on more than one
 * CPU.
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

#include <climits>

#include "lock.h"

/* Written only when someone sleeps: it stays out of the lock's line. */
static std::atomic<unsigned> sleepers;

static bool
can_fence_others(void)
{
	return syscall(SYS_membarrier,
		   MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

static const bool fence_others = can_fence_others();

bool
can_spin(void)
{
	cpu_set_t cpus;

	return sched_getaffinity(0, sizeof cpus, &cpus) != 0 ||
	       CPU_COUNT(&cpus) > 1;
}

void
sleep_on(std::atomic<unsigned> &serving, unsigned now)
{
	sleepers.fetch_add(1, std::memory_order_relaxed);
	if (fence_others)
		syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
	else
		std::atomic_thread_fence(std::memory_order_seq_cst);
	/* Sleeps only if no unlock has come since now was read. */
	syscall(
	    SYS_futex, &serving, FUTEX_WAIT_PRIVATE, now, nullptr, nullptr, 0);
	sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void
wake_sleepers(std::atomic<unsigned> &serving)
{
	if (fence_others)
		std::atomic_signal_fence(std::memory_order_seq_cst);
	else
		std::atomic_thread_fence(std::memory_order_seq_cst);
	if (sleepers.load(std::memory_order_relaxed) != 0)
		syscall(SYS_futex, &serving, FUTEX_WAKE_PRIVATE, INT_MAX,
		    nullptr, nullptr, 0);
}
