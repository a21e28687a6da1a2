// Typed buffers.  Every buffer handed out is recorded in a registry
// (pointer -> type, size) so that tprealloc/tptypes can tell a typed buffer
// from any other pointer and tpfree can ignore foreign or released ones.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "atmi.h"
#include "fml32.h"
#include "fml32_layout.h"
#include "tperror.h"

namespace {

enum class Kind { fml32, tpinit };

struct Record {
  Kind kind;
  long size;
};

// The largest buffer handed out; an FML32 buffer cannot be bigger anyway.
constexpr long kMaxSize = MAXFBLEN32;
// Size of an FML32 buffer asked for with size 0: room for a small reply.
constexpr long kDefaultFml32 = 1024;

std::mutex g_mutex;
std::unordered_map<char *, Record> g_live;

const char *type_name(Kind k) { return k == Kind::fml32 ? "FML32" : "TPINIT"; }

// The size actually allocated for a request of size bytes, or -1.
long granted_size(Kind k, long size) {
  if (k == Kind::fml32) {
    const long least = Fneeded32(0, 0);
    return size == 0 ? kDefaultFml32 : size < least ? least : size;
  }
  return size < static_cast<long>(sizeof(TPINIT)) ? static_cast<long>(sizeof(TPINIT)) : size;
}

bool size_ok(long size, const char *routine) {
  if (size < 0 || size > kMaxSize) {
    atmi::set_error(TPEINVAL, std::string(routine) + ": size " + std::to_string(size) + " is out of range 0.." +
                                  std::to_string(kMaxSize));
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

char *tpalloc(const char *type, const char *subtype, long size) {
  if (type == nullptr) {
    atmi::set_error(TPEINVAL, "tpalloc: no buffer type given");
    return nullptr;
  }
  Kind kind;
  if (std::strcmp(type, "FML32") == 0) {
    kind = Kind::fml32;
  } else if (std::strcmp(type, "TPINIT") == 0) {
    kind = Kind::tpinit;
  } else {
    atmi::set_error(TPENOENT, std::string("tpalloc: unknown buffer type \"") + type + "\"");
    return nullptr;
  }
  if (subtype != nullptr && subtype[0] != '\0') {
    atmi::set_error(TPEINVAL, std::string("tpalloc: type ") + type + " takes no subtype");
    return nullptr;
  }
  if (!size_ok(size, "tpalloc")) return nullptr;
  const long granted = granted_size(kind, size);
  // malloc's alignment (max_align_t) covers the fielded buffer's.
  static_assert(alignof(std::max_align_t) % fml32::layout::kAlign == 0);
  char *p = static_cast<char *>(std::calloc(1, static_cast<std::size_t>(granted)));
  if (p == nullptr) {
    atmi::set_error(TPEOS, "tpalloc: out of memory for " + std::to_string(granted) + " bytes");
    return nullptr;
  }
  if (kind == Kind::fml32) Finit32(reinterpret_cast<FBFR32 *>(p), static_cast<FLDLEN32>(granted));
  std::lock_guard lock(g_mutex);
  g_live.emplace(p, Record{kind, granted});
  return p;
}

char *tprealloc(char *ptr, long size) {
  if (!size_ok(size, "tprealloc")) return nullptr;
  std::lock_guard lock(g_mutex);
  auto it = g_live.find(ptr);
  if (it == g_live.end()) {
    atmi::set_error(TPEINVAL, "tprealloc: not a typed buffer from tpalloc");
    return nullptr;
  }
  Record &rec = it->second;
  const long granted = granted_size(rec.kind, size);
  if (granted <= rec.size) {
    // Never shrinks: the fields in use must stay.  A fielded buffer the
    // caller re-initialised smaller gets back the room asked for.
    if (rec.kind == Kind::fml32 && Fsizeof32(reinterpret_cast<FBFR32 *>(ptr)) < granted)
      fml32::set_size(reinterpret_cast<FBFR32 *>(ptr), static_cast<FLDLEN32>(granted));
    return ptr;
  }
  char *p = static_cast<char *>(std::realloc(ptr, static_cast<std::size_t>(granted)));
  if (p == nullptr) {
    atmi::set_error(TPEOS, "tprealloc: out of memory for " + std::to_string(granted) + " bytes");
    return nullptr;
  }
  // A TPINIT's new room is data the caller reads, so it starts zeroed.
  // A fielded buffer's is free space past its used length, which no
  // routine reads before writing it (Fadd32 writes a value's padding
  // too): clearing it would only touch every new page once more, and a
  // reply of a megabyte is placed there next.
  if (rec.kind == Kind::tpinit) std::memset(p + rec.size, 0, static_cast<std::size_t>(granted - rec.size));
  // A fielded buffer the caller damaged keeps its old recorded size; its
  // routines refuse it either way.
  if (rec.kind == Kind::fml32) fml32::set_size(reinterpret_cast<FBFR32 *>(p), static_cast<FLDLEN32>(granted));
  const Record moved{rec.kind, granted};
  g_live.erase(it);
  g_live.emplace(p, moved);
  return p;
}

void tpfree(char *ptr) {
  if (ptr == nullptr) return;
  std::lock_guard lock(g_mutex);
  if (g_live.erase(ptr) != 0) std::free(ptr);
}

long tptypes(char *ptr, char *type, char *subtype) {
  std::lock_guard lock(g_mutex);
  auto it = g_live.find(ptr);
  if (it == g_live.end()) {
    atmi::set_error(TPEINVAL, "tptypes: not a typed buffer from tpalloc");
    return -1;
  }
  if (type != nullptr) std::strcpy(type, type_name(it->second.kind));
  if (subtype != nullptr) subtype[0] = '\0';
  return it->second.size;
}

}  // extern "C"
