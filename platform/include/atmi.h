/*
 * atmi.h - the application-to-transaction-monitor interface, as seen by a
 * workstation client: typed buffers, joining and leaving an application,
 * and synchronous service calls.
 *
 * Each routine below says what it returns.  Those that can fail set
 * tperrno when they do; tpfree, tpterm and tpstrerror cannot fail.
 */
#ifndef ATMI_H
#define ATMI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAXTIDENT 30

/* Join record, a typed buffer of type "TPINIT". */
struct tpinfo_t {
	char usrname[MAXTIDENT + 2]; /* user name */
	char cltname[MAXTIDENT + 2]; /* client name */
	char passwd[MAXTIDENT + 2];  /* application password */
	char grpname[MAXTIDENT + 2]; /* group name */
	int32_t flags;		     /* TPU_* and TPSA_* flags */
	int32_t datalen;	     /* bytes of application data at data */
	long data;		     /* first bytes of the application data */
};
typedef struct tpinfo_t TPINIT;

/* Bytes of a join record carrying n bytes of application data. */
#define TPINITNEED(n) ((long)offsetof(TPINIT, data) + (long)(n))

#ifdef __cplusplus
static_assert(offsetof(TPINIT, data) == 136, "TPINIT fixed part is 136 bytes");
#else
_Static_assert(offsetof(TPINIT, data) == 136, "TPINIT fixed part is 136 bytes");
#endif

/* Unsolicited-message notification, in TPINIT.flags. */
#define TPU_SIG	 0x00000001
#define TPU_DIP	 0x00000002
#define TPU_IGN	 0x00000004
#define TPU_MASK 0x00000007

/* tpcall flags. */
#define TPNOBLOCK  0x00000001
#define TPSIGRSTRT 0x00000002
#define TPNOTRAN   0x00000008
#define TPNOTIME   0x00000010
#define TPNOCHANGE 0x00000100

/* Error numbers, as found in tperrno. */
#define TPMINVAL      0
#define TPEABORT      1
#define TPEBADDESC    2
#define TPEBLOCK      3
#define TPEINVAL      4
#define TPELIMIT      5
#define TPENOENT      6
#define TPEOS	      7
#define TPEPERM	      8
#define TPEPROTO      9
#define TPESVCERR     10
#define TPESVCFAIL    11
#define TPESYSTEM     12
#define TPETIME	      13
#define TPETRAN	      14
#define TPGOTSIG      15
#define TPERMERR      16
#define TPEITYPE      17
#define TPEOTYPE      18
#define TPERELEASE    19
#define TPEHAZARD     20
#define TPEHEURISTIC  21
#define TPEEVENT      22
#define TPEMATCH      23
#define TPEDIAGNOSTIC 24
#define TPEMIB	      25
#define TPMAXVAL      26

/* The error number of the most recent failure in this thread. */
extern int *_tperrno_addr(void);
#define tperrno (*_tperrno_addr())

/*
 * A text naming error number err, never a null pointer; any number is
 * accepted.  When err is the error of this thread's most recent failure,
 * the text also says what went wrong.  The text stays valid until this
 * thread's next tpstrerror.
 */
char *tpstrerror(int err);

/*
 * Typed buffers: "FML32" (returned empty) and "TPINIT" (zero-filled).
 *
 * tpalloc returns the new buffer, or a null pointer with tperrno set
 * (TPEINVAL: no type, a subtype, a size out of range; TPENOENT: an unknown
 * type; TPEOS: out of memory).
 *
 * tprealloc returns the buffer, moved or not, with room for size bytes
 * (it never shrinks), or a null pointer with tperrno set (TPEINVAL: not a
 * buffer from tpalloc, a size out of range; TPEOS: out of memory); on
 * failure ptr is left as it was and stays valid.
 *
 * tpfree returns nothing and cannot fail: a null pointer, a pointer that
 * is not a typed buffer and one already freed are ignored.
 *
 * tptypes returns the buffer's size, with its type and subtype names
 * copied out when those pointers are not null, or -1 with tperrno set to
 * TPEINVAL when ptr is not a buffer from tpalloc.
 */
char *tpalloc(const char *type, const char *subtype, long size);
char *tprealloc(char *ptr, long size);
void tpfree(char *ptr);
long tptypes(char *ptr, char *type, char *subtype);

/*
 * Join the application named by WSNADDR (//HOST:PORT); leave it.
 *
 * tpinit returns 0 once joined, and 0 at once when already joined (tpinfo
 * is then not looked at); -1 with tperrno set when it cannot join.
 *
 * tpterm returns 0 and cannot fail: it leaves the application, or does
 * nothing when not joined.
 */
int tpinit(TPINIT *tpinfo);
int tpterm(void);

/*
 * Call service svc with idata and wait for its reply in *odata.
 *
 * tpcall returns 0 when the service succeeded, with its reply in *odata
 * and the reply's length in *olen: a new FML32 buffer when *odata was null
 * or of another type (which is then freed), *odata grown when it was too
 * small; *odata untouched and *olen 0 when the reply carries no buffer.
 * Otherwise it returns -1 with tperrno set.  When the application answered
 * with an error (TPESVCFAIL for a service that failed, TPENOENT for no such
 * service, ...), the buffer that came with the answer is delivered as on
 * success all the same.
 */
int tpcall(const char *svc, char *idata, long ilen, char **odata, long *olen,
    long flags);

#ifdef __cplusplus
}
#endif

#endif /* ATMI_H */
