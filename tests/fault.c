/*
 * Test-only library, preloaded into ormek to see and break its thread
 * calls and its reads of standard input from outside.
 *
 *   ORMEK_FAULT_CREATE=N  the Nth pthread_create fails with EAGAIN
 *   ORMEK_FAULT_JOIN=1    every pthread_join fails with EDEADLK
 *   ORMEK_FAULT_READ=N    the Nth read of standard input fails with
 *   ORMEK_FAULT_ERRNO=E   error number E, EIO unless given; with EINTR,
 *                         so do all the reads before it
 *   ORMEK_FAULT_LOG=FILE  append one line per event to FILE:
 *                           create N stack BYTES
 *                           join N          (N: which created thread)
 *                           read N          (first read of input, by thread N)
 *                           load N          (first load line, by thread N)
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
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
	if (env_int("ORMEK_FAULT_JOIN"))
		return EDEADLK;
	return join(thread, result);
}

ssize_t
read(int fd, void *buf, size_t size)
{
	static ssize_t (*read_fd)(int, void *, size_t);
	static int reads;
	int n, fail, err;

	if (read_fd == NULL)
		read_fd = real("read");
	if (fd != STDIN_FILENO)
		return read_fd(fd, buf, size);
	if ((n = __atomic_add_fetch(&reads, 1, __ATOMIC_SEQ_CST)) == 1)
		note("read %d\n", self);
	fail = env_int("ORMEK_FAULT_READ");
	err = env_int("ORMEK_FAULT_ERRNO") != 0 ? env_int("ORMEK_FAULT_ERRNO")
						: EIO;
	if (n == fail || (err == EINTR && n < fail)) {
		errno = err;
		return -1;
	}
	return read_fd(fd, buf, size);
}

size_t
fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
	static size_t (*write_out)(const void *, size_t, size_t, FILE *);
	static int seen;

	if (write_out == NULL)
		write_out = real("fwrite");
	if (size * count >= 7 && memcmp(data, "LOADING", 7) == 0 &&
	    !__atomic_exchange_n(&seen, 1, __ATOMIC_SEQ_CST))
		note("load %d\n", self);
	return write_out(data, size, count, stream);
}
