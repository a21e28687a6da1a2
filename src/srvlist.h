/*
 * srvlist.h - what the routines of srvlist share: the join record, the
 * request/reply buffer, the server table and the routines themselves.
 */
#ifndef SRVLIST_H
#define SRVLIST_H

#include <atmi.h>
#include <fml32.h>
#include <tpadm.h>

#include <cstdint>

#define MAXSRV 256 /* rows of the server table */
#define FAILED 2   /* exit status of every failure */

struct srvinfo {
	int32_t srvid;	      /* server id */
	char servername[256]; /* path of the server's executable */
	char srvgrp[16];      /* server group */
	char state[16];	      /* state */
	char lmid[16];	      /* logical machine */
};

extern TPINIT *tpinfo; /* join record, held until the process ends */
extern char *sendbuf;  /* FML32 request, then the reply of .TMIB */
extern long sendlen;   /* length of sendbuf, as tpcall reports it */
extern int32_t count;  /* servers in the reply, rows of srv in use */
extern struct srvinfo srv[MAXSRV]; /* server table, in reply order */
extern char pwbuf[sizeof((TPINIT *)0)->passwd + 1]; /* password read */

int32_t get_occure(void);
void get_srvlist(void);
void prt_srvlist(void);
void get_passwd(void);
[[noreturn]] void leave_app(void);

#endif /* SRVLIST_H */
