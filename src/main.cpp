/*
 * srvlist - list the servers of a running application.
 *
 * usage: srvlist usrname cltname passwd data
 *        srvlist usrname cltname - data
 *        srvlist -h | --help
 *        srvlist --version
 *
 * Joins the application named by the platform's environment (WSNADDR for a
 * workstation client), asks .TMIB for its T_SERVER objects and prints one
 * line per server on standard output.  Every failure exits with status 2.
 */
#include "srvlist.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define DATALEN 18 /* bytes of application data handed over */
#define DATACUT 9  /* data byte zeroed, to end the text */
#define INITLEN ((long)offsetof(TPINIT, data) + DATALEN) /* 154 */

TPINIT *tpinfo; /* join record, held until the process ends */
char *sendbuf;	/* FML32 request, then the reply of .TMIB */
long sendlen;	/* length of sendbuf, as tpcall reports it */

static const char usage[] = "usage: srvlist USRNAME CLTNAME PASSWD DATA\n";
static const char version[] = "srvlist " SRVLIST_VERSION "\n";
static const char usage_where[] =
    "(WSNADDR=//HOST:PORT names the application; srvlist -h tells more)\n";
static const char help[] =
    "\n"
    "Joins the application named by WSNADDR, asks its .TMIB service for the\n"
    "servers and prints one line per server: id, executable, group, state\n"
    "and logical machine.\n"
    "\n"
    "  USRNAME      user name, at most 31 bytes\n"
    "  CLTNAME      client name, at most 31 bytes\n"
    "  PASSWD       application password, at most 31 bytes\n"
    "  -            in PASSWD's place: the password is read from the\n"
    "               terminal, not echoed, or from the first line of\n"
    "               standard input when that is not a terminal\n"
    "  DATA         application data, at most 17 bytes, of which the\n"
    "               application sees the first 9\n"
    "\n"
    "Environment:\n"
    "  WSNADDR      the application's address, //HOST:PORT\n"
    "  WSBLOCKTIME  seconds each step (join, call) may wait, 1..3600,\n"
    "               default 20\n"
    "\n"
    "srvlist --version prints the version.\n"
    "\n"
    "Exit status: 0 when the listing was written, 2 on every failure.\n";

[[noreturn]] static void prt_info(
    const char *what, const char *head, const char *body);
static void chk_args(char **argv);
static int out_ok(void);
static void chk_output(void);

int
main(int argc, char **argv)
{
	char *data, *pw;
	int rc;

	sendlen = Fneeded(3, 2048);

	/*
	 * A reader that has gone away must not kill the tool before it has
	 * left the application: a write to it then fails, and is reported.
	 */
	signal(SIGPIPE, SIG_IGN);

	/*
	 * Alone, as -h is: among four arguments "--version" is a user name,
	 * as it always was, and among any other count a wrong command line.
	 */
	if (argc == 2 &&
	    (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0))
		prt_info("help", usage, help);
	if (argc == 2 && strcmp(argv[1], "--version") == 0)
		prt_info("version", version, "");
	if (argc != 5) {
		fprintf(stderr, "Error : too few or too many arguments \n");
		fprintf(stderr, "%s%s", usage, usage_where);
		exit(FAILED);
	}
	chk_args(argv);
	pw = argv[3];
	if (strcmp(pw, "-") == 0) {
		get_passwd();
		pw = pwbuf;
	}

	tpinfo = (TPINIT *)tpalloc((char *)"TPINIT", NULL, INITLEN);
	if (tpinfo == NULL) {
		explicit_bzero(pw, strlen(pw));
		fprintf(stderr, "Error allocating join record %s\n",
		    tpstrerror(tperrno));
		exit(FAILED);
	}
	strcpy(tpinfo->usrname, argv[1]);
	strcpy(tpinfo->cltname, argv[2]);
	strcpy(tpinfo->passwd, pw);
	/* the data area runs past the data member: address it from the record */
	data = (char *)tpinfo + offsetof(TPINIT, data);
	strcpy(data, argv[4]);
	strcpy(data + DATACUT, "");
	tpinfo->flags = TPU_DIP;
	tpinfo->datalen = DATALEN;

	/*
	 * The password is in the join record now: keep it out of ps, or
	 * out of the memory the read left it in.
	 */
	explicit_bzero(pw, strlen(pw));

	/*
	 * The join has used the password, whatever its outcome: wipe it from
	 * the record, which is held to the end, with a wipe that is never
	 * dropped as a store to memory nobody reads again.
	 */
	rc = tpinit(tpinfo);
	explicit_bzero(tpinfo->passwd, sizeof tpinfo->passwd);
	if (rc == -1) {
		fprintf(stderr, "Tpinit failed : %s\n", tpstrerror(tperrno));
		exit(FAILED);
	}

	sendbuf = tpalloc((char *)"FML32", NULL, sendlen);
	if (sendbuf == NULL) {
		fprintf(stderr, "Error allocating send buffer %s\n",
		    tpstrerror(tperrno));
		leave_app();
	}
	Finit32((FBFR32 *)sendbuf, (FLDLEN32)Fsizeof32((FBFR32 *)sendbuf));
	Fadd32((FBFR32 *)sendbuf, TA_OPERATION, (char *)"GET", 0);
	Fadd32((FBFR32 *)sendbuf, TA_CLASS, (char *)"T_SERVER", 0);

	count = get_occure();
	if (count < 0) {
		fprintf(stderr, "Erreur dans la recuperation de nb occur \n");
		if (sendbuf == NULL)
			exit(FAILED); /* the failed call has left already */
		leave_app();
	}
	if (count > MAXSRV) {
		fprintf(stderr,
		    "Error : reply of .TMIB counts %d servers, more "
		    "than the %d this tool can hold\n",
		    (int)count, MAXSRV);
		leave_app();
	}

	get_srvlist();
	prt_srvlist();
	chk_output();

	tpfree(sendbuf);
	tpterm();
	return 0;
}

/*
 * The help or the version on standard output, status 0; what names it
 * in the error when it could not be written.
 */
static void
prt_info(const char *what, const char *head, const char *body)
{
	fprintf(stdout, "%s%s", head, body);
	if (out_ok())
		exit(0);
	fprintf(stderr, "Error writing the %s : %s\n", what,
	    errno != 0 ? strerror(errno) : "write error");
	exit(FAILED);
}

/*
 * The join record's texts are 32 bytes and its data 18: refuse what would
 * not fit rather than write past them.
 */
static void
chk_args(char **argv)
{
	static const struct {
		const char *name;
		size_t max;
	} lim[5] = {
		{ NULL, 0 },
		{ "user name", sizeof tpinfo->usrname - 1 },
		{ "client name", sizeof tpinfo->cltname - 1 },
		{ "application password", sizeof tpinfo->passwd - 1 },
		{ "application data", DATALEN - 1 },
	};
	int i;

	for (i = 1; i <= 4; i++) {
		if (strlen(argv[i]) > lim[i].max) {
			fprintf(stderr,
			    "Error : argument %d (%s) is longer than "
			    "%d bytes\n",
			    i, lim[i].name, (int)lim[i].max);
			exit(FAILED);
		}
	}
}

/*
 * Whether all that went to standard output has been written: the flush,
 * and the error flag too, since stdio drops its buffer on a failed write
 * and a later flush of nothing then succeeds.
 */
static int
out_ok(void)
{
	return fflush(stdout) == 0 && !ferror(stdout);
}

/* A listing lost on a full disk or a closed output is no success. */
static void
chk_output(void)
{
	if (out_ok())
		return;
	fprintf(stderr, "Error writing the server list : %s\n",
	    errno != 0 ? strerror(errno) : "write error");
	leave_app();
}

/* Release the request/reply buffer, if any, leave the application, fail. */
void
leave_app(void)
{
	if (sendbuf != NULL) {
		tpfree(sendbuf);
		sendbuf = NULL;
	}
	tpterm();
	exit(FAILED);
}
