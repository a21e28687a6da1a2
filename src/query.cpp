/*
 * query.cpp - ask .TMIB for the servers and fill the server table.
 */
#include "srvlist.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

int32_t count;		    /* servers in the reply, rows of srv in use */
struct srvinfo srv[MAXSRV]; /* server table, in reply order */

/*
 * The four text fields of a row, in the order they are read.  Bit f of
 * cut[i] says that field f of row i was cut to fit; CUT_SLASH, that of
 * its server name only the part from the last '/' was kept.
 */
static const struct {
	FLDID32 id;
	const char *name;
	size_t off; /* in struct srvinfo */
	size_t size;
} txt[4] = {
	{ TA_SERVERNAME, "TA_SERVERNAME", offsetof(struct srvinfo, servername),
	    sizeof srv[0].servername },
	{ TA_SRVGRP, "TA_SRVGRP", offsetof(struct srvinfo, srvgrp),
	    sizeof srv[0].srvgrp },
	{ TA_STATE, "TA_STATE", offsetof(struct srvinfo, state),
	    sizeof srv[0].state },
	{ TA_LMID, "TA_LMID", offsetof(struct srvinfo, lmid),
	    sizeof srv[0].lmid },
};

#define CUT_SLASH 0x10 /* a path kept from its last '/' */

static unsigned char cut[MAXSRV]; /* fields cut, a bit each, per row */

static int get_long(FLDID32 id, int oc, int32_t *dst);
static int get_text(int f, int oc);
static void chk_occurs(void);
static void chk_more(void);
static void chk_extra(FLDID32 id, const char *name);
[[noreturn]] static void lacks(const char *name, int oc);
static void prt_cuts(void);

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
		fprintf(stderr, "Erreur tpadmcall ou service interne .TMIB\n");
		fprintf(
		    stderr, "tperrno=%d : %s\n", tperrno, tpstrerror(tperrno));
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
		fprintf(stderr,
		    "Error : TA_OCCURS of the reply of .TMIB is out "
		    "of range\n");
		return -1;
	}
}

/*
 * Copy occurrence i of the five server fields into row i, for each server.
 * A listing shows only what the reply holds: a reply that leaves servers
 * out, counts servers it does not carry, or lacks a field of one, is
 * refused before anything is printed.  The cut warnings wait until the
 * whole reply has passed, so that a refused reply leaves one line only.
 */
void
get_srvlist(void)
{
	int i, f, rc;

	chk_occurs();
	chk_more();
	for (i = 0; i < count; i++) {
		rc = get_long(TA_SRVID, i, &srv[i].srvid);
		if (rc == 1)
			lacks("TA_SRVID", i);
		if (rc == 2) {
			fprintf(stderr,
			    "Error : TA_SRVID of server %d of %d of the "
			    "reply of .TMIB is out of range\n",
			    i + 1, (int)count);
			leave_app();
		}
		cut[i] = 0;
		for (f = 0; f < 4; f++)
			cut[i] |= (unsigned char)get_text(f, i);
	}
	chk_extra(TA_SRVID, "TA_SRVID");
	for (f = 0; f < 4; f++)
		chk_extra(txt[f].id, txt[f].name);
	prt_cuts();
}

/*
 * The count was read from the first TA_OCCURS.  A reply that holds more
 * than one must say the same in each, or it does not say how many servers
 * it lists.
 */
static void
chk_occurs(void)
{
	int32_t other;
	int oc;

	for (oc = 1;; oc++) {
		switch (get_long(TA_OCCURS, oc, &other)) {
		case 1:
			return;
		case 0:
			if (other == count)
				continue;
			fprintf(stderr,
			    "Error : reply of .TMIB holds a TA_OCCURS of "
			    "%d and one of %d\n",
			    (int)count, (int)other);
			leave_app();
		}
		fprintf(stderr,
		    "Error : TA_OCCURS of the reply of .TMIB is out of "
		    "range\n");
		leave_app();
	}
}

/*
 * A management service may answer with fewer objects than match and say
 * in TA_MORE how many it left out.  One call per run cannot fetch them, and
 * a part of the servers is no listing of the application.
 */
static void
chk_more(void)
{
	int32_t more;
	int oc;

	/* Every occurrence: a later one may be the one that says so. */
	for (oc = 0;; oc++) {
		switch (get_long(TA_MORE, oc, &more)) {
		case 1:
			return;
		case 0:
			if (more == 0)
				continue;
			if (more > 0) {
				fprintf(stderr,
				    "Error : reply of .TMIB leaves out %d "
				    "more server(s)\n",
				    (int)more);
				leave_app();
			}
			break;
		}
		fprintf(stderr,
		    "Error : TA_MORE of the reply of .TMIB is out of "
		    "range\n");
		leave_app();
	}
}

/*
 * TA_OCCURS counts the servers, and each has one occurrence of every
 * field.  The rows have found no fewer of field id; one past them there
 * must be none, or the reply holds servers, or parts of them, that it
 * does not count.
 */
static void
chk_extra(FLDID32 id, const char *name)
{
	if (Ffind32((FBFR32 *)sendbuf, id, count, NULL) == NULL)
		return;
	fprintf(stderr,
	    "Error : reply of .TMIB holds %d %s for a TA_OCCURS "
	    "of %d\n",
	    (int)Foccur32((FBFR32 *)sendbuf, id), name, (int)count);
	leave_app();
}

/* Field name of server oc is missing from the reply: refuse it. */
static void
lacks(const char *name, int oc)
{
	fprintf(stderr, "Error : reply of .TMIB lacks %s of server %d of %d\n",
	    name, oc + 1, (int)count);
	leave_app();
}

#define CUT_HEAD                                                               \
	"Warning : %s of server %d is longer than the %d bytes this tool "     \
	"holds: "

/*
 * The warnings for the values cut to fit the table, row by row: what
 * was kept, which is what the listing shows of it.  The bytes kept are
 * counted in the row, where each byte of the value is one byte.
 */
static void
prt_cuts(void)
{
	const char *val;
	int i, f, id, max, kept;

	for (i = 0; i < count; i++) {
		id = (int)srv[i].srvid;
		for (f = 0; f < 4; f++) {
			val = (const char *)&srv[i] + txt[f].off;
			max = (int)txt[f].size - 1;
			kept = (int)strlen(val);
			if (f == 0 && (cut[i] & CUT_SLASH) && !(cut[i] & 1))
				fprintf(stderr,
				    CUT_HEAD "only its part from the last '/' "
					     "is kept, and shown whole\n",
				    txt[f].name, id, max);
			else if (f == 0 && (cut[i] & CUT_SLASH))
				fprintf(stderr,
				    CUT_HEAD "only its part from the last '/' "
					     "is kept, cut to %d bytes\n",
				    txt[f].name, id, max, kept);
			else if (cut[i] & (1 << f))
				fprintf(stderr, CUT_HEAD "cut to %d bytes\n",
				    txt[f].name, id, max, kept);
		}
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
 * Length of the well-formed UTF-8 sequence that starts the n bytes at p,
 * or 0 when they do not start with one.
 */
static size_t
utf8_len(const unsigned char *p, size_t n)
{
	unsigned char lo = 0x80, hi = 0xbf;
	size_t len, k;

	if (p[0] >= 0xc2 && p[0] <= 0xdf)
		len = 2;
	else if (p[0] >= 0xe0 && p[0] <= 0xef)
		len = 3;
	else if (p[0] >= 0xf0 && p[0] <= 0xf4)
		len = 4;
	else
		return 0;
	if (n < len)
		return 0;
	if (p[0] == 0xe0)
		lo = 0xa0; /* no overlong forms */
	else if (p[0] == 0xed)
		hi = 0x9f; /* no surrogates */
	else if (p[0] == 0xf0)
		lo = 0x90;
	else if (p[0] == 0xf4)
		hi = 0x8f; /* nothing past U+10FFFF */
	if (p[1] < lo || p[1] > hi)
		return 0;
	for (k = 2; k < len; k++)
		if (p[k] < 0x80 || p[k] > 0xbf)
			return 0;
	return len;
}

/*
 * How many of the n bytes at v to keep within max (less than n): max, or
 * fewer when a UTF-8 character would be split, so that none is left
 * partial.  Bytes that are not part of one are cut where max falls.  The
 * bytes are taken apart as cpy_text takes them, from the start.
 */
static size_t
cut_len(const unsigned char *v, size_t n, size_t max)
{
	size_t k, len;

	for (k = 0; k < max; k += len) {
		len = v[k] < 0x80 ? 1 : utf8_len(v + k, n - k);
		if (len == 0)
			len = 1;
		if (k + len > max)
			return k;
	}
	return max;
}

/*
 * Copy n bytes of a value into dst and end it.  A control character
 * would act on the terminal that shows the listing (a newline forges a
 * line, an escape sequence redraws it): each of its bytes is stored as
 * '?', one for one, so that the columns keep their widths.  Controls are
 * the bytes 0x00-0x1F and 0x7F, the C1 controls U+0080-U+009F written in
 * UTF-8, and a byte 0x80-0x9F that is not part of a UTF-8 character (a
 * C1 control to an 8-bit terminal).  Every other byte is kept as it came,
 * UTF-8 characters and the Latin-1 letters from 0xA0 up among them.
 */
static void
cpy_text(char *dst, const char *val, size_t n)
{
	const unsigned char *v = (const unsigned char *)val;
	size_t k, len;

	for (k = 0; k < n; k++) {
		/* Printable ASCII, nearly every byte, in a loop of its own. */
		while ((unsigned char)(v[k] - 0x20) < 0x5f) {
			dst[k] = (char)v[k];
			if (++k == n) {
				dst[n] = '\0';
				return;
			}
		}
		if (v[k] < 0x80) {
			dst[k] = '?';
			continue;
		}
		len = utf8_len(v + k, n - k);
		if (len == 2 && v[k] == 0xc2 && v[k + 1] < 0xa0) {
			dst[k] = dst[k + 1] = '?';
			k++;
		} else if (len > 0) {
			memcpy(dst + k, v + k, len);
			k += len - 1;
		} else {
			dst[k] = v[k] < 0xa0 ? '?' : (char)v[k];
		}
	}
	dst[n] = '\0';
}

/*
 * Copy occurrence oc of text field f into row oc.  The value is what a C
 * reader sees, up to its first zero.  A longer one than the row holds is
 * cut to fit, at a whole character; of a server name, of which only the
 * part from the last '/' is ever shown, that part is kept rather than the
 * start of the path, and cut only when it is itself too long.  Returns 0
 * when copied whole, else the bits of cut[] for what was done; an absent
 * value refuses the reply.
 */
static int
get_text(int f, int oc)
{
	char *dst = (char *)&srv[oc] + txt[f].off;
	size_t size = txt[f].size;
	FLDLEN32 len;
	const char *val, *slash;
	size_t n;
	int rc;

	val = Ffind32((FBFR32 *)sendbuf, txt[f].id, oc, &len);
	if (val == NULL)
		lacks(txt[f].name, oc);
	n = strnlen(val, len);
	if (n < size) {
		cpy_text(dst, val, n);
		return 0;
	}
	rc = 0;
	if (txt[f].id == TA_SERVERNAME &&
	    (slash = (const char *)memrchr(val, '/', n)) != NULL) {
		n -= (size_t)(slash - val);
		val = slash;
		rc = CUT_SLASH;
	}
	if (n >= size) {
		n = cut_len((const unsigned char *)val, n, size - 1);
		rc |= 1 << f;
	}
	cpy_text(dst, val, n);
	return rc;
}
