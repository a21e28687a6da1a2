/*
 * spawn_stats - run commands N times each, interleaved, and report per
 * command the median and spread of its wall time, its CPU time, its page
 * faults and its peak resident memory.
 *
 * usage: spawn_stats RUNS COMMAND [:: COMMAND]...
 *   where COMMAND is [NAME=VALUE]... PROGRAM [ARG]...
 *
 * The commands take turns, one run each per round, every other round in
 * reverse order, after RUNS/10 (at most 20) uncounted rounds to warm the
 * caches: a change in the machine's load during the measurement then
 * falls on all of them alike, and their ratios stay true where their
 * times do not.  The NAME=VALUE words are put in that command's
 * environment only, as env(1) would, but without a process of its own.
 * Standard output goes to /dev/null, so that no terminal's speed is
 * measured; standard error is the caller's.
 *
 * Each run's figures are its own wait4() resource usage: CPU time is user
 * plus system time; page faults are minor plus major ones; the peak is
 * ru_maxrss, which counts the forked copy of this program before the exec
 * (the reason this is static and small).
 *
 * Prints one line per command, in the order given:
 *   cmd=K runs=N median_us=M p25_us=Q p90_us=P min_us=L max_us=X cpu_us=C faults=F maxrss_kb=R
 * (times by wall clock, from fork to exit; p25 is the lower quartile;
 * cpu_us and faults are medians, maxrss_kb the largest).
 * Exit status 0 when every run exited 0, 2 otherwise (or on bad usage).
 */
#define _DEFAULT_SOURCE

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FAILED	   2
#define MAX_RUNS   100000
#define MAX_CMDS   16
#define MAX_WARMUP 20

struct cmd {
	char **env; /* its NAME=VALUE words */
	int nenv;
	char **argv; /* null-terminated */
	double *wall, *cpu, *faults;
	long maxrss;
};

static double
now_us(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

static double
tv_us(struct timeval tv)
{
	return (double)tv.tv_sec * 1e6 + (double)tv.tv_usec;
}

static int
cmp_double(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;

	return (x > y) - (x < y);
}

static double
median(double *v, long n)
{
	qsort(v, (size_t)n, sizeof *v, cmp_double);
	return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Runs c once; stores its figures at index i (i < 0: not kept). */
static int
run_once(struct cmd *c, long i, int devnull)
{
	double t0 = now_us(), t;
	struct rusage ru;
	int status, k;
	pid_t pid = fork();

	if (pid < 0) {
		perror("spawn_stats: fork");
		return -1;
	}
	if (pid == 0) {
		dup2(devnull, STDOUT_FILENO);
		for (k = 0; k < c->nenv; k++)
			putenv(c->env[k]);
		execvp(c->argv[0], c->argv);
		fprintf(stderr, "spawn_stats: cannot run %s: %s\n", c->argv[0],
		    strerror(errno));
		_exit(127);
	}
	while (wait4(pid, &status, 0, &ru) < 0) {
		if (errno != EINTR) {
			perror("spawn_stats: wait4");
			return -1;
		}
	}
	t = now_us() - t0;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
		fprintf(stderr, "spawn_stats: %s failed (status 0x%x)\n",
		    c->argv[0], (unsigned)status);
		return -1;
	}
	if (i >= 0) {
		c->wall[i] = t;
		c->cpu[i] = tv_us(ru.ru_utime) + tv_us(ru.ru_stime);
		c->faults[i] = (double)(ru.ru_minflt + ru.ru_majflt);
		if (ru.ru_maxrss > c->maxrss)
			c->maxrss = ru.ru_maxrss;
	}
	return 0;
}

int
main(int argc, char **argv)
{
	struct cmd cmds[MAX_CMDS];
	char *end;
	long runs, warmup, r;
	int ncmd = 0, devnull, i, k, j, failed = 0;

	if (argc < 3) {
		fprintf(stderr,
		    "usage: spawn_stats RUNS [NAME=VALUE]... "
		    "PROGRAM [ARG]... [:: [NAME=VALUE]... PROGRAM "
		    "[ARG]...]...\n");
		return FAILED;
	}
	errno = 0;
	runs = strtol(argv[1], &end, 10);
	if (errno != 0 || *end != '\0' || runs < 1 || runs > MAX_RUNS) {
		fprintf(stderr, "spawn_stats: RUNS must be 1..%d, not \"%s\"\n",
		    MAX_RUNS, argv[1]);
		return FAILED;
	}
	/* Split the rest at "::"; each part's leading NAME=VALUE words are its environment. */
	for (k = 2; k < argc; k = j + 1) {
		struct cmd *c;

		if (ncmd == MAX_CMDS) {
			fprintf(stderr, "spawn_stats: at most %d commands\n",
			    MAX_CMDS);
			return FAILED;
		}
		c = &cmds[ncmd++];
		memset(c, 0, sizeof *c);
		c->env = argv + k;
		for (j = k; j < argc && strcmp(argv[j], "::") != 0; j++)
			;
		while (k + c->nenv < j &&
		    strchr(argv[k + c->nenv], '=') != NULL &&
		    argv[k + c->nenv][0] != '=')
			c->nenv++;
		if (k + c->nenv == j) {
			fprintf(stderr,
			    "spawn_stats: command %d has no program\n", ncmd);
			return FAILED;
		}
		c->argv = argv + k + c->nenv;
		if (j < argc)
			argv[j] = NULL; /* ends this command's argv */
		c->wall = malloc((size_t)runs * sizeof(double));
		c->cpu = malloc((size_t)runs * sizeof(double));
		c->faults = malloc((size_t)runs * sizeof(double));
		if (c->wall == NULL || c->cpu == NULL || c->faults == NULL) {
			perror("spawn_stats: malloc");
			return FAILED;
		}
	}
	devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (devnull < 0) {
		perror("spawn_stats: /dev/null");
		return FAILED;
	}
	warmup = runs / 10 < MAX_WARMUP ? runs / 10 : MAX_WARMUP;
	for (r = -warmup; r < runs && !failed; r++) {
		for (k = 0; k < ncmd && !failed; k++) {
			i = r % 2 ? ncmd - 1 - k : k;
			failed = run_once(&cmds[i], r, devnull) != 0;
		}
	}
	if (failed)
		return FAILED;
	for (i = 0; i < ncmd; i++) {
		struct cmd *c = &cmds[i];
		double med = median(c->wall, runs);

		printf("cmd=%d runs=%ld median_us=%.1f p25_us=%.1f p90_us=%.1f "
		       "min_us=%.1f max_us=%.1f cpu_us=%.1f faults=%.0f "
		       "maxrss_kb=%ld\n",
		    i + 1, runs, med, c->wall[runs / 4],
		    c->wall[(runs * 9) / 10], c->wall[0], c->wall[runs - 1],
		    median(c->cpu, runs), median(c->faults, runs), c->maxrss);
	}
	return 0;
}
