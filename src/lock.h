/*
 * What the stack lock needs of the system: whether its waiters may spin,
 * and how they sleep and are woken.  One file for each kind of system
 * provides it, chosen when the program is built: lock_linux.cpp, on the
 * kernel's futexes, and lock_posix.cpp, on POSIX threads alone.
 */
#ifndef ORMEK_LOCK_H
#define ORMEK_LOCK_H

#include <atomic>

/*
 * Whether a waiter may spin at all: not where the holder cannot be
 * running beside it, as when the process has one CPU.  Asked once.
 */
bool can_spin(void);

/*
 * Sleeps until serving no longer holds now, or returns at once if it
 * already does not; it may also return early.  The sleeper is counted
 * before it looks, so that an unlock can tell that it must wake it.
 */
void sleep_on(std::atomic<unsigned> &serving, unsigned now);

/* After every unlock: wakes whoever sleeps on serving, if anyone does. */
void wake_sleepers(std::atomic<unsigned> &serving);

#endif
