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
 * The handoff: the shell holds standard output and then t_lock while it
 * takes lines, and the reads that bring them, until it hands over:
 * before a read that may wait, once it has read its most since the last
 * handoff, and at the end.  It then lets go of both and waits until no
 * batch is closed, while the processor, which acts only once it holds
 * both, loads every instruction that an END has closed.  The shell takes
 * both back, writes the prompt of the line it reads if that has had none,
 * and lets go of them again only to flush and make the read that may
 * wait; meanwhile, if the input pauses, it takes t_lock alone to give
 * back the room that a large batch took.  The instructions queued since
 * the last END are no part of what the processor loads: they wait on t
 * for the next END.  So a batch is exactly the lines before its END,
 * however the input arrives, no more than the batch left open at the
 * last handoff and the shell's most and a read are ever queued, and
 * whenever the shell waits for input its prompt is the last thing
 * written, after every load line.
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
 * The instruction stack: lines in bytes[0, size), newest last, each an
 * instruction and a newline, which no instruction holds.  The first n are
 * closed by END and are the processor's to load; it loads one by counting
 * n down, and touches neither the bytes nor the rest.  The last open, from
 * byte open_at on, were queued since the last END, and only the shell
 * counts them; END adds them to n.  Since the processor loads only while
 * the shell waits (above), the shell finds n either as it left it or 0,
 * and then moves the open lines to the front.
 */
struct stack {
	char *bytes;
	size_t size;    /* bytes in use, those of the lines loading included */
	size_t room;    /* bytes allocated */
	size_t n;       /* instructions closed by END */
	size_t open;    /* instructions queued since the last END */
	size_t open_at; /* where the first of those starts */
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
