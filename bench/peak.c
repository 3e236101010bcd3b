/*
 * Runs a command and writes its peak resident size, in KiB, on standard
 * error, as the system counted it:
 *
 *   ormek_peak COMMAND [ARG ...]
 *
 * The count covers the child's life before exec too, so the child is
 * forked from this small process rather than from the benchmark itself,
 * whose own memory would show in it.  The status is the command's.
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
	struct rusage usage;
	pid_t child;
	int status;

	if (argc < 2) {
		fprintf(stderr, "usage: ormek_peak command [arg ...]\n");
		return 2;
	}
	if ((child = fork()) == -1) {
		perror("ormek_peak: fork");
		return 2;
	}
	if (child == 0) {
		execvp(argv[1], argv + 1);
		perror(argv[1]);
		_exit(127);
	}
	if (wait4(child, &status, 0, &usage) == -1) {
		perror("ormek_peak: wait4");
		return 2;
	}
	fprintf(stderr, "%ld\n", usage.ru_maxrss);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
