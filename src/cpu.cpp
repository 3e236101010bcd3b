/*
 * The processor: checks without pause for a closed batch and, once it
 * holds standard output and t_lock, loads it.  Each pass loads one
 * instruction: it writes a load line and counts one off t.to_load, the
 * instructions closed and not yet loaded (machine.h).  The pass that
 * finds none left clears is_finish.
 */
#include <cstdio>
#include <thread>

#include "machine.h"

/* One pass: false if it finds is_finish clear, or once it clears it. */
static bool
pass(void) REQUIRES(stdout_lock) EXCLUDES(t_lock)
{
	static const char loading[] = "LOADING INSTRUCTIONS...\n";
	std::lock_guard<std::mutex> hold(t_lock);

	if (!is_finish.load(std::memory_order_relaxed))
		return false;
	if (t.to_load == 0) {
		is_finish.store(false, std::memory_order_relaxed);
		return false;
	}
	put(loading, sizeof loading - 1);
	t.to_load--;
	return true;
}

void
start_cpu(void)
{
	static const char starting[] = "STARTING CPU...\n";

	if (!is_cpu_started) {
		lock_stdout();
		put(starting, sizeof starting - 1);
		unlock_stdout();
	}
	for (;;) {
		/*
		 * Nothing can be done until a batch is closed and the shell,
		 * which holds standard output but at a handoff and in the
		 * read that may wait after one, lets go of it.  So a check
		 * reads the flag and nothing else until then, and a check
		 * that cannot load gives up the CPU, in case another thread
		 * wants it: the shell, when the two share one, or whatever
		 * else the host runs.  When nothing does, the yield returns
		 * at once and the checks go on.  Once this thread has
		 * standard output it keeps it for the whole handoff, and
		 * takes t_lock for each pass.
		 */
		if (!is_finish.load(std::memory_order_relaxed) ||
		    !trylock_stdout()) {
			std::this_thread::yield();
			continue;
		}
		while (pass())
			;
		unlock_stdout();
	}
}
