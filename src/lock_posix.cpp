/*
 * The stack lock's waiters on POSIX threads alone: they sleep on a
 * condition variable, and spin only if the machine has more than one CPU
 * (which CPUs the process may use is not to be had portably).
 *
 * An unlock looks at the sleeper count without taking the mutex, so the
 * two sides meet as in Dekker's algorithm: a sleeper counts itself and
 * then looks at the ticket word, an unlock stores the ticket word and
 * then looks at the count, each with a full barrier in between.  Either
 * the sleeper sees the new ticket and does not sleep, or the unlock sees
 * the sleeper and wakes it; and since the sleeper holds the mutex from
 * its count to its wait, the wake-up cannot fall in between.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "lock.h"

static std::mutex sleep_mutex;
static std::condition_variable woken;
static std::atomic<unsigned> sleepers;

bool
can_spin(void)
{
	return std::thread::hardware_concurrency() != 1;
}

void
sleep_on(std::atomic<unsigned> &serving, unsigned now)
{
	std::unique_lock<std::mutex> hold(sleep_mutex);

	sleepers.fetch_add(1, std::memory_order_relaxed);
	std::atomic_thread_fence(std::memory_order_seq_cst);
	while (serving.load(std::memory_order_relaxed) == now)
		woken.wait(hold);
	sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void
wake_sleepers(std::atomic<unsigned> &)
{
	std::atomic_thread_fence(std::memory_order_seq_cst);
	if (sleepers.load(std::memory_order_relaxed) == 0)
		return;
	{
		std::lock_guard<std::mutex> hold(sleep_mutex);
	}
	woken.notify_all();
}
