// tperrno and tpstrerror: the per-thread error of the ATMI routines, and
// the detail (which address, which size) that set_error attaches to it.
#include <cstdio>
#include <string>

#include "atmi.h"
#include "tperror.h"

namespace {

thread_local int t_tperrno = TPMINVAL;
thread_local int t_detail_err = TPMINVAL;  // the error the detail belongs to
thread_local std::string t_detail;
thread_local std::string t_text;  // what tpstrerror last returned

const char *const kText[TPMAXVAL] = {
    "TPMINVAL - no error",
    "TPEABORT - transaction aborted",
    "TPEBADDESC - bad call descriptor",
    "TPEBLOCK - the call would block",
    "TPEINVAL - invalid argument",
    "TPELIMIT - a system limit was reached",
    "TPENOENT - no entry: service or resource not found",
    "TPEOS - operating system error",
    "TPEPERM - permission denied",
    "TPEPROTO - routine called in the wrong state",
    "TPESVCERR - service routine error",
    "TPESVCFAIL - service routine failed",
    "TPESYSTEM - internal system error",
    "TPETIME - timed out",
    "TPETRAN - transaction error",
    "TPGOTSIG - interrupted by a signal",
    "TPERMERR - resource manager error",
    "TPEITYPE - input buffer type not accepted",
    "TPEOTYPE - output buffer type not accepted",
    "TPERELEASE - release incompatibility",
    "TPEHAZARD - heuristic hazard",
    "TPEHEURISTIC - heuristic decision",
    "TPEEVENT - event occurred",
    "TPEMATCH - name already in use",
    "TPEDIAGNOSTIC - diagnostic available",
    "TPEMIB - management request failed",
};

}  // namespace

namespace atmi {

void set_error(int err, std::string_view detail) {
  t_tperrno = err;
  t_detail_err = err;
  t_detail.assign(detail);
}

}  // namespace atmi

extern "C" {

int *_tperrno_addr(void) { return &t_tperrno; }

char *tpstrerror(int err) {
  if (err >= 0 && err < TPMAXVAL) {
    t_text = kText[err];
  } else {
    char buf[40];
    std::snprintf(buf, sizeof buf, "unknown error %d", err);
    t_text = buf;
  }
  // A caller may have stored into tperrno since: the detail is only
  // trusted while tperrno still holds the error it was given with.
  if (err == t_tperrno && err == t_detail_err && !t_detail.empty()) {
    t_text += ": ";
    t_text += t_detail;
  }
  return t_text.data();
}

}  // extern "C"
