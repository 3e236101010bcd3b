/*
 * The machine's shared state.  The shell is the only producer: it pushes
 * instructions onto t and sets is_finish when a batch is closed.  The
 * processor is the only consumer: it loads (pops) them while is_finish is
 * set and clears the flag once t is empty.  Both change t and is_finish, and
 * test them before a change, only between t_lock and t_unlock.  is_finish is
 * also read alone, as a hint that is tested again under the lock before
 * anything is done on it: by the processor on every pass, to see whether a
 * batch is closed at all, and by the shell while it waits at the end of
 * input for the last batch.  The started flags and threads belong to main,
 * which writes the flags before it creates the threads that read them.
 *
 * Lock order: standard output's lock (flockfile), then the stack lock.  Every
 * path that holds both took them in that order: the shell takes the stack
 * lock only while it holds standard output (from one read of input to the
 * next, and at the end of input), the processor only once ftrylockfile has
 * given it standard output, and fatal takes standard output alone.
 */
#ifndef ORMEK_MACHINE_H
#define ORMEK_MACHINE_H

#include <pthread.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

extern std::deque<std::string> t;    /* the instruction stack, newest last */
extern std::atomic<bool> &is_finish; /* a batch has been closed with END */
extern bool is_cpu_started;
extern bool is_os_booted;
extern std::vector<pthread_t> threads; /* processor first, then shell */

void t_lock(void);
void t_unlock(void);

[[noreturn]] void sh(void);
[[noreturn]] void start_cpu(void);
/* "ormek: what: strerror(err)", either part left out when null or 0. */
[[noreturn]] void fatal(const char *what, int err);
[[noreturn]] void out_of_memory(void);

#endif
