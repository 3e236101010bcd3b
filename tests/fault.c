/*
 * Test-only library, preloaded into ormek to see and break its thread
 * calls and its reads of standard input from outside.
 *
 *   ORMEK_FAULT_CREATE=N  the Nth pthread_create fails with EAGAIN
 *   ORMEK_FAULT_JOIN=1    every pthread_join fails with EDEADLK
 *   ORMEK_FAULT_READ=N    the Nth read of standard input fails with
 *   ORMEK_FAULT_ERRNO=E   error number E, EIO unless given; with EINTR,
 *                         so do all the reads before it
 *   ORMEK_FAULT_HOLD=N    standard input, a file, gives its first N bytes
 *   ORMEK_FAULT_RELEASE=FILE  at once and the rest once FILE exists, as
 *                         a file whose reads wait (a tracing pipe, a file
 *                         of a user-space file system): until then a
 *                         read brings no more than those bytes, a read
 *                         past them waits, and poll finds nothing ready
 *                         there.  Each wait ends after ten seconds.
 *   ORMEK_FAULT_RACE=1    two failures at once, in a fixed order: every
 *                         pthread_join fails, and so does the shell's
 *                         first allocation (malloc or realloc) after
 *                         input has given it data.  The join fails only
 *                         once the shell is in that allocation, between
 *                         two reads; the allocation fails only once the
 *                         thread whose join failed has gone on to take
 *                         standard output (flockfile or fflush).  Each
 *                         side waits at most two seconds for the other,
 *                         and logs how its wait ended.
 *   ORMEK_FAULT_SHRINK=1  every realloc of the shell's that shrinks a
 *                         block fails with ENOMEM
 *   ORMEK_FAULT_STALL=MS  every poll of standard input that does not wait
 *                         first sleeps MS milliseconds, as a busy machine
 *                         may stall the program between two calls
 *   ORMEK_FAULT_READS=1   log each read of standard input (below)
 *   ORMEK_FAULT_LOG=FILE  append one line per event to FILE:
 *                           create N stack BYTES
 *                           join N          (N: which created thread)
 *                           read N          (first read of input, by thread N)
 *                           asked N got M   (with ORMEK_FAULT_READS, each read
 *                                           of input: its size and result)
 *                           load N          (first load line, by thread N)
 *                           written after failing
 *                                           (a load line or a prompt is
 *                                           written to a standard output
 *                                           that has already failed; once)
 *                           race: ...       (ORMEK_FAULT_RACE's two failures)
 *                           shrink refused  (ORMEK_FAULT_SHRINK's first)
 *                           peak N          (the peak resident size in
 *                                           KiB, as the process ends)
 *                         where thread 0 is the main thread.
 *
 * A thread made without attributes is a sanitizer runtime's own helper,
 * never one of ormek's, which all ask for a stack size: it is passed
 * through uncounted and logged as "helper".
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define MAX_THREADS 16

struct start {
	void *(*routine)(void *);
	void *arg;
	int index;
};

static pthread_t handles[MAX_THREADS + 1];
static int created;
static __thread int self; /* index of the calling thread, 0 for main */

static int
env_int(const char *name)
{
	const char *s = getenv(name);

	return s != NULL ? atoi(s) : 0;
}

static void
note(const char *fmt, ...)
{
	const char *path = getenv("ORMEK_FAULT_LOG");
	char buf[128];
	va_list ap;
	int fd, n;

	if (path == NULL)
		return;
	va_start(ap, fmt);
	n = vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	if ((fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0600)) == -1)
		return;
	if (write(fd, buf, (size_t)n) != n)
		abort();
	close(fd);
}

/* The stages of ORMEK_FAULT_RACE, in the order they are reached. */
static int fed;       /* the shell has had data from a read */
static int failing;   /* the shell is in the allocation that will fail */
static int joined;    /* a join has failed */
static int reporting; /* its thread has gone on to take standard output */

/* Asked on every allocation, so looked up once. */
static int
racing(void)
{
	static int race = -1;

	if (race == -1)
		race = env_int("ORMEK_FAULT_RACE");
	return race;
}

/* Waits for *flag to be set, for two seconds at most. */
static void
await(int *flag)
{
	struct timespec ms = {0, 1000000};
	int i;

	for (i = 0; i < 2000 && !__atomic_load_n(flag, __ATOMIC_SEQ_CST); i++)
		nanosleep(&ms, NULL);
}

static void *
real(const char *name)
{
	void *fn = dlsym(RTLD_NEXT, name);

	if (fn == NULL)
		abort();
	return fn;
}

static void *
trampoline(void *p)
{
	struct start s = *(struct start *)p;

	free(p);
	self = s.index;
	return s.routine(s.arg);
}

int
pthread_create(pthread_t *thread, const pthread_attr_t *attr,
    void *(*routine)(void *), void *arg)
{
	static int (*create)(
	    pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
	struct start *s;
	size_t stack = 0;
	int n, err;

	if (create == NULL)
		create = real("pthread_create");
	if (attr == NULL) {
		note("helper\n");
		return create(thread, attr, routine, arg);
	}
	n = ++created;
	if (pthread_attr_getstacksize(attr, &stack) != 0)
		stack = 0;
	note("create %d stack %zu\n", n, stack);
	if (env_int("ORMEK_FAULT_CREATE") == n)
		return EAGAIN;
	if ((s = malloc(sizeof *s)) == NULL)
		return ENOMEM;
	s->routine = routine;
	s->arg = arg;
	s->index = n;
	if ((err = create(thread, attr, trampoline, s)) != 0) {
		free(s);
		return err;
	}
	if (n <= MAX_THREADS)
		handles[n] = *thread;
	return 0;
}

int
pthread_join(pthread_t thread, void **result)
{
	static int (*join)(pthread_t, void **);
	int n;

	if (join == NULL)
		join = real("pthread_join");
	for (n = 1; n <= created && n <= MAX_THREADS; n++)
		if (pthread_equal(handles[n], thread))
			break;
	note("join %d\n", n);
	if (racing()) {
		await(&failing);
		note(__atomic_load_n(&failing, __ATOMIC_SEQ_CST)
			 ? "race: join fails, shell failing\n"
			 : "race: join fails, shell not failing\n");
		__atomic_store_n(&joined, 1, __ATOMIC_SEQ_CST);
		return EDEADLK;
	}
	if (env_int("ORMEK_FAULT_JOIN"))
		return EDEADLK;
	return join(thread, result);
}

/* A thread whose join failed takes standard output to report it. */
static void
taking_output(void)
{
	if (self == 0 && __atomic_load_n(&joined, __ATOMIC_SEQ_CST))
		__atomic_store_n(&reporting, 1, __ATOMIC_SEQ_CST);
}

void
flockfile(FILE *stream)
{
	static void (*lock)(FILE *);

	if (lock == NULL)
		lock = real("flockfile");
	if (stream == stdout)
		taking_output();
	lock(stream);
}

int
fflush(FILE *stream)
{
	static int (*flush)(FILE *);

	if (flush == NULL)
		flush = real("fflush");
	if (stream == stdout)
		taking_output();
	return flush(stream);
}

/*
 * Whether this allocation is the shell's that fails.  The C library's own
 * entry points are called, not looked up: looking them up may allocate.
 */
extern void *__libc_malloc(size_t);
extern void *__libc_realloc(void *, size_t);

static int
fail_allocation(void)
{
	static int done;

	if (self != 2 || !__atomic_load_n(&fed, __ATOMIC_SEQ_CST) ||
	    __atomic_exchange_n(&done, 1, __ATOMIC_SEQ_CST))
		return 0;
	__atomic_store_n(&failing, 1, __ATOMIC_SEQ_CST);
	await(&reporting);
	note(__atomic_load_n(&reporting, __ATOMIC_SEQ_CST)
		 ? "race: allocation fails, report begun\n"
		 : "race: allocation fails, no report begun\n");
	errno = ENOMEM;
	return 1;
}

void *
malloc(size_t size)
{
	return racing() && fail_allocation() ? NULL : __libc_malloc(size);
}

/* Whether this realloc is a shrink of the shell's that is refused. */
static int
refuse_shrink(void *p, size_t size)
{
	static int shrinking = -1, noted;

	if (shrinking == -1)
		shrinking = env_int("ORMEK_FAULT_SHRINK");
	if (!shrinking || self != 2 || p == NULL ||
	    size >= malloc_usable_size(p))
		return 0;
	if (!__atomic_exchange_n(&noted, 1, __ATOMIC_SEQ_CST))
		note("shrink refused\n");
	errno = ENOMEM;
	return 1;
}

void *
realloc(void *p, size_t size)
{
	if ((racing() && fail_allocation()) || refuse_shrink(p, size))
		return NULL;
	return __libc_realloc(p, size);
}

/*
 * How many of the bytes that ORMEK_FAULT_HOLD gives at once are left to
 * read, 0 once they are read and the rest is held back, or -1 when
 * nothing is held: no ORMEK_FAULT_RELEASE, or its file exists.
 */
static long
held(void)
{
	const char *release = getenv("ORMEK_FAULT_RELEASE");
	long hold = env_int("ORMEK_FAULT_HOLD");
	off_t at;

	if (release == NULL || access(release, F_OK) == 0 ||
	    (at = lseek(STDIN_FILENO, 0, SEEK_CUR)) == -1)
		return -1;
	return at < hold ? hold - at : 0;
}

/* Waits up to ms milliseconds, -1 for ten seconds, for the release. */
static void
await_release(int ms)
{
	struct timespec tick = {0, 1000000};
	int i;

	for (i = 0; i < (ms < 0 ? 10000 : ms) && held() == 0; i++)
		nanosleep(&tick, NULL);
}

int
poll(struct pollfd *fds, nfds_t n, int timeout)
{
	static int (*poll_fds)(struct pollfd *, nfds_t, int);
	int stall;

	if (poll_fds == NULL)
		poll_fds = real("poll");
	if (n == 1 && fds[0].fd == STDIN_FILENO && timeout == 0 &&
	    (stall = env_int("ORMEK_FAULT_STALL")) > 0) {
		struct timespec ms = {stall / 1000, stall % 1000 * 1000000L};

		nanosleep(&ms, NULL);
	}
	if (n == 1 && fds[0].fd == STDIN_FILENO && held() == 0) {
		await_release(timeout);
		if (held() == 0) {
			fds[0].revents = 0;
			return 0;
		}
	}
	return poll_fds(fds, n, timeout);
}

ssize_t
read(int fd, void *buf, size_t size)
{
	static ssize_t (*read_fd)(int, void *, size_t);
	static int reads;
	int n, fail, err;
	long short_of;
	ssize_t got;

	if (read_fd == NULL)
		read_fd = real("read");
	if (fd != STDIN_FILENO)
		return read_fd(fd, buf, size);
	if ((short_of = held()) == 0)
		await_release(-1);
	else if (short_of > 0 && size > (size_t)short_of)
		size = (size_t)short_of;
	if ((n = __atomic_add_fetch(&reads, 1, __ATOMIC_SEQ_CST)) == 1)
		note("read %d\n", self);
	fail = env_int("ORMEK_FAULT_READ");
	err = env_int("ORMEK_FAULT_ERRNO") != 0 ? env_int("ORMEK_FAULT_ERRNO")
						: EIO;
	if (n == fail || (err == EINTR && n < fail)) {
		errno = err;
		return -1;
	}
	got = read_fd(fd, buf, size);
	if (env_int("ORMEK_FAULT_READS"))
		note("asked %zu got %zd\n", size, got);
	if (got > 0 && self == 2)
		__atomic_store_n(&fed, 1, __ATOMIC_SEQ_CST);
	return got;
}

/* Notes, once, a write to a standard output that has already failed. */
static void
watch_failed(FILE *stream)
{
	static int late;

	if (stream == stdout && ferror(stream) &&
	    !__atomic_exchange_n(&late, 1, __ATOMIC_SEQ_CST))
		note("written after failing\n");
}

typedef size_t writer(const void *, size_t, size_t, FILE *);

/*
 * ormek writes its load lines with fwrite, or with fwrite_unlocked where
 * the C library has it: both are watched, each passed on to the real one
 * of its name.
 */
static size_t
watch_write(writer **out, const char *name, const void *data, size_t size,
    size_t count, FILE *stream)
{
	static int seen;
	int loading = size * count >= 7 && memcmp(data, "LOADING", 7) == 0;

	if (*out == NULL)
		*out = (writer *)real(name);
	if (loading && !__atomic_exchange_n(&seen, 1, __ATOMIC_SEQ_CST))
		note("load %d\n", self);
	watch_failed(stream);
	return (*out)(data, size, count, stream);
}

size_t
fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
	static writer *out;

	return watch_write(&out, "fwrite", data, size, count, stream);
}

#undef fwrite_unlocked /* glibc's stdio.h may make it a macro in C */
size_t
fwrite_unlocked(const void *data, size_t size, size_t count, FILE *stream)
{
	static writer *out;

	return watch_write(&out, "fwrite_unlocked", data, size, count, stream);
}

/*
 * The prompt goes out a byte at a time with putc_unlocked, which glibc
 * inlines into the program: it calls __overflow whenever it finds the
 * buffer full, and so on each buffer's worth of prompts.
 */
int
__overflow(FILE *stream, int c)
{
	static int (*overflow)(FILE *, int);

	if (overflow == NULL)
		overflow = real("__overflow");
	watch_failed(stream);
	return overflow(stream, c);
}

/*
 * Every way out of ormek ends in _exit.  The peak is the kernel's count
 * for this program alone, not for what the process held before exec.
 * stdio reads it, not the read above, which would take a status file
 * opened on a closed standard input for the input.
 */
void
_exit(int status)
{
	static void (*out)(int);
	char line[128];
	long peak;
	FILE *f;

	if (out == NULL)
		out = (void (*)(int))real("_exit");
	if (getenv("ORMEK_FAULT_LOG") != NULL &&
	    (f = fopen("/proc/self/status", "r")) != NULL) {
		while (fgets(line, sizeof line, f) != NULL)
			if (sscanf(line, "VmHWM: %ld", &peak) == 1)
				note("peak %ld\n", peak);
		fclose(f);
	}
	out(status);
	abort();
}
