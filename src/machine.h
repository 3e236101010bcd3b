/*
 * The machine's shared state.  The shell is the only producer: it pushes
 * instructions onto t and sets is_finish when a batch is closed.  The
 * processor is the only consumer: it loads (pops) them while is_finish is
 * set and clears the flag once t is empty.  Both touch t and is_finish only
 * between t_lock and t_unlock.  The started flags and threads belong to main,
 * which writes the flags before it creates the threads that read them.
 */
#ifndef ORMEK_MACHINE_H
#define ORMEK_MACHINE_H

#include <pthread.h>

#include <deque>
#include <string>
#include <vector>

extern std::deque<std::string> t; /* the instruction stack, newest last */
extern bool is_finish;            /* a batch has been closed with END */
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
