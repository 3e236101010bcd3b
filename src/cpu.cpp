/*
 * The processor: polls the shared state without pause and, while a batch
 * is closed, loads the newest instruction on each pass.  The pass that
 * finds the stack empty reopens the batch by clearing is_finish.
 */
#include <pthread.h>
#include <sched.h>

#include <cstdio>

#include "machine.h"

/*
 * The polling takes only the time that nothing else wants.  Where the
 * processor shares a CPU, the shell then gets it whenever it has a line
 * to take, and so do the programs at either end of a pipe; where it has a
 * CPU to itself, it polls as fast as ever.  Linux has a policy for just
 * that; elsewhere the lowest priority of the thread's own policy comes
 * nearest.  If the system refuses, it polls at the usual priority.
 */
static void
lowest_priority(void)
{
	struct sched_param param = {};
#ifdef SCHED_IDLE
	pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
#else
	int policy;

	if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 &&
	    (param.sched_priority = sched_get_priority_min(policy)) != -1)
		pthread_setschedparam(pthread_self(), policy, &param);
#endif
}

void
start_cpu(void)
{
	static const char starting[] = "STARTING CPU...\n";
	static const char loading[] = "LOADING INSTRUCTIONS...\n";

	if (!is_cpu_started)
		fwrite(starting, 1, sizeof starting - 1, stdout);
	lowest_priority();
	for (;;) {
		t_lock();
		/*
		 * The flag first: an idle pass then leaves t's memory alone.
		 * While the shell holds the console (from one read of input
		 * to the next), waiting for it here would put the processor
		 * to sleep with the stack lock held and the shell waiting on
		 * it, so the instruction is loaded on a later pass instead.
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
