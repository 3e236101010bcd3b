/*
 * The processor: polls the shared state without pause and, while a batch
 * is closed, loads the newest instruction on each pass.  The pass that
 * finds the stack empty reopens the batch by clearing is_finish.
 */
#include <cstdio>
#include <thread>

#include "machine.h"

void
start_cpu(void)
{
	static const char starting[] = "STARTING CPU...\n";
	static const char loading[] = "LOADING INSTRUCTIONS...\n";

	if (!is_cpu_started)
		fwrite(starting, 1, sizeof starting - 1, stdout);
	for (;;) {
		/*
		 * A pass takes the stack lock only when it can act: when a
		 * batch is closed, and when it can write a load line at once.
		 * An idle pass reads the flag and nothing else.  The shell
		 * holds standard output from one read of input to the next,
		 * pushing all the while, so until it goes to read again a
		 * pass can do nothing, and writes nothing the shell needs.
		 * Standard output first, then the stack lock: the order of
		 * every path that takes both (machine.h).
		 *
		 * A pass that cannot act gives up the CPU, in case another
		 * thread wants it: the shell, when the two share one, or
		 * whatever else the machine runs.  When nothing does, the
		 * yield returns at once and the polling goes on.
		 */
		if (!is_finish.load(std::memory_order_relaxed) ||
		    ftrylockfile(stdout) != 0) {
			std::this_thread::yield();
			continue;
		}
		/* What the pass acts on is tested under the lock it acts in. */
		t_lock();
		if (is_finish.load(std::memory_order_relaxed)) {
			if (t.empty())
				is_finish.store(
				    false, std::memory_order_relaxed);
			else {
				fwrite(loading, 1, sizeof loading - 1, stdout);
				t.pop_back();
			}
		}
		t_unlock();
		funlockfile(stdout);
	}
}
