/*
 * The processor: polls the shared state without pause and, while a batch
 * is closed, loads the newest instruction on each pass.  The pass that
 * finds the stack empty reopens the batch by clearing is_finish.
 */
#include <cstdio>
#include <thread>

#include "machine.h"

/* One pass over a closed batch; false once it has reopened the batch. */
static bool
pass(void)
{
	static const char loading[] = "LOADING INSTRUCTIONS...\n";
	std::lock_guard<std::mutex> hold(t_lock);

	if (!is_finish.load(std::memory_order_relaxed))
		return false;
	if (t.n == 0) {
		is_finish.store(false, std::memory_order_relaxed);
		return false;
	}
	put(loading, sizeof loading - 1);
	t.n--;
	return true;
}

void
start_cpu(void)
{
	static const char starting[] = "STARTING CPU...\n";

	if (!is_cpu_started) {
		flockfile(stdout);
		put(starting, sizeof starting - 1);
		funlockfile(stdout);
	}
	for (;;) {
		/*
		 * Nothing can be done until a batch is closed and the shell,
		 * which holds standard output while it takes the lines of a
		 * read, lets go of it to wait for the batch.  So a look reads
		 * the flag and nothing else until then, and a look that
		 * cannot act gives up the CPU, in case another thread wants
		 * it: the shell, when the two share one, or whatever else the
		 * machine runs.  When nothing does, the yield returns at once
		 * and the polling goes on.  Once this thread has the stream
		 * it keeps it for the whole batch, taking t_lock for each
		 * pass: standard output first, as every path does (machine.h).
		 */
		if (!is_finish.load(std::memory_order_relaxed) ||
		    ftrylockfile(stdout) != 0) {
			std::this_thread::yield();
			continue;
		}
		while (pass())
			;
		funlockfile(stdout);
	}
}
