/*
 * The processor: polls the shared state without pause and, while a batch
 * is closed, loads the newest instruction on each pass.  The pass that
 * finds the stack empty reopens the batch by clearing is_finish.
 */
#include <cstdio>

#include "machine.h"

void
start_cpu(void)
{
	static const char starting[] = "STARTING CPU...\n";
	static const char loading[] = "LOADING INSTRUCTIONS...\n";

	if (!is_cpu_started)
		fwrite(starting, 1, sizeof starting - 1, stdout);
	for (;;) {
		t_lock.lock();
		if (!t.empty() && is_finish) {
			fwrite(loading, 1, sizeof loading - 1, stdout);
			t.pop_back();
		} else if (is_finish)
			is_finish = false;
		t_lock.unlock();
	}
}
