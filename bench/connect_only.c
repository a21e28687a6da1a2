/*
 * connect_only - the floor under srvlist's cost: a static C program that
 * reads WSNADDR, opens one loopback TCP connection to it and closes it
 * again.  srvlist can be no cheaper than this, so bench/run reports its
 * time as a ratio to this one.
 *
 * usage: WSNADDR=//HOST:PORT connect_only
 * HOST is a numeric IPv4 address or a bracketed numeric IPv6 address: a
 * name would bring the resolver into the measurement.
 * It reads WSNADDR with a parser of its own, not the stand-in's C++ one
 * (platform/wire/address.h): it stands alone, one C file on the C
 * library, so that what it costs is a process start and a connect.
 * Exit status 0 when connected, 2 on every failure.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define FAILED 2

static int
fail(const char *what, const char *addr)
{
	fprintf(stderr, "connect_only: %s: %s\n", what, addr);
	return FAILED;
}

int
main(void)
{
	const char *addr = getenv("WSNADDR");
	char host[64];
	const char *h, *colon;
	size_t hlen;
	char *end;
	long port;
	struct sockaddr_storage ss;
	socklen_t sslen;
	int fd;

	if (addr == NULL)
		return fail("WSNADDR is not set", "");
	if (strncmp(addr, "//", 2) != 0)
		return fail("WSNADDR is not of the form //HOST:PORT", addr);
	h = addr + 2;
	if (*h == '[') {
		const char *close = strchr(h, ']');
		if (close == NULL || close[1] != ':')
			return fail("WSNADDR has a bad [IPv6] host", addr);
		h++;
		hlen = (size_t)(close - h);
		colon = close + 1;
	} else {
		colon = strrchr(h, ':');
		if (colon == NULL)
			return fail("WSNADDR has no port", addr);
		hlen = (size_t)(colon - h);
	}
	if (hlen == 0 || hlen >= sizeof host)
		return fail("WSNADDR has an empty or overlong host", addr);
	memcpy(host, h, hlen);
	host[hlen] = '\0';
	if (colon[1] < '0' || colon[1] > '9')
		return fail("WSNADDR has a bad port", addr);
	port = strtol(colon + 1, &end, 10);
	if (*end != '\0' || port < 1 || port > 65535)
		return fail("WSNADDR has a bad port", addr);

	memset(&ss, 0, sizeof ss);
	if (inet_pton(AF_INET, host, &((struct sockaddr_in *)&ss)->sin_addr) ==
	    1) {
		struct sockaddr_in *sin = (struct sockaddr_in *)&ss;
		sin->sin_family = AF_INET;
		sin->sin_port = htons((unsigned short)port);
		sslen = sizeof *sin;
	} else if (inet_pton(AF_INET6, host,
		       &((struct sockaddr_in6 *)&ss)->sin6_addr) == 1) {
		struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&ss;
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = htons((unsigned short)port);
		sslen = sizeof *sin6;
	} else {
		return fail("WSNADDR host is not a numeric address", addr);
	}

	fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("connect_only: socket");
		return FAILED;
	}
	if (connect(fd, (struct sockaddr *)&ss, sslen) != 0) {
		perror("connect_only: connect");
		close(fd);
		return FAILED;
	}
	close(fd);
	return 0;
}
