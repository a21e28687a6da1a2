/*
 * passwd.cpp - the application password read instead of taken from the
 * command line ("-" as the third argument): typed at the terminal with
 * echo off when standard input is one, otherwise the first line of
 * standard input.
 */
#include "srvlist.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define PWMAX ((int)sizeof pwbuf - 2) /* 31: the join record's field */

#define RD_OK	 0 /* a password is in pwbuf */
#define RD_EOF	 1 /* end of input before the first byte */
#define RD_EMPTY 2 /* an empty line */
#define RD_LONG	 3 /* more than PWMAX bytes */
#define RD_ZERO	 4 /* a zero byte in the line */
#define RD_ERR	 5 /* a read failed; errno says why */
#define RD_SIG	 6 /* a signal came while the terminal was read */

char pwbuf[sizeof((TPINIT *)0)->passwd + 1]; /* the password read */

static const char prompt[] = "Application password: ";

/*
 * The signals whose default action ends or stops the process, caught
 * while echo is off so that the terminal is restored first.
 */
static const int sigs[] = {
	SIGALRM,
	SIGHUP,
	SIGINT,
	SIGQUIT,
	SIGTERM,
	SIGUSR1,
	SIGUSR2,
	SIGTSTP,
	SIGTTIN,
	SIGTTOU,
};
#define NSIGS ((int)(sizeof sigs / sizeof sigs[0]))

static volatile sig_atomic_t caught[NSIGS];
static struct sigaction oldact[NSIGS];
static int hooked[NSIGS];
static sigset_t wait_mask; /* the caller's mask, while rd_tty waits */

static ssize_t rd_byte(int fd, char *c, const sigset_t *mask);
static int rd_line(int fd, int tty);
static int rd_tty(void);
static void on_sig(int sig);
static int any_caught(void);
static void set_sigs(const sigset_t *block);
static void put_sigs(void);
static int put_all(int fd, const char *s, size_t len);

/*
 * Fill pwbuf with the password, or say what is wrong with what was read,
 * wipe it and exit.  Nothing of what follows the line is read.
 */
void
get_passwd(void)
{
	const char *where;
	int tty, rc, err;

	tty = isatty(0);
	where = tty ? "typed at the terminal" : "on standard input";
	rc = tty ? rd_tty() : rd_line(0, 0);
	err = errno;
	if (rc == RD_OK)
		return;
	explicit_bzero(pwbuf, sizeof pwbuf);
	switch (rc) {
	case RD_EOF:
		fprintf(stderr, "Error : no password %s\n", where);
		break;
	case RD_EMPTY:
		fprintf(stderr, "Error : the password %s is empty\n", where);
		break;
	case RD_LONG:
		fprintf(stderr,
		    "Error : the password %s is longer than %d "
		    "bytes\n",
		    where, PWMAX);
		break;
	case RD_ZERO:
		fprintf(stderr, "Error : the password %s holds a zero byte\n",
		    where);
		break;
	default:
		fprintf(stderr, "Error reading the password %s : %s\n", where,
		    strerror(err));
		break;
	}
	exit(FAILED);
}

/*
 * One byte of the terminal, with the signals of sigs blocked except while
 * waiting: a signal that comes at any moment is seen, and none is lost
 * between a test of caught and the wait.
 */
static ssize_t
rd_byte(int fd, char *c, const sigset_t *mask)
{
	struct pollfd p;
	ssize_t r;

	for (;;) {
		if (any_caught()) {
			errno = EINTR;
			return -1;
		}
		p.fd = fd;
		p.events = POLLIN;
		p.revents = 0;
		if (ppoll(&p, 1, NULL, mask) < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		r = read(fd, c, 1);
		if (r < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		return r;
	}
}

/*
 * A line of fd into pwbuf, read one byte at a time so that nothing past
 * its end is taken.  The line is the bytes up to the first '\n' or the
 * end of input, less one '\r' at their end, whether a '\n' followed it
 * or not: the line a password file gives appsim too.  It holds PWMAX
 * bytes at most.  Of a line too long, no more is read than shows it too
 * long (of a terminal, rd_tty drops the rest).
 */
static int
rd_line(int fd, int tty)
{
	size_t n;
	int got, too_long, zero;
	ssize_t r;
	char c;

	n = 0;
	got = too_long = zero = 0;
	for (;;) {
		r = tty ? rd_byte(fd, &c, &wait_mask) : read(fd, &c, 1);
		if (r < 0 && errno == EINTR && !tty)
			continue;
		if (r < 0)
			return tty && any_caught() ? RD_SIG : RD_ERR;
		if (r == 0)
			break;
		got = 1;
		if (c == '\n')
			break;
		if (n == sizeof pwbuf - 1) {
			too_long = 1;
			break;
		}
		if (c == '\0')
			zero = 1;
		pwbuf[n++] = c;
	}
	if (n > 0 && pwbuf[n - 1] == '\r')
		n--;
	pwbuf[n] = '\0';
	if (too_long || n > (size_t)PWMAX)
		return RD_LONG;
	if (n == 0)
		return got ? RD_EMPTY : RD_EOF;
	if (zero)
		return RD_ZERO;
	return RD_OK;
}

/*
 * The password typed at the terminal, after a prompt on it, with echo
 * off.  The terminal's settings are put back on every way out: after a
 * signal of sigs they are restored before the signal takes its default
 * action; after a stop and a continue, the prompt is made again.
 */
static int
rd_tty(void)
{
	struct termios old, noecho;
	sigset_t block;
	int fd, rc, set, err, i, again;

	fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (fd < 0) {
		fprintf(stderr, "Error opening the terminal /dev/tty : %s\n",
		    strerror(errno));
		exit(FAILED);
	}
	sigemptyset(&block);
	for (i = 0; i < NSIGS; i++)
		sigaddset(&block, sigs[i]);

	for (;;) {
		set = 0;
		set_sigs(&block);
		if (tcgetattr(fd, &old) != 0) {
			rc = RD_ERR;
			goto out;
		}
		noecho = old;
		noecho.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
		while (tcsetattr(fd, TCSAFLUSH, &noecho) != 0) {
			if (errno == EINTR && !any_caught())
				continue;
			rc = errno == EINTR ? RD_SIG : RD_ERR;
			goto out;
		}
		set = 1;
		if (put_all(fd, prompt, sizeof prompt - 1) != 0) {
			rc = errno == EINTR ? RD_SIG : RD_ERR;
			goto out;
		}
		sigprocmask(SIG_BLOCK, &block, &wait_mask);
		rc = rd_line(fd, 1);
		sigprocmask(SIG_SETMASK, &wait_mask, NULL);
	out:
		err = errno;
		if (set) {
			/*
			 * The line end typed was not echoed.  What was typed
			 * and not read, a password cut short by a signal
			 * among it, is dropped rather than left to the shell.
			 */
			if (old.c_lflag & ECHO)
				(void)put_all(fd, "\n", 1);
			while (tcsetattr(fd, TCSAFLUSH, &old) != 0 &&
			    errno == EINTR)
				;
		}
		/*
		 * A signal may have come after the line end, while the
		 * terminal was restored: looked for once the caller's
		 * actions are back, so that none is caught unseen.
		 */
		put_sigs();
		if (any_caught())
			rc = RD_SIG;
		if (rc != RD_SIG)
			break;

		/*
		 * The signals take their default actions now that the
		 * terminal is as it was: the end of the process, or a stop
		 * after which the password is asked for again.
		 */
		explicit_bzero(pwbuf, sizeof pwbuf);
		again = 0;
		for (i = 0; i < NSIGS; i++) {
			if (caught[i]) {
				kill(getpid(), sigs[i]);
				again = 1;
			}
		}
		if (!again) {
			err = EINTR;
			rc = RD_ERR;
			break;
		}
	}
	close(fd);
	errno = err;
	return rc;
}

static void
on_sig(int sig)
{
	int i;

	for (i = 0; i < NSIGS; i++)
		if (sigs[i] == sig)
			caught[i] = 1;
}

static int
any_caught(void)
{
	int i;

	for (i = 0; i < NSIGS; i++)
		if (caught[i])
			return 1;
	return 0;
}

/*
 * Catch the signals of sigs, each blocking the others while it runs; one
 * the caller ignores stays ignored.  No SA_RESTART: a wait is cut short.
 */
static void
set_sigs(const sigset_t *block)
{
	struct sigaction sa;
	int i;

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_sig;
	sa.sa_mask = *block;
	sa.sa_flags = 0;
	for (i = 0; i < NSIGS; i++) {
		caught[i] = 0;
		hooked[i] = 0;
		if (sigaction(sigs[i], NULL, &oldact[i]) != 0 ||
		    oldact[i].sa_handler == SIG_IGN)
			continue;
		if (sigaction(sigs[i], &sa, NULL) == 0)
			hooked[i] = 1;
	}
}

/* The caller's actions back, for the signals set_sigs caught. */
static void
put_sigs(void)
{
	int i;

	for (i = 0; i < NSIGS; i++) {
		if (hooked[i])
			sigaction(sigs[i], &oldact[i], NULL);
		hooked[i] = 0;
	}
}

/* All of s to fd; 0, or -1 with errno set. */
static int
put_all(int fd, const char *s, size_t len)
{
	ssize_t r;

	while (len > 0) {
		r = write(fd, s, len);
		if (r < 0) {
			if (errno == EINTR && !any_caught())
				continue;
			return -1;
		}
		s += r;
		len -= (size_t)r;
	}
	return 0;
}
