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
		t_lock();
		/*
		 * The flag first: an idle pass then leaves t's memory alone.
		 * While the shell is writing a prompt the console is busy;
		 * waiting for it here would put the processor to sleep with
		 * the stack lock held and the shell spinning on it, so the
		 * instruction is loaded on a later pass instead.
		 */
		if (is_finish) {
			if (t.empty())
				is_finish = false;
			else if (ftrylockfile(stdout) == 0) {
				fwrite(loading, 1, sizeof loading - 1, stdout);
				funlockfile(stdout);
				t.pop_back();
			}
		}
		t_unlock();
	}
}
