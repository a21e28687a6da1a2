// FML32 field buffers: the routines of fml32.h over the layout of
// fml32_layout.h.  Every routine checks the header in O(1) and each entry
// it steps over, so a damaged buffer is refused instead of read past.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fml32.h"
#include "fml32_layout.h"

using namespace fml32::layout;
using fml32::Entry;
using fml32::View;

namespace {

thread_local int t_ferror = FMINVAL;

int fail(int err) {
  t_ferror = err;
  return -1;
}

// The lookup hint for one field id.  Reading occurrences in turn walks one
// entry from it, which keeps a sequence of reads linear.
struct Hint {
  std::uint32_t occ = 0;
  std::uint32_t at = 0;  // 0: none for this id
  Entry e{};             // the entry at `at`, checked
};

// Whether a slot's claim that occurrence occ of id is at offset at holds:
// an entry of that id is there (checked into e).  An entry is at least
// kEntryHead bytes, which bounds its occurrence number; read_entry has
// refused an offset inside the header by then.
inline bool hint_holds(const View &v, FLDID32 id, std::uint32_t occ, std::uint32_t at, Entry &e) {
  return fml32::read_entry(v, at, e) && e.id == id && occ <= (at - kHeader) / kEntryHead;
}

// The hint for id, checked before use: it must sit on an entry of that id.
// False when the slot claims id but does not hold up.
bool hint_of(const View &v, FLDID32 id, Hint &h) {
  h = {};
  const std::uint32_t at = load32(v.base, slot_word(id, kSlotAt));
  if (load32(v.base, slot_word(id, kSlotId)) != id || at == 0) return true;
  const std::uint32_t occ = load32(v.base, slot_word(id, kSlotOcc));
  if (!hint_holds(v, id, occ, at, h.e)) return false;
  h.occ = occ;
  h.at = at;
  return true;
}

void set_hint(const View &v, FLDID32 id, std::uint32_t occ, std::uint32_t at) { store_hint(v.base, id, occ, at); }

// Where a walk for a field stopped: on occurrence `want` of it (found), or
// on the first entry of a bigger id, or at the used length.
struct Seek {
  std::uint32_t at = 0;
  std::uint32_t occ = 0;  // occurrences of the id before at
  bool found = false;
  Entry e{};
};

constexpr std::uint32_t kAllOccurrences = 0xffffffffu;

// Walks to occurrence want of id, starting from the id's hint h (checked
// by hint_of) when it is on the way, checking every entry it steps over.
int seek_from(const View &v, FLDID32 id, std::uint32_t want, const Hint &h, Seek &s) {
  std::uint32_t off = kHeader, cur = 0;
  FLDID32 prev = 0;
  if (h.at != 0 && h.occ <= want) {
    // hint_of has just checked the hint's entry: step on from it.
    if (h.occ == want) {
      s = {h.at, want, true, h.e};
      return FMINVAL;
    }
    off = h.at + h.e.total;
    prev = id;
    cur = h.occ + 1;
  }
  while (off < v.used) {
    Entry e;
    if (!fml32::read_entry(v, off, e) || e.id < prev) return FNOTFLD;
    if (e.id > id) break;
    if (e.id == id) {
      if (cur == want) {
        s = {off, cur, true, e};
        return FMINVAL;
      }
      ++cur;
    }
    prev = e.id;
    off += e.total;
  }
  s = {off, cur, false, {}};
  return FMINVAL;
}

// The same from id's hint in the buffer.
int seek(const View &v, FLDID32 id, std::uint32_t want, Seek &s) {
  Hint h;
  if (!hint_of(v, id, h)) return FNOTFLD;
  return seek_from(v, id, want, h, s);
}

// Leaves id's hint after occurrence occ was found at offset at: on the
// next occurrence when the entry after this one is it, so that
// occurrences read in turn (a reply read row after row) each find the
// hint on their own entry.  The hint is checked when it is used, as ever.
void hint_after(const View &v, FLDID32 id, std::uint32_t occ, std::uint32_t at, std::uint32_t total) {
  // Entries are aligned and the used length is a multiple of kAlign, so
  // an entry that starts below it has its id there.
  const std::uint32_t next = at + total;
  if (next < v.used && load32(v.base, next) == id)
    set_hint(v, id, occ + 1, next);
  else
    set_hint(v, id, occ, at);
}

// find() when the hint is not on the occurrence asked for: a walk.
[[gnu::noinline]] int find_by_walk(const View &v, FLDID32 id, std::uint32_t occ, Entry &out) {
  Hint h;
  if (!hint_of(v, id, h)) return FNOTFLD;
  Seek s;
  if (int err = seek_from(v, id, occ, h, s); err != FMINVAL) return err;
  if (!s.found) return FNOTPRES;
  out = s.e;
  hint_after(v, id, occ, s.at, s.e.total);
  return FMINVAL;
}

// Occurrence occ of id.  Most lookups find the hint on it (see
// hint_after): those check that one entry and walk nothing.
inline int find(const View &v, FLDID32 id, std::uint32_t occ, Entry &out) {
  const std::uint32_t at = load32(v.base, slot_word(id, kSlotAt));
  if (load32(v.base, slot_word(id, kSlotId)) != id || at == 0 || load32(v.base, slot_word(id, kSlotOcc)) != occ)
    return find_by_walk(v, id, occ, out);
  if (!hint_holds(v, id, occ, at, out)) return FNOTFLD;
  hint_after(v, id, occ, at, out.total);
  return FMINVAL;
}

// Common entry checks of the read routines.
int open_for_read(FBFR32 *fbfr, FLDID32 id, FLDOCC32 oc, View &v) {
  if (int err = fml32::open_buffer(fbfr, v); err != FMINVAL) return err;
  if (!valid_id(id)) return FBADFLD;
  if (oc < 0) return FEINVAL;
  return FMINVAL;
}

// Numbers fml32.h does not define have no name.
const char *const kErrorText[FMAXVAL] = {
    "FMINVAL - no error",
    "FALIGNERR - fielded buffer not aligned",
    "FNOTFLD - buffer not fielded or corrupt",
    "FNOSPACE - no space in fielded buffer",
    "FNOTPRES - field occurrence not present",
    "FBADFLD - unknown or malformed field identifier",
    "FTYPERR - value does not suit the field's type",
    "FEUNIX - operating system error",
    nullptr,
    "FMALLOC - memory allocation failed",
    nullptr,
    nullptr,
    nullptr,
    "FEINVAL - invalid argument",
    nullptr,
    nullptr,
    "FTOOLONG - value longer than the room given",
};

}  // namespace

namespace fml32 {

int open_buffer(FBFR32 *fbfr, View &v) {
  if (fbfr == nullptr) return FNOTFLD;
  if (reinterpret_cast<std::uintptr_t>(fbfr) % kAlign != 0) return FALIGNERR;
  v.base = reinterpret_cast<unsigned char *>(fbfr);
  if (load32(v.base, kOffMagic) != kMagic) return FNOTFLD;
  v.size = load32(v.base, kOffSize);
  v.used = load32(v.base, kOffUsed);
  if (v.size < kHeader || v.size > MAXFBLEN32 || v.used < kHeader || v.used > v.size || v.used % kAlign != 0)
    return FNOTFLD;
  // The last entry must end exactly at the used length: appending relies on it.
  const std::uint32_t last = load32(v.base, kOffLast);
  Entry e;
  if (v.used == kHeader ? last != 0 : !read_entry(v, last, e) || last + e.total != v.used) return FNOTFLD;
  return FMINVAL;
}

bool set_size(FBFR32 *fbfr, FLDLEN32 newsize) {
  View v;
  if (int err = open_buffer(fbfr, v); err != FMINVAL) return fail(err), false;
  if (newsize < v.used || newsize > MAXFBLEN32) return fail(FEINVAL), false;
  store32(v.base, kOffSize, newsize);
  return true;
}

}  // namespace fml32

extern "C" {

int *_Fget_Ferror32_addr(void) { return &t_ferror; }

char *Fstrerror32(int err) {
  if (err >= 0 && err < FMAXVAL && kErrorText[err] != nullptr) return const_cast<char *>(kErrorText[err]);
  thread_local char text[48];
  std::snprintf(text, sizeof text, "unknown FML32 error %d", err);
  return text;
}

long Fneeded32(FLDOCC32 F, FLDLEN32 V) {
  if (F < 0) return fail(FEINVAL);
  const std::uint64_t need = kHeader + std::uint64_t(F) * (kEntryHead + kMaxPad) + V;
  if (need > MAXFBLEN32) return fail(FEINVAL);
  return static_cast<long>(need);
}

long Fneeded(FLDOCC F, FLDLEN V) { return Fneeded32(F, V); }

long Fsizeof32(FBFR32 *fbfr) {
  View v;
  if (int err = fml32::open_buffer(fbfr, v); err != FMINVAL) return fail(err);
  return v.size;
}

long Fused32(FBFR32 *fbfr) {
  View v;
  if (int err = fml32::open_buffer(fbfr, v); err != FMINVAL) return fail(err);
  return v.used;
}

int Fielded32(FBFR32 *fbfr) {
  View v;
  return fml32::open_buffer(fbfr, v) == FMINVAL &&
         fml32::walk_all(v, [](FLDID32, const unsigned char *, std::uint32_t) {});
}

int Finit32(FBFR32 *fbfr, FLDLEN32 buflen) {
  if (fbfr == nullptr) return fail(FEINVAL);
  if (reinterpret_cast<std::uintptr_t>(fbfr) % kAlign != 0) return fail(FALIGNERR);
  if (buflen < kHeader) return fail(FNOSPACE);
  if (buflen > MAXFBLEN32) return fail(FEINVAL);
  std::memset(fbfr, 0, kHeader);
  store32(fbfr, kOffMagic, kMagic);
  store32(fbfr, kOffSize, buflen);
  store32(fbfr, kOffUsed, kHeader);
  return 0;
}

int Fadd32(FBFR32 *fbfr, FLDID32 fieldid, const char *value, FLDLEN32 len) {
  View v;
  if (int err = fml32::open_buffer(fbfr, v); err != FMINVAL) return fail(err);
  if (!valid_id(fieldid)) return fail(FBADFLD);
  if (value == nullptr) return fail(FEINVAL);
  const int type = Fldtype32(fieldid);
  const long fixed = fixed_length(type);
  std::uint64_t vlen = fixed >= 0 ? std::uint64_t(fixed) : type == FLD_STRING ? std::strlen(value) + 1 : len;
  const std::uint64_t total = kEntryHead + padded(vlen);
  if (total > v.size - v.used) return fail(FNOSPACE);

  // A value taken from this very buffer (Ffind32) would move under the memmove.
  std::vector<char> copy;
  const auto from = reinterpret_cast<std::uintptr_t>(value), base = reinterpret_cast<std::uintptr_t>(v.base);
  if (from >= base && from - base < v.size) {
    copy.assign(value, value + vlen);
    value = copy.data();
  }

  const std::uint32_t last = load32(v.base, kOffLast);
  Hint h;
  if (!hint_of(v, fieldid, h)) return fail(FNOTFLD);
  std::uint32_t at;
  if (v.used == kHeader || load32(v.base, last) <= fieldid) {
    // Appending: the common case when a buffer is built in id order.
    at = v.used;
    if (v.used == kHeader || load32(v.base, last) < fieldid)
      set_hint(v, fieldid, 0, at);
    else if (h.at == last)
      set_hint(v, fieldid, h.occ + 1, at);
  } else {
    // Inserting after the last occurrence of fieldid, before the first
    // bigger id; the hint of fieldid, when there is one, is on the way.
    Seek place;
    if (seek(v, fieldid, kAllOccurrences, place) != FMINVAL || place.at >= v.used)
      return fail(FNOTFLD);  // the last entry's id is bigger: one must be met
    at = place.at;
    const std::uint32_t occ = place.occ;
    std::memmove(v.base + at + total, v.base + at, v.used - at);
    store32(v.base, kOffLast, last + static_cast<std::uint32_t>(total));
    for (std::size_t i = 0; i < kSlots; ++i) {
      const std::size_t word = kOffSlots + i * kSlotSize + kSlotAt;
      if (const std::uint32_t hat = load32(v.base, word); hat >= at)
        store32(v.base, word, hat + static_cast<std::uint32_t>(total));
    }
    set_hint(v, fieldid, occ, at);
  }
  store32(v.base, at, fieldid);
  store32(v.base, at + 4, static_cast<std::uint32_t>(vlen));
  std::memcpy(v.base + at + kEntryHead, value, vlen);
  std::memset(v.base + at + kEntryHead + vlen, 0, total - kEntryHead - vlen);
  if (at == v.used) store32(v.base, kOffLast, at);
  store32(v.base, kOffUsed, v.used + static_cast<std::uint32_t>(total));
  return 0;
}

int Fget32(FBFR32 *fbfr, FLDID32 fieldid, FLDOCC32 oc, char *loc, FLDLEN32 *maxlen) {
  View v;
  if (int err = open_for_read(fbfr, fieldid, oc, v); err != FMINVAL) return fail(err);
  if (loc == nullptr) return fail(FEINVAL);
  Entry f;
  if (int err = find(v, fieldid, static_cast<std::uint32_t>(oc), f); err != FMINVAL) return fail(err);
  if (maxlen != nullptr) {
    if (f.len > *maxlen) return fail(FTOOLONG);
    *maxlen = f.len;
  }
  copy_value(loc, f.value, f.len);
  return 0;
}

FLDOCC32 Foccur32(FBFR32 *fbfr, FLDID32 fieldid) {
  View v;
  if (int err = open_for_read(fbfr, fieldid, 0, v); err != FMINVAL) return fail(err);
  Seek s;
  if (int err = seek(v, fieldid, kAllOccurrences, s); err != FMINVAL) return fail(err);
  return static_cast<FLDOCC32>(s.occ);
}

int Flen32(FBFR32 *fbfr, FLDID32 fieldid, FLDOCC32 oc) {
  View v;
  if (int err = open_for_read(fbfr, fieldid, oc, v); err != FMINVAL) return fail(err);
  Entry f;
  if (int err = find(v, fieldid, static_cast<std::uint32_t>(oc), f); err != FMINVAL) return fail(err);
  return static_cast<int>(f.len);
}

char *Ffind32(FBFR32 *fbfr, FLDID32 fieldid, FLDOCC32 oc, FLDLEN32 *len) {
  View v;
  if (int err = open_for_read(fbfr, fieldid, oc, v); err != FMINVAL) return fail(err), nullptr;
  Entry f;
  if (int err = find(v, fieldid, static_cast<std::uint32_t>(oc), f); err != FMINVAL) return fail(err), nullptr;
  if (len != nullptr) *len = f.len;
  return reinterpret_cast<char *>(const_cast<unsigned char *>(f.value));
}

}  // extern "C"
