/*
 * The machine's shared state, its two locks, and the routines that every
 * thread may call to write standard output and to end the program.
 *
 * The shell queues each instruction on the instruction stack t, and END
 * closes the batch queued since the last one by setting is_finish.  The
 * processor loads the instructions of the closed batches and clears
 * is_finish once none is left.  Both change t and is_finish only under
 * t_lock.  is_finish is also read alone: by the processor, as a hint that
 * it tests again under the lock, and by the shell while it waits for the
 * processor to clear it.  main writes the started flags before it creates
 * the threads that read them.
 *
 * The handoff.  The shell holds standard output's lock and t_lock, and
 * lets go of both only at a handoff and for the read that may wait after
 * one.  At a handoff it lets go of both and waits until the processor,
 * which loads only while it holds both, has loaded every closed batch;
 * then it takes both back.  The instructions of the open batch stay on t
 * for the next END.  The shell hands over before every read that may
 * wait, and otherwise once handoff_after bytes have been read since the
 * last handoff (sh.cpp, which also says what that bounds).  So a batch is
 * exactly the lines before its END, however the input arrives, and before
 * each read that may wait (read_input) every load line is written and the
 * prompt is the last thing written.
 */
#ifndef ORMEK_MACHINE_H
#define ORMEK_MACHINE_H

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

/*
 * A routine's locks, in its declaration: those it needs held (REQUIRES),
 * takes and returns holding (ACQUIRE), lets go of (RELEASE), or takes and
 * lets go of, so that its caller must not hold them (EXCLUDES); and the
 * order of two locks, in the later one's declaration (ACQUIRED_AFTER).
 * clang checks them where std::mutex is a capability, as in libc++ with
 * _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS, and the order only with
 * -Wthread-safety-beta: CMakeLists.txt turns both on where it can.  For
 * other compilers they are empty.
 */
#ifdef __clang__
#define LOCKS(a) __attribute__((a))
#else
#define LOCKS(a)
#endif
#define GUARDED_BY(lock) LOCKS(guarded_by(lock))
#define REQUIRES(...) LOCKS(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) LOCKS(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LOCKS(release_capability(__VA_ARGS__))
#define EXCLUDES(...) LOCKS(locks_excluded(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LOCKS(acquired_after(__VA_ARGS__))

/*
 * Standard output's own lock, the one that flockfile takes, under a name
 * that the analysis can check.  The three routines below take it, unseen
 * by the analysis, and so does each call of the C library on stdout that
 * is not _unlocked, as fflush.  A thread that holds it may take it again:
 * it counts its holds.
 */
struct LOCKS(capability("mutex")) stream_lock {
};
extern struct stream_lock stdout_lock;

static inline void
lock_stdout(void) ACQUIRE(stdout_lock) LOCKS(no_thread_safety_analysis)
{
	flockfile(stdout);
}

/* True once the lock is taken; false, at once, if another thread has it. */
static inline bool
trylock_stdout(void) LOCKS(try_acquire_capability(true, stdout_lock))
    LOCKS(no_thread_safety_analysis)
{
	return ftrylockfile(stdout) == 0;
}

static inline void
unlock_stdout(void) RELEASE(stdout_lock) LOCKS(no_thread_safety_analysis)
{
	funlockfile(stdout);
}

/* Memory that the shell grows and gives back: bytes[0, size). */
struct buffer {
	char *bytes;
	size_t size;
};

/*
 * The instruction stack: instructions end to end in buf.bytes[0, used),
 * the newest last, each followed by a newline, which no instruction holds.
 * The closed batches come first, and are the processor's to load.  To
 * load an instruction is to write a load line and count one off to_load:
 * the processor touches neither the bytes nor the open batch.  The open
 * batch, from byte open_at on, is the shell's alone; END adds its count
 * to to_load.  The processor loads only during a handoff, so after one
 * the shell finds to_load at 0 and moves the open batch to the front,
 * over the bytes of the loaded instructions.
 */
struct stack {
	struct buffer buf;
	size_t used;    /* bytes that hold instructions, loaded or not */
	size_t to_load; /* instructions of closed batches, not yet loaded */
	size_t open;    /* instructions of the open batch */
	size_t open_at; /* the byte where the open batch starts */
};

/* Taken after standard output's lock, on every path that takes both. */
extern std::mutex t_lock ACQUIRED_AFTER(stdout_lock);
extern struct stack t GUARDED_BY(t_lock);
/* Some batch is closed: set by END, cleared once t.to_load is 0. */
extern std::atomic<bool> &is_finish;
extern bool is_cpu_started, is_os_booted;
extern std::vector<pthread_t> threads; /* processor first, then shell */

[[noreturn]] void sh(void) EXCLUDES(stdout_lock, t_lock);
[[noreturn]] void start_cpu(void) EXCLUDES(stdout_lock, t_lock);

/*
 * These three end the program from any thread, with one report however
 * many threads fail at once.  fatal writes "ormek: what: strerror(err)",
 * either part left out when null or 0.  Its caller, and out_of_memory's,
 * holds neither lock: fatal takes standard output's, which must not come
 * after t_lock, and the shell first lets the processor load the closed
 * batches, so that their load lines come before the report.
 */
[[noreturn]] void fatal(const char *what, int err)
    EXCLUDES(stdout_lock, t_lock);
[[noreturn]] void out_of_memory(void) EXCLUDES(stdout_lock, t_lock);
/*
 * A write to standard output has just failed: errno says why.  Its writer
 * may hold t_lock too; what is left to load stays so, as its load lines
 * could not be written.
 */
[[noreturn]] void out_failed(void) REQUIRES(stdout_lock);

/* Writes n bytes to standard output; a failed write ends the program. */
void put(const char *s, size_t n) REQUIRES(stdout_lock);

#endif
