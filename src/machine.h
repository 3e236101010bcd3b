/*
 * The machine's shared state.  The shell is the only producer: it pushes
 * instructions onto t and sets is_finish when a batch is closed.  The
 * processor is the only consumer: it loads (pops) them while is_finish is
 * set and clears the flag once t is empty.  Both test and change t and
 * is_finish only under t_lock.  is_finish is also read alone: by the
 * processor, as a hint tested again under the lock before it acts, and by
 * the shell while it waits for a batch to be loaded (only the processor
 * clears it).  The started flags and threads belong to main, which writes
 * the flags before it creates the threads that read them.
 *
 * The handoff: after a read of input the shell takes standard output and
 * then t_lock, and holds both while it takes the lines that the read
 * brought, and those of the reads after it until it hands over: before a
 * read that may wait, once it has read a MiB, and at the end of input.
 * It then lets go of both and waits until no batch is closed, while the
 * processor, which acts only once it holds both, loads the batch; then
 * the shell flushes and reads.  So a batch is every line queued before
 * the shell next hands over, no more than the open batch and a MiB and a
 * read are ever queued, and every load line is out before the shell
 * waits for input.
 *
 * Lock order: standard output's lock (flockfile), then t_lock, on every
 * path that takes both; fatal takes standard output alone.
 */
#ifndef ORMEK_MACHINE_H
#define ORMEK_MACHINE_H

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

/*
 * The instruction stack: the first n lines of bytes[0, size), newest
 * last, each an instruction and a newline, which no instruction holds.
 * The shell appends at size.  The processor loads an instruction by
 * counting n down, leaving its bytes, and the pass that finds n at 0
 * sets size to 0.  Since a batch is loaded whole while the shell waits
 * (below), the shell finds t either as it left it or empty.
 */
struct stack {
	char *bytes;
	size_t size; /* bytes in use, those of the batch loading included */
	size_t room; /* bytes allocated */
	size_t n;    /* instructions */
};

extern struct stack t;
extern std::mutex t_lock;            /* guards t and is_finish */
extern std::atomic<bool> &is_finish; /* a batch has been closed with END */
extern bool is_cpu_started;
extern bool is_os_booted;
extern std::vector<pthread_t> threads; /* processor first, then shell */

[[noreturn]] void sh(void);
[[noreturn]] void start_cpu(void);
/* "ormek: what: strerror(err)", either part left out when null or 0. */
[[noreturn]] void fatal(const char *what, int err);
[[noreturn]] void out_of_memory(void);
/* A write to standard output has just failed: errno says why. */
[[noreturn]] void out_failed(void);
/*
 * Writes to standard output, whose lock the caller holds; a failed write
 * ends the program.
 */
void put(const char *s, size_t n);

#endif
