/*
 * Plays the platform's client library inside a test. tpalloc, tpinit, tpcall, tpterm and tpfree
 * note themselves in calls, and the buffers they hand out are tracked in live until released.
 * tpcall takes the request apart, lets service fill a new reply buffer and gives it to the caller
 * in place of the old one. All of this is global and not locked, except the error number, which
 * each thread has for itself. reset() has to run before the first tpcall, since service is empty
 * until then and calling it would throw.
 */
#include "fake_platform.h"

#include <atmi.h>
#include <tpadm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace fake {

std::vector<std::string> calls;
std::vector<unsigned char> join_record;
std::string req_operation, req_class;
long req_used;
int fail_tpinit_alloc, fail_fml32_alloc, fail_tpinit;
std::function<int(FBFR32 *)> service;

namespace {
std::set<char *> live;  // buffers handed out and not yet released
bool joined;
thread_local int err;
char text[64];
constexpr long REPLY_SIZE = 1L << 20;

void dump() {
  for (const auto &c : calls) std::fprintf(stderr, "fake: %s\n", c.c_str());
}

char *alloc_fml32(long size) {
  auto *p = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
  Finit32(reinterpret_cast<FBFR32 *>(p), static_cast<FLDLEN32>(size));
  live.insert(p);
  return p;
}
}  // namespace

// Frees the buffers still out, so pointers kept from before are dead afterwards. A req_used of -1
// means that no request has been seen.
void reset() {
  for (char *p : live) std::free(p);
  live.clear();
  calls.clear();
  join_record.clear();
  req_operation.clear();
  req_class.clear();
  req_used = -1;
  fail_tpinit_alloc = fail_fml32_alloc = fail_tpinit = 0;
  service = [](FBFR32 *reply) {
    long zero = 0;
    Fadd32(reply, TA_OCCURS, reinterpret_cast<char *>(&zero), 0);
    return 0;
  };
  joined = false;
}

void dump_calls_at_exit() { std::atexit(dump); }

}  // namespace fake

using namespace fake;

extern "C" {

int *_tperrno_addr(void) { return &err; }

char *tpstrerror(int e) {
  std::snprintf(text, sizeof text, "fake error %d", e);
  return text;
}

char *tpalloc(const char *type, const char *subtype, long size) {
  calls.push_back(std::string("tpalloc ") + type + (subtype ? " sub" : "") + " " + std::to_string(size));
  if (std::strcmp(type, "TPINIT") == 0) {
    if (fail_tpinit_alloc) {
      err = fail_tpinit_alloc;
      return nullptr;
    }
    auto *p = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    std::memset(p, FILL, static_cast<size_t>(size));
    live.insert(p);
    return p;
  }
  if (fail_fml32_alloc) {
    err = fail_fml32_alloc;
    return nullptr;
  }
  return alloc_fml32(size);
}

char *tprealloc(char *, long) { return nullptr; }

long tptypes(char *, char *, char *) { return -1; }

void tpfree(char *p) {
  calls.push_back("tpfree");
  // Only a tracked buffer is freed; a second release of the same pointer shows in calls but does
  // no harm to the heap.
  if (live.erase(p)) std::free(p);
}

int tpinit(TPINIT *t) {
  calls.push_back("tpinit");
  const auto *b = reinterpret_cast<const unsigned char *>(t);
  // A datalen of 3 gives 139 bytes; zero or a negative one gives the fixed part alone.
  join_record.assign(b, b + 136 + (t->datalen > 0 ? t->datalen : 0));
  if (fail_tpinit) {
    err = fail_tpinit;
    return -1;
  }
  joined = true;
  return 0;
}

int tpterm(void) {
  calls.push_back("tpterm");
  joined = false;
  return 0;
}

int tpcall(const char *svc, char *idata, long ilen, char **odata, long *olen, long flags) {
  calls.push_back(std::string("tpcall ") + svc + " ilen=" + std::to_string(ilen) + " flags=" + std::to_string(flags) +
                  (idata == *odata ? "" : " other-reply-buffer"));
  auto *req = reinterpret_cast<FBFR32 *>(idata);
  char v[64];
  FLDLEN32 n = sizeof v;
  req_operation = Fget32(req, TA_OPERATION, 0, v, &n) == 0 ? v : "(absent)";
  n = sizeof v;
  req_class = Fget32(req, TA_CLASS, 0, v, &n) == 0 ? v : "(absent)";
  req_used = Fused32(req);

  // The reply comes in a new, larger buffer, as when the platform grows it.
  char *reply = alloc_fml32(REPLY_SIZE);
  int rc = service(reinterpret_cast<FBFR32 *>(reply));
  // idata may be this same buffer, so the request has to be read out before this point. The
  // exchange also takes place when the call fails: either way the caller must go on with *odata
  // and release that.
  live.erase(*odata);
  std::free(*odata);
  *odata = reply;
  *olen = Fused32(reinterpret_cast<FBFR32 *>(reply));
  if (rc != 0) {
    err = rc;
    return -1;
  }
  return 0;
}

}  // extern "C"
