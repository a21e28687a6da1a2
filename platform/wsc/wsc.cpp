// The workstation client: tpinit, tpcall, tpterm over one TCP connection.
#include "atmi.h"
