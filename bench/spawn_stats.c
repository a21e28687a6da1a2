/*
 * spawn_stats - run a command N times, one after another, and report the
 * median and spread of its wall time and its peak resident memory.
 *
 * usage: spawn_stats RUNS COMMAND [ARG...]
 *
 * bench/run uses it for srvlist's peak memory always, and for the timings
 * too when hyperfine is not installed.  The command's standard output goes
 * to /dev/null, as under hyperfine, so that a terminal's speed is not
 * measured.  The peak is getrusage(RUSAGE_CHILDREN)'s ru_maxrss: the
 * largest of all the children waited for.
 *
 * Prints one line:
 *   runs=N median_us=M p90_us=P min_us=L max_us=X maxrss_kb=K
 * Exit status 0 when every run exited 0, 2 otherwise (or on bad usage).
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FAILED 2
#define MAX_RUNS 100000

static double
now_us(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static int
cmp_double(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;

	return (x > y) - (x < y);
}

/* Runs argv once; returns its wall time in microseconds, or -1 on failure. */
static double
run_once(char **argv, int devnull)
{
	double t0 = now_us();
	int status;
	pid_t pid = fork();

	if (pid < 0) {
		perror("spawn_stats: fork");
		return -1;
	}
	if (pid == 0) {
		dup2(devnull, STDOUT_FILENO);
		execvp(argv[0], argv);
		fprintf(stderr, "spawn_stats: cannot run %s: %s\n", argv[0],
		    strerror(errno));
		_exit(127);
	}
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR) {
			perror("spawn_stats: waitpid");
			return -1;
		}
	}
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "spawn_stats: %s failed (status 0x%x)\n",
		    argv[0], (unsigned)status);
		return -1;
	}
	return now_us() - t0;
}

int
main(int argc, char **argv)
{
	char *end;
	long runs;
	double *t;
	struct rusage ru;
	int devnull, i;

	if (argc < 3) {
		fprintf(stderr, "usage: spawn_stats RUNS COMMAND [ARG...]\n");
		return FAILED;
	}
	errno = 0;
	runs = strtol(argv[1], &end, 10);
	if (errno != 0 || *end != '\0' || runs < 1 || runs > MAX_RUNS) {
		fprintf(stderr, "spawn_stats: RUNS must be 1..%d, not \"%s\"\n",
		    MAX_RUNS, argv[1]);
		return FAILED;
	}
	devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (devnull < 0) {
		perror("spawn_stats: /dev/null");
		return FAILED;
	}
	t = malloc((size_t)runs * sizeof *t);
	if (t == NULL) {
		perror("spawn_stats: malloc");
		return FAILED;
	}
	for (i = 0; i < runs; i++) {
		t[i] = run_once(argv + 2, devnull);
		if (t[i] < 0) {
			free(t);
			return FAILED;
		}
	}
	qsort(t, (size_t)runs, sizeof *t, cmp_double);
	if (getrusage(RUSAGE_CHILDREN, &ru) != 0) {
		perror("spawn_stats: getrusage");
		free(t);
		return FAILED;
	}
	printf("runs=%ld median_us=%.1f p90_us=%.1f min_us=%.1f max_us=%.1f "
	    "maxrss_kb=%ld\n", runs,
	    runs % 2 ? t[runs / 2] : (t[runs / 2 - 1] + t[runs / 2]) / 2,
	    t[(runs * 9) / 10], t[0],
	    t[runs - 1], ru.ru_maxrss);
	free(t);
	return 0;
}
