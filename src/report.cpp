/*
 * report.cpp - print the server table, one line per server.
 */
#include "srvlist.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

/*
 * The lines are put together by hand rather than by fprintf: parsing the
 * format and padding through stdio took more than a third of the tool's
 * own instructions on a 256-server reply.  Each line is still exactly what
 * "%-15d %-15s %-15s %-15s %-15s\n" would print.
 */

/*
 * Append s, read no further than max bytes, to the line at p,
 * left-justified in a column of 15.
 */
static char *
put_col(char *p, const char *s, size_t max)
{
	size_t n = strnlen(s, max);

	memcpy(p, s, n);
	p += n;
	while (n++ < 15)
		*p++ = ' ';
	return p;
}

/* Decimal text of v at p, as %d writes it; returns the end. */
static char *
put_int(char *p, int32_t v)
{
	char tmp[12];
	int n = 0;
	uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;

	do {
		tmp[n++] = (char)('0' + u % 10);
		u /= 10;
	} while (u != 0);
	if (v < 0)
		*p++ = '-';
	while (n > 0)
		*p++ = tmp[--n];
	return p;
}

void
prt_srvlist(void)
{
	/* the widest line: id, each field whole, the blanks, the newline */
	char line[15 + 1 + sizeof srv[0].servername + 1 + sizeof srv[0].srvgrp +
	    1 + sizeof srv[0].state + 1 + sizeof srv[0].lmid + 1];
	char id[11];		/* "-2147483648", no terminator needed */
	const char *name;
	char *p;
	int i;

	for (i = 0; i < count; i++) {
		name = strrchr(srv[i].servername, '/');
		if (name == NULL)
			name = srv[i].servername;
		p = put_col(line, id, (size_t)(put_int(id, srv[i].srvid) - id));
		*p++ = ' ';
		p = put_col(p, name, sizeof srv[i].servername -
		    (size_t)(name - srv[i].servername));
		*p++ = ' ';
		p = put_col(p, srv[i].srvgrp, sizeof srv[i].srvgrp);
		*p++ = ' ';
		p = put_col(p, srv[i].state, sizeof srv[i].state);
		*p++ = ' ';
		p = put_col(p, srv[i].lmid, sizeof srv[i].lmid);
		*p++ = '\n';
		fwrite(line, 1, (size_t)(p - line), stdout);
	}
}
