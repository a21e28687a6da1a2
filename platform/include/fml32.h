/*
 * fml32.h - FML32 field buffers.
 *
 * A fielded buffer holds typed fields, each named by a 32-bit identifier
 * (type * 2^25 + field number).  Fields are kept ordered by identifier;
 * occurrences of one field keep the order in which they were added.
 *
 * Every routine returns -1 (or a null pointer) on failure and sets Ferror32;
 * a failed routine leaves the buffer unchanged.
 */
#ifndef FML32_H
#define FML32_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int FLDID32;  /* field identifier */
typedef unsigned int FLDLEN32; /* length of a value, in bytes */
typedef int FLDOCC32;	       /* occurrence number, from 0 */

typedef struct Fbfr32 FBFR32; /* opaque: a fielded buffer */

/* 16-bit-era names, kept for the sizing routine Fneeded. */
typedef unsigned short FLDLEN;
typedef int FLDOCC;

/* Field types. */
#define FLD_SHORT  0
#define FLD_LONG   1
#define FLD_CHAR   2
#define FLD_FLOAT  3
#define FLD_DOUBLE 4
#define FLD_STRING 5
#define FLD_CARRAY 6

#define BADFLDID   ((FLDID32)0)
#define FIRSTFLDID ((FLDID32)0)
#define MAXFBLEN32 0x7ffffff0L

#define Fmkfldid32(type, num)                                                  \
	((FLDID32)(((FLDID32)(type) << 25) | ((FLDID32)(num)&0x1ffffffu)))
#define Fldtype32(id) ((int)(((FLDID32)(id)) >> 25))
#define Fldno32(id)   ((long)(((FLDID32)(id)) & 0x1ffffffu))

/* Error numbers, as found in Ferror32. */
#define FMINVAL	  0  /* no error */
#define FALIGNERR 1  /* buffer not aligned */
#define FNOTFLD	  2  /* buffer not fielded, or corrupt */
#define FNOSPACE  3  /* no room left in the fielded buffer */
#define FNOTPRES  4  /* field occurrence not present */
#define FBADFLD	  5  /* unknown or malformed field identifier */
#define FTYPERR	  6  /* value does not suit the field's type */
#define FEUNIX	  7  /* operating system error */
#define FMALLOC	  9  /* memory allocation failed */
#define FEINVAL	  13 /* invalid argument */
#define FTOOLONG  16 /* value longer than the caller's room (*maxlen) */
#define FMAXVAL	  17

/* The error number of the most recent failure in this thread. */
extern int *_Fget_Ferror32_addr(void);
#define Ferror32 (*_Fget_Ferror32_addr())

/* A text naming error number err. */
char *Fstrerror32(int err);

/* Room for F fields with V bytes of values: Fneeded for 16-bit arguments. */
long Fneeded(FLDOCC F, FLDLEN V);
long Fneeded32(FLDOCC32 F, FLDLEN32 V);

/* Size of the buffer (its capacity), and bytes in use. */
long Fsizeof32(FBFR32 *fbfr);
long Fused32(FBFR32 *fbfr);
/* 1 when fbfr is a sound fielded buffer, else 0. */
int Fielded32(FBFR32 *fbfr);

/* Make the buflen bytes at fbfr an empty fielded buffer. */
int Finit32(FBFR32 *fbfr, FLDLEN32 buflen);

/*
 * Add an occurrence of fieldid.  value points at a C long for FLD_LONG,
 * a zero-terminated text for FLD_STRING, len bytes for FLD_CARRAY;
 * len is ignored for every type but FLD_CARRAY.
 */
int Fadd32(FBFR32 *fbfr, FLDID32 fieldid, const char *value, FLDLEN32 len);

/*
 * Copy occurrence oc of fieldid to loc.  A long is written as a C long,
 * a string with its terminating zero.  With maxlen null the copy is not
 * limited; otherwise at most *maxlen bytes are copied and *maxlen is set
 * to the length copied.
 */
int Fget32(
    FBFR32 *fbfr, FLDID32 fieldid, FLDOCC32 oc, char *loc, FLDLEN32 *maxlen);

/* Number of occurrences of fieldid (0 when absent), or -1. */
FLDOCC32 Foccur32(FBFR32 *fbfr, FLDID32 fieldid);
/* Length of occurrence oc of fieldid, as Fget32 would copy it, or -1. */
int Flen32(FBFR32 *fbfr, FLDID32 fieldid, FLDOCC32 oc);
/* Address of the stored value of occurrence oc, its length in *len if len is not null. */
char *Ffind32(FBFR32 *fbfr, FLDID32 fieldid, FLDOCC32 oc, FLDLEN32 *len);

#ifdef __cplusplus
}
#endif

#endif /* FML32_H */
