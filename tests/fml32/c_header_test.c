/* Compiled as C: the platform headers must be usable from plain C. */
#include <string.h>

#include "atmi.h"
#include "fml32.h"
#include "tpadm.h"

int c_header_round_trip(void);

/* 0 when a buffer from tpalloc takes and gives back a long and a string. */
int
c_header_round_trip(void)
{
	FBFR32 *fb = (FBFR32 *)tpalloc("FML32", NULL, Fneeded32(2, 64));
	long id = 42, got = 0;
	char name[32];
	FLDLEN32 len = sizeof name;
	int rc = 1;
	if (fb == NULL)
		return 1;
	if (Fadd32(fb, TA_SRVID, (char *)&id, 0) == 0 &&
	    Fadd32(fb, TA_SERVERNAME, "/bin/ordsrv", 0) == 0 &&
	    Fget32(fb, TA_SRVID, 0, (char *)&got, NULL) == 0 &&
	    Fget32(fb, TA_SERVERNAME, 0, name, &len) == 0 && got == 42 &&
	    strcmp(name, "/bin/ordsrv") == 0 && len == sizeof "/bin/ordsrv" &&
	    Foccur32(fb, TA_SRVID) == 1 &&
	    Fldtype32(TA_SERVERNAME) == FLD_STRING && tperrno >= 0 &&
	    Ferror32 >= 0)
		rc = 0;
	tpfree((char *)fb);
	return rc;
}
