/*
 * query.cpp - ask .TMIB for the servers and fill the server table.
 */
#include "srvlist.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

int32_t count;			/* servers in the reply, rows of srv in use */
struct srvinfo srv[MAXSRV];	/* server table, in reply order */

static int get_long(FLDID32 id, int oc, int32_t *dst);
static void get_text(FLDID32 id, const char *name, int oc, char *dst,
    size_t size);

/*
 * Call .TMIB with the request in sendbuf; the reply replaces it.  Returns
 * the number of servers, or -1: after a failed call the buffer is released
 * and the application left already.
 */
int32_t
get_occure(void)
{
	int32_t occurs;

	if (tpcall(".TMIB", sendbuf, 0, &sendbuf, &sendlen, 0) < 0) {
		fprintf(stderr, "Erreur tpadmcall ou service interne Tuxedo .TMIB\n");
		fprintf(stderr, "tperrno=%d : %s\n", tperrno, tpstrerror(tperrno));
		tpfree(sendbuf);
		sendbuf = NULL;
		tpterm();
		return -1;
	}
	switch (get_long(TA_OCCURS, 0, &occurs)) {
	case 0:
		return occurs;
	case 1:
		fprintf(stderr, "Error : reply of .TMIB without TA_OCCURS\n");
		return -1;
	default:
		fprintf(stderr, "Error : TA_OCCURS of the reply of .TMIB is out "
		    "of range\n");
		return -1;
	}
}

/* Copy occurrence i of the five server fields into row i, for each server. */
void
get_srvlist(void)
{
	int i;

	for (i = 0; i < count; i++) {
		if (get_long(TA_SRVID, i, &srv[i].srvid) == 2) {
			fprintf(stderr, "Error : TA_SRVID of server %d of the "
			    "reply of .TMIB is out of range\n", i);
			leave_app();
		}
		get_text(TA_SERVERNAME, "TA_SERVERNAME", i, srv[i].servername,
		    sizeof srv[i].servername);
		get_text(TA_SRVGRP, "TA_SRVGRP", i, srv[i].srvgrp,
		    sizeof srv[i].srvgrp);
		get_text(TA_STATE, "TA_STATE", i, srv[i].state,
		    sizeof srv[i].state);
		get_text(TA_LMID, "TA_LMID", i, srv[i].lmid, sizeof srv[i].lmid);
	}
}

/*
 * A long of the reply crosses as a C long, wider than *dst on some
 * machines.  Returns 0 when stored, 1 when absent (*dst untouched), 2 when
 * out of range.
 */
static int
get_long(FLDID32 id, int oc, int32_t *dst)
{
	long val;
	FLDLEN32 len = sizeof val;

	if (Fget32((FBFR32 *)sendbuf, id, oc, (char *)&val, &len) == -1)
		return 1;
	if (val < INT32_MIN || val > INT32_MAX)
		return 2;
	*dst = (int32_t)val;
	return 0;
}

/*
 * Copy a text of the reply into a table field of size bytes.  An absent
 * occurrence leaves the field as it is; a longer text is cut to fit, with
 * a warning naming the server and the field.
 */
static void
get_text(FLDID32 id, const char *name, int oc, char *dst, size_t size)
{
	FLDLEN32 len = (FLDLEN32)size;
	char *val;
	size_t n;

	if (Fget32((FBFR32 *)sendbuf, id, oc, dst, &len) != -1)
		return;
	val = Ffind32((FBFR32 *)sendbuf, id, oc, &len);
	if (val == NULL)
		return;
	n = strnlen(val, len);
	if (n < size)
		return;		/* fits, so the failure was not its length */
	memcpy(dst, val, size - 1);
	dst[size - 1] = '\0';
	fprintf(stderr, "Warning : %s of server %d cut to %d characters\n",
	    name, (int)srv[oc].srvid, (int)(size - 1));
}
