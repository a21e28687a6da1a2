/*
 * report.cpp - print the server table, one line per server.
 */
#include "srvlist.h"

#include <cstdio>
#include <cstring>

void
prt_srvlist(void)
{
	const char *name;
	int i;

	for (i = 0; i < count; i++) {
		name = strrchr(srv[i].servername, '/');
		if (name == NULL)
			name = srv[i].servername;
		fprintf(stdout, "%-15d %-15s %-15s %-15s %-15s\n",
		    (int)srv[i].srvid, name, srv[i].srvgrp, srv[i].state,
		    srv[i].lmid);
	}
}
