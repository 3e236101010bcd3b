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
		lock_t();
		/* The flag first: an idle pass then leaves t's memory alone. */
		if (is_finish) {
			if (!t.empty()) {
				fwrite(loading, 1, sizeof loading - 1, stdout);
				t.pop_back();
			} else
				is_finish = false;
		}
		unlock_t();
	}
}
