/*
 * tpadm.h - field identifiers of the management information base (".TMIB").
 */
#ifndef TPADM_H
#define TPADM_H

#include "fml32.h"

#define TA_OPERATION                                                           \
	((FLDID32)167778172) /* string 6012: request operation, "GET" */
#define TA_CLASS                                                               \
	((FLDID32)167778162) /* string 6002: object class, "T_SERVER" */
#define TA_OCCURS                                                              \
	((FLDID32)33560443) /* long 6011: number of objects returned */
#define TA_MORE                                                                \
	((FLDID32)33560632) /* long 6200: objects that match beyond those returned */
#define TA_SRVID ((FLDID32)33561135) /* long 6703: server id */
#define TA_SERVERNAME                                                          \
	((FLDID32)167778539) /* string 6379: path of the server's executable */
#define TA_SRVGRP ((FLDID32)167778862) /* string 6702: server group */
#define TA_STATE  ((FLDID32)167778174) /* string 6014: state */
#define TA_LMID	  ((FLDID32)167778406) /* string 6246: logical machine */

#endif /* TPADM_H */
