/*
 * ref_client - the least a client of appsim's protocol can do to print
 * srvlist's listing, and so the reference bench/run times srvlist against.
 *
 * usage: WSNADDR=//HOST:PORT ref_client USRNAME CLTNAME PASSWD DATA
 *
 * The same arguments, WSNADDR and WSBLOCKTIME as srvlist, and the same
 * listing on standard output, byte for byte.  It speaks the frames of
 * doc/protocol.md directly over one blocking socket: JOIN, JOIN_REPLY,
 * CALL .TMIB with the GET T_SERVER request encoded by hand, REPLY, LEAVE.
 * Of the reply it checks what it must to print no more than it received:
 * frame headers and lengths, the statuses, the FML32 encoding's bounds
 * (every field head and value inside the data, nothing left over), and
 * the length, range and terminating zero of every value it prints.  It
 * does not decode the reply into a fielded buffer: it walks the encoding
 * once, keeping a pointer to each server's values, and formats the lines
 * by hand into one buffer written with one write.  A general FML32 decoder
 * also checks the fields it is not asked about (their types and order);
 * that is part of what srvlist pays for and this does not.
 *
 * HOST is a numeric IPv4 address or a bracketed numeric IPv6 address, so
 * that the static link holds no resolver.  WSNADDR is read by a parser of
 * its own, not the stand-in's C++ one (platform/wire/address.h): this
 * client stands alone, built from the documents and tpadm.h only, so
 * that nothing of libwsc's cost or of its mistakes reaches it.  Each
 * socket call waits at most the block time (SO_RCVTIMEO, SO_SNDTIMEO), not
 * each step as in libwsc.
 * Exit status 0 when the listing was written, 2 on every failure, with one
 * line on standard error that never quotes the peer.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <tpadm.h>

#define FAILED 2
#define MAXSRV 256 /* srvlist's table: more servers are refused */

/* The frame header: magic u16, version u8, type u8, payload length u32. */
#define MAGIC	     0x5753u
#define VERSION	     1
#define HEADER	     8
#define MAX_PAYLOAD  (1u << 20)
#define T_JOIN	     1
#define T_JOIN_REPLY 2
#define T_CALL	     3
#define T_REPLY	     4
#define T_LEAVE	     5
#define MAX_NAME     31	 /* JOIN's texts */
#define MAX_TEXT     255 /* JOIN_REPLY's and REPLY's text */
#define TPU_DIP	     2	 /* the join flags srvlist sends */
#define DATALEN	     18	 /* srvlist's application data: 18 bytes, */
#define DATACUT	     9	 /* byte 9 of them zero */

/*
 * The steps stay functions of their own, so that bench/run's instruction
 * counts (callgrind) can show what each costs.
 */
#define NOINLINE __attribute__((noinline))

/* A printed row's widest: srvid 11 characters in 15, name 255, three 15s. */
#define ROWMAX (15 + 1 + 255 + 1 + 15 + 1 + 15 + 1 + 15 + 1)

enum { C_SRVID, C_NAME, C_GRP, C_STATE, C_LMID, NCOL };

static const struct {
	FLDID32 id;
	const char *name;
	size_t room; /* srvlist's table field, with its zero */
} col[NCOL] = {
	{ TA_SRVID, "TA_SRVID", 0 },
	{ TA_SERVERNAME, "TA_SERVERNAME", 256 },
	{ TA_SRVGRP, "TA_SRVGRP", 16 },
	{ TA_STATE, "TA_STATE", 16 },
	{ TA_LMID, "TA_LMID", 16 },
};

static unsigned char frame[HEADER + MAX_PAYLOAD]; /* the frame read last */
static const unsigned char *val[NCOL][MAXSRV]; /* occurrence i of each field */
static uint32_t vlen[NCOL][MAXSRV];
static char out[MAXSRV * ROWMAX];
static int sock = -1;

static size_t
cat(char *dst, size_t at, size_t size, const char *s)
{
	size_t n = strlen(s);

	if (n > size - 1 - at)
		n = size - 1 - at;
	memcpy(dst + at, s, n);
	return at + n;
}

/* Writes "ref_client: " A B C (those not null) and a newline to standard error. */
static void
say(const char *a, const char *b, const char *c)
{
	char line[512];
	size_t n = cat(line, 0, sizeof line, "ref_client: ");

	n = cat(line, n, sizeof line, a);
	if (b != NULL)
		n = cat(line, n, sizeof line, b);
	if (c != NULL)
		n = cat(line, n, sizeof line, c);
	line[n++] = '\n';
	if (write(STDERR_FILENO, line, n) < 0)
		return; /* nowhere left to say it */
}

/* Formats v into p (at least 12 bytes); returns the length. */
static size_t
fmt_int(char *p, int32_t v)
{
	char tmp[12];
	size_t n = 0, len = 0;
	uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;

	do
		tmp[n++] = (char)('0' + u % 10);
	while ((u /= 10) != 0);
	if (v < 0)
		p[len++] = '-';
	while (n > 0)
		p[len++] = tmp[--n];
	return len;
}

static int
send_all(const unsigned char *p, size_t n)
{
	while (n > 0) {
		ssize_t w = send(sock, p, n, MSG_NOSIGNAL);

		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return -1;
		p += w;
		n -= (size_t)w;
	}
	return 0;
}

/* LEAVE has no answer: a peer already gone changes nothing. */
static void
leave(void)
{
	static const unsigned char bye[HEADER] = { 0x57, 0x53, VERSION,
		T_LEAVE };

	if (sock < 0)
		return;
	(void)send_all(bye, sizeof bye);
	close(sock);
	sock = -1;
}

static _Noreturn void
fail(const char *a, const char *b)
{
	say(a, b == NULL ? NULL : " ", b);
	leave();
	exit(FAILED);
}

/* A socket call failed with errno: leave and fail. */
static _Noreturn void
fail_errno(const char *what)
{
	say(what, ": ",
	    errno == EAGAIN || errno == EWOULDBLOCK
		? "no answer within the block time"
		: strerror(errno));
	leave();
	exit(FAILED);
}

static int
recv_all(unsigned char *p, size_t n)
{
	while (n > 0) {
		ssize_t r = recv(sock, p, n, 0);

		if (r < 0 && errno == EINTR)
			continue;
		if (r == 0)
			errno = ECONNRESET;
		if (r <= 0)
			return -1;
		p += r;
		n -= (size_t)r;
	}
	return 0;
}

static uint32_t
be16(const unsigned char *p)
{
	return (uint32_t)p[0] << 8 | p[1];
}

static uint32_t
be32(const unsigned char *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 |
	    (uint32_t)p[2] << 8 | p[3];
}

static unsigned char *
put16(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
	return p + 2;
}

static unsigned char *
put32(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
	return p + 4;
}

static unsigned char *
put_str16(unsigned char *p, const char *s)
{
	size_t n = strlen(s);

	p = put16(p, (uint32_t)n);
	memcpy(p, s, n);
	return p + n;
}

/* Reads one frame of type want and at most max payload bytes into frame. */
static uint32_t
read_frame(int want, uint32_t max, const char *what)
{
	uint32_t len;

	if (recv_all(frame, HEADER) != 0)
		fail_errno(what);
	len = be32(frame + 4);
	if (be16(frame) != MAGIC || frame[2] != VERSION || frame[3] != want ||
	    len > max)
		fail(what, "has a bad frame header");
	if (recv_all(frame + HEADER, len) != 0)
		fail_errno(what);
	return len;
}

/* A str16 at *at of at most max bytes inside end; returns its length. */
static uint32_t
take_str16(const unsigned char **at, const unsigned char *end, uint32_t max,
    const char *what)
{
	uint32_t n;

	if (end - *at < 2 || (n = be16(*at)) > max ||
	    (size_t)(end - *at - 2) < n)
		fail(what, "runs past its frame");
	*at += 2 + n;
	return n;
}

/* //HOST:PORT with a numeric host, as srvlist's WSNADDR. */
static socklen_t
parse_addr(const char *a, struct sockaddr_storage *ss)
{
	char host[64];
	const char *h, *colon, *close;
	size_t hlen;
	char *end;
	long port;
	struct sockaddr_in *sin = (struct sockaddr_in *)ss;
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)ss;

	if (strncmp(a, "//", 2) != 0)
		return 0;
	h = a + 2;
	if (*h == '[') {
		close = strchr(h, ']');
		if (close == NULL || close[1] != ':')
			return 0;
		h++;
		colon = close + 1;
		hlen = (size_t)(close - h);
	} else {
		colon = strrchr(h, ':');
		if (colon == NULL)
			return 0;
		hlen = (size_t)(colon - h);
	}
	if (hlen == 0 || hlen >= sizeof host || colon[1] < '0' ||
	    colon[1] > '9' || strlen(colon + 1) > 5)
		return 0;
	port = strtol(colon + 1, &end, 10);
	if (*end != '\0' || port < 1 || port > 65535)
		return 0;
	memcpy(host, h, hlen);
	host[hlen] = '\0';
	memset(ss, 0, sizeof *ss);
	if (inet_pton(AF_INET, host, &sin->sin_addr) == 1) {
		sin->sin_family = AF_INET;
		sin->sin_port = htons((uint16_t)port);
		return sizeof *sin;
	}
	if (inet_pton(AF_INET6, host, &sin6->sin6_addr) == 1) {
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = htons((uint16_t)port);
		return sizeof *sin6;
	}
	return 0;
}

/* WSBLOCKTIME as libwsc reads it: 1..3600 seconds, else 20. */
static long
block_seconds(void)
{
	const char *v = getenv("WSBLOCKTIME");
	char *end;
	long s;

	if (v == NULL || *v < '0' || *v > '9' || strlen(v) > 4)
		return 20;
	s = strtol(v, &end, 10);
	return *end == '\0' && s >= 1 && s <= 3600 ? s : 20;
}

static NOINLINE void
join(char **argv)
{
	const char *addr = getenv("WSNADDR");
	struct sockaddr_storage ss;
	socklen_t sslen;
	struct timeval tv = { 0, 0 };
	unsigned char msg[HEADER + 4 * (2 + MAX_NAME) + 4 + 4 + DATALEN];
	unsigned char *p = msg + HEADER;
	const unsigned char *at, *end;
	uint32_t len;
	int32_t status;
	int fd;

	if (addr == NULL)
		fail("WSNADDR is not set", NULL);
	sslen = parse_addr(addr, &ss);
	if (sslen == 0)
		fail("WSNADDR is not of the form //NUMERIC-HOST:PORT", NULL);

	/* JOIN: usrname, cltname, passwd, grpname, flags, data. */
	p = put_str16(p, argv[1]);
	p = put_str16(p, argv[2]);
	p = put_str16(p, argv[3]);
	p = put_str16(p, "");
	p = put32(p, TPU_DIP);
	p = put32(p, DATALEN);
	memset(p, 0, DATALEN);
	memcpy(p, argv[4], strlen(argv[4]));
	p[DATACUT] = 0;
	p += DATALEN;
	put16(msg, MAGIC);
	msg[2] = VERSION;
	msg[3] = T_JOIN;
	put32(msg + 4, (uint32_t)(p - msg - HEADER));
	memset(argv[3], 0, strlen(argv[3])); /* kept out of ps */

	fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
	/* Never on descriptors 0 to 2, where the listing would go. */
	if (fd >= 0 && fd <= STDERR_FILENO) {
		int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);

		close(fd);
		fd = moved;
	}
	if (fd < 0)
		fail_errno("socket");
	tv.tv_sec = block_seconds();
	if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
	    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
		fail_errno("setsockopt");
	if (connect(fd, (struct sockaddr *)&ss, sslen) != 0)
		fail_errno("connect"); /* not joined: nothing to leave */
	sock = fd;
	if (send_all(msg, (size_t)(p - msg)) != 0)
		fail_errno("JOIN");
	memset(msg, 0, sizeof msg); /* it held the password */

	len = read_frame(T_JOIN_REPLY, 4 + 2 + MAX_TEXT, "JOIN_REPLY");
	at = frame + HEADER;
	end = at + len;
	if (len < 4)
		fail("JOIN_REPLY", "runs past its frame");
	status = (int32_t)be32(at);
	at += 4;
	take_str16(&at, end, MAX_TEXT, "JOIN_REPLY");
	if (at != end)
		fail("JOIN_REPLY", "has bytes after its last field");
	if (status != 0) {
		char n[12];

		n[fmt_int(n, status)] = '\0';
		fail("join refused, status", n);
	}
}

/* CALL .TMIB, flags 0, FML32 {TA_CLASS "T_SERVER", TA_OPERATION "GET"}. */
static NOINLINE void
call(void)
{
	unsigned char
	    msg[HEADER + (2 + 5) + 4 + (2 + 5) + 4 + 8 + (8 + 9) + (8 + 4)];
	unsigned char *p = msg + HEADER, *enc;

	msg[0] = 0x57;
	msg[1] = 0x53;
	msg[2] = VERSION;
	msg[3] = T_CALL;
	p = put_str16(p, ".TMIB");
	p = put32(p, 0);
	p = put_str16(p, "FML32");
	enc = p = p + 4;
	memcpy(p, "FMLE", 4);
	p = put32(p + 4, 2);
	/* Fields in id order: TA_CLASS < TA_OPERATION. */
	p = put32(put32(p, TA_CLASS), 9);
	memcpy(p, "T_SERVER", 9);
	p = put32(put32(p + 9, TA_OPERATION), 4);
	memcpy(p, "GET", 4);
	p += 4;
	/* p == msg + sizeof msg: the frame is complete. */
	put32(enc - 4, (uint32_t)(p - enc));
	put32(msg + 4, (uint32_t)(p - msg - HEADER));
	if (send_all(msg, (size_t)(p - msg)) != 0)
		fail_errno("CALL");
}

/* The REPLY's FML32 bytes: [*data, *data + *n). */
static NOINLINE void
reply(const unsigned char **data, uint32_t *n)
{
	uint32_t len = read_frame(T_REPLY, MAX_PAYLOAD, "REPLY");
	const unsigned char *at = frame + HEADER, *end = at + len, *type;
	int32_t status;
	uint32_t tlen;

	if (len < 4)
		fail("REPLY", "runs past its frame");
	status = (int32_t)be32(at);
	at += 4;
	take_str16(&at, end, MAX_TEXT, "REPLY");
	type = at + 2;
	tlen = take_str16(&at, end, MAX_TEXT, "REPLY");
	if (end - at < 4 || (size_t)(end - at - 4) != be32(at))
		fail("REPLY", "buffer does not end its frame");
	if (status != 0) {
		char s[12];

		s[fmt_int(s, status)] = '\0';
		fail("service .TMIB failed, status", s);
	}
	if (tlen != 5 || memcmp(type, "FML32", 5) != 0)
		fail("REPLY", "has no FML32 buffer");
	*data = at + 4;
	*n = be32(at);
}

/*
 * Walks the encoding "FMLE" count { id len value }: keeps a pointer to
 * occurrence i < MAXSRV of each row field, and returns TA_OCCURS.
 */
static NOINLINE int32_t
walk(const unsigned char *data, uint32_t n)
{
	const unsigned char *at = data + 8, *end = data + n;
	uint32_t count, i, id, len, occ[NCOL] = { 0 };
	int64_t occurs = -1;
	int c;

	if (n < 8 || memcmp(data, "FMLE", 4) != 0)
		fail("REPLY", "buffer is not an FML32 encoding");
	count = be32(data + 4);
	for (i = 0; i < count; i++) {
		if (end - at < 8)
			fail("REPLY",
			    "buffer has fewer fields than it announces");
		id = be32(at);
		len = be32(at + 4);
		at += 8;
		if ((size_t)(end - at) < len)
			fail(
			    "REPLY", "buffer has a field running past its end");
		if (id == TA_OCCURS && occurs < 0) {
			if (len != 8)
				fail("REPLY", "TA_OCCURS is not a long");
			occurs =
			    (int64_t)((uint64_t)be32(at) << 32 | be32(at + 4));
			if (occurs < 0 || occurs > MAXSRV)
				fail("REPLY", "TA_OCCURS is out of 0..256");
		}
		for (c = 0; c < NCOL; c++)
			if (id == col[c].id)
				break;
		if (c < NCOL && occ[c] < MAXSRV) {
			val[c][occ[c]] = at;
			vlen[c][occ[c]] = len;
			occ[c]++;
		}
		at += len;
	}
	if (at != end)
		fail("REPLY", "buffer has bytes after its last field");
	if (occurs < 0)
		fail("REPLY", "has no TA_OCCURS");
	return (int32_t)occurs;
}

/*
 * Column c of row i as srvlist's table holds it: an absent field is
 * empty; a text longer than its table field is cut, with a warning.
 */
static const char *
text(int c, int i, int32_t srvid, size_t *n)
{
	const char *v = (const char *)val[c][i];
	uint32_t len = vlen[c][i];

	*n = 0;
	if (v == NULL)
		return "";
	if (len == 0 || v[len - 1] != '\0')
		fail(col[c].name, "is not a string");
	*n = strnlen(v, len);
	if (len <= col[c].room)
		return v;
	if (*n < col[c].room) {
		*n = 0; /* srvlist leaves such a field empty */
		return "";
	}
	*n = col[c].room - 1;
	{
		char msg[96];
		size_t m = cat(msg, 0, sizeof msg, "Warning : ");

		m = cat(msg, m, sizeof msg, col[c].name);
		m = cat(msg, m, sizeof msg, " of server ");
		m += fmt_int(msg + m, srvid);
		m = cat(msg, m, sizeof msg,
		    col[c].room == 256 ? " cut to 255 characters\n"
				       : " cut to 15 characters\n");
		if (write(STDERR_FILENO, msg, m) < 0)
			return v;
	}
	return v;
}

static char *
pad(char *p, const char *s, size_t n)
{
	memcpy(p, s, n);
	p += n;
	while (n++ < 15)
		*p++ = ' ';
	return p;
}

static NOINLINE size_t
format(int32_t count)
{
	char *p = out, num[12];
	const char *s;
	size_t n, k;
	int32_t srvid;
	int i, c;

	for (i = 0; i < count; i++) {
		srvid = 0;
		if (val[C_SRVID][i] != NULL) {
			const unsigned char *v = val[C_SRVID][i];
			int64_t l;

			if (vlen[C_SRVID][i] != 8)
				fail("TA_SRVID", "is not a long");
			l = (int64_t)((uint64_t)be32(v) << 32 | be32(v + 4));
			if (l < INT32_MIN || l > INT32_MAX)
				fail("TA_SRVID", "is out of range");
			srvid = (int32_t)l;
		}
		p = pad(p, num, fmt_int(num, srvid));
		for (c = C_NAME; c < NCOL; c++) {
			*p++ = ' ';
			s = text(c, i, srvid, &n);
			if (c == C_NAME) /* from the last '/' on */
				for (k = n; k > 0; k--)
					if (s[k - 1] == '/') {
						s += k - 1;
						n -= k - 1;
						break;
					}
			p = pad(p, s, n);
		}
		*p++ = '\n';
	}
	return (size_t)(p - out);
}

int
main(int argc, char **argv)
{
	static const size_t max[5] = { 0, MAX_NAME, MAX_NAME, MAX_NAME,
		DATALEN - 1 };
	const unsigned char *data;
	uint32_t n;
	int32_t count;
	size_t len, done;
	ssize_t w;
	int i;

	if (argc != 5)
		fail("usage: WSNADDR=//HOST:PORT ref_client USRNAME CLTNAME "
		     "PASSWD DATA",
		    NULL);
	for (i = 1; i <= 4; i++)
		if (strlen(argv[i]) > max[i]) {
			char n[2] = { (char)('0' + i), '\0' };

			fail("argument is too long:", n);
		}
	join(argv);
	call();
	reply(&data, &n);
	count = walk(data, n);
	len = format(count);
	for (done = 0; done < len; done += (size_t)w) {
		w = write(STDOUT_FILENO, out + done, len - done);
		if (w < 0 && errno == EINTR)
			w = 0;
		else if (w <= 0)
			fail_errno("cannot write the server list");
	}
	leave();
	return 0;
}
