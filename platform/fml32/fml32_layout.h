// Private to the stand-in platform: the in-memory layout of a fielded
// buffer, shared by the routines, the codec, the typed-buffer library and
// the tests that need to damage a buffer on purpose.  doc/fml32.md draws it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fml32.h"

namespace fml32::layout {

constexpr std::uint32_t kMagic = 0x46334d4cu;  // "FM3L" read big-endian
constexpr std::uint32_t kAlign = 8;            // buffer, entries and values
constexpr std::uint32_t kEntryHead = 8;        // id and length before a value
constexpr std::uint32_t kMaxPad = kAlign - 1;  // worst-case padding after a value

// Byte offsets of the header's 32-bit words.
constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffSize = 4;   // what Finit32 was given
constexpr std::size_t kOffUsed = 8;   // header + entries, a multiple of kAlign
constexpr std::size_t kOffLast = 12;  // offset of the last entry, 0 when empty

// Lookup hints: one slot per field id hash, each (id, occurrence, entry
// offset; 0 for none).  With a slot per field, reading a reply row after
// row (one occurrence of each of several fields) steps one entry per read.
constexpr std::size_t kOffSlots = 16;
constexpr std::size_t kSlotSize = 12;
constexpr std::size_t kSlots = 8;
constexpr std::size_t kSlotId = 0, kSlotOcc = 4, kSlotAt = 8;
constexpr std::uint32_t kHeader = kOffSlots + kSlots * kSlotSize;  // bytes before the first entry
static_assert(kHeader % kAlign == 0);

// The slot of a field id: the top bits of a multiplicative hash, which
// keeps the management reply's row fields in distinct slots.
constexpr std::size_t slot_of(FLDID32 id) { return std::uint32_t(id * 0x9e3779b1u) >> 29; }
constexpr std::size_t slot_word(FLDID32 id, std::size_t word) { return kOffSlots + slot_of(id) * kSlotSize + word; }

inline std::uint32_t load32(const void *base, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const unsigned char *>(base) + off, sizeof v);
  return v;
}

inline void store32(void *base, std::size_t off, std::uint32_t v) {
  std::memcpy(static_cast<unsigned char *>(base) + off, &v, sizeof v);
}

// Points id's hint at occurrence occ of it, stored at entry offset at.
inline void store_hint(void *base, FLDID32 id, std::uint32_t occ, std::uint32_t at) {
  store32(base, slot_word(id, kSlotId), id);
  store32(base, slot_word(id, kSlotOcc), occ);
  store32(base, slot_word(id, kSlotAt), at);
}

constexpr std::uint64_t padded(std::uint64_t n) { return (n + kMaxPad) & ~std::uint64_t{kMaxPad}; }

// Stored length of a value of a fixed-size type; -1 for string and carray,
// -2 for a type this library does not know.
constexpr long fixed_length(int type) {
  switch (type) {
    case FLD_SHORT: return sizeof(short);
    case FLD_LONG: return sizeof(long);
    case FLD_CHAR: return 1;
    case FLD_FLOAT: return sizeof(float);
    case FLD_DOUBLE: return sizeof(double);
    case FLD_STRING:
    case FLD_CARRAY: return -1;
    default: return -2;
  }
}

constexpr bool valid_id(FLDID32 id) { return Fldtype32(id) <= FLD_CARRAY && Fldno32(id) != 0; }

// The stored lengths a value of each type may have, indexed by type, for
// the checks that run on every entry stepped over.
struct LengthRange {
  std::uint32_t min, max;
};
constexpr LengthRange kStoredLength[FLD_CARRAY + 1] = {
    {sizeof(short), sizeof(short)},   {sizeof(long), sizeof(long)},    {1, 1},           {sizeof(float), sizeof(float)},
    {sizeof(double), sizeof(double)}, {1, 0xffffffffu} /* the zero */, {0, 0xffffffffu},
};
static_assert([] {
  for (int t = 0; t <= FLD_CARRAY; ++t)
    if (fixed_length(t) >= 0 && (kStoredLength[t].min != fixed_length(t) || kStoredLength[t].max != fixed_length(t)))
      return false;
  return true;
}());

// Copies n bytes of a value.  Most values are a few bytes long (numbers,
// names): those take two overlapping moves each way rather than a call.
inline void copy_value(void *dst, const void *src, std::size_t n) {
  auto *d = static_cast<unsigned char *>(dst);
  const auto *s = static_cast<const unsigned char *>(src);
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    std::memcpy(d, &head, 8);
    std::memcpy(d + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    std::memcpy(d, &head, 4);
    std::memcpy(d + n - 4, &tail, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

}  // namespace fml32::layout

namespace fml32 {

// Records a new size for a sound buffer whose memory now holds newsize
// bytes (tprealloc).  False, with Ferror32 set, when the buffer is not sound
// or newsize is below its used length or above MAXFBLEN32.
bool set_size(FBFR32 *fbfr, FLDLEN32 newsize);

// A checked view of a buffer's header, for the codec: open_buffer has made
// sure that kHeader <= used <= size and that used is a multiple of kAlign.
struct View {
  unsigned char *base;
  std::uint32_t size;
  std::uint32_t used;
};

// O(1) header check.  Returns FMINVAL and fills v, or the error number.
int open_buffer(FBFR32 *fbfr, View &v);

// Walks every entry of v (O(n)); fn(id, value, len) is called for each.
// Returns false when an entry, the order, the last-entry offset or the
// hint do not agree with the header.
template <class Fn> bool walk_all(const View &v, Fn fn);

// The stored entry at off, checked against the used length.
struct Entry {
  FLDID32 id;
  std::uint32_t len;
  std::uint32_t total;  // head + value + padding
  const unsigned char *value;
};
// Inline: every lookup checks two or three entries, and a call each costs
// as much as the check.
inline bool read_entry(const View &v, std::uint32_t off, Entry &e) {
  using namespace layout;
  // A view's used length is a multiple of kAlign, so an aligned offset
  // below it leaves room for an entry head.
  if (off % kAlign != 0 || off - kHeader >= v.used - kHeader) return false;
  e.id = load32(v.base, off);
  e.len = load32(v.base, off + 4);
  if (!valid_id(e.id)) return false;
  const int type = Fldtype32(e.id);
  if (e.len < kStoredLength[type].min || e.len > kStoredLength[type].max) return false;
  const std::uint64_t total = kEntryHead + padded(e.len);
  if (total > v.used - off) return false;
  e.value = v.base + off + kEntryHead;
  if (type == FLD_STRING && e.value[e.len - 1] != '\0') return false;
  e.total = static_cast<std::uint32_t>(total);
  return true;
}

template <class Fn> bool walk_all(const View &v, Fn fn) {
  using namespace layout;
  const std::uint32_t last = load32(v.base, kOffLast);
  struct Slot {
    FLDID32 id;
    std::uint32_t occ, at;
    bool seen;
  } slots[kSlots];
  for (std::size_t i = 0; i < kSlots; ++i) {
    const std::size_t o = kOffSlots + i * kSlotSize;
    slots[i] = {load32(v.base, o + kSlotId), load32(v.base, o + kSlotOcc), load32(v.base, o + kSlotAt), false};
    if (slots[i].at == 0)
      slots[i].seen = true;
    else if (slot_of(slots[i].id) != i)
      return false;
  }
  std::uint32_t off = kHeader, prev_off = 0, occ = 0;
  FLDID32 prev = 0;
  while (off < v.used) {
    Entry e;
    if (!read_entry(v, off, e) || e.id < prev) return false;
    occ = e.id == prev ? occ + 1 : 0;
    Slot &s = slots[slot_of(e.id)];
    if (s.at == off) {
      if (s.id != e.id || s.occ != occ) return false;
      s.seen = true;
    }
    fn(e.id, e.value, e.len);
    prev = e.id;
    prev_off = off;
    off += e.total;
  }
  for (const Slot &s : slots)
    if (!s.seen) return false;
  return off == v.used && prev_off == last;
}

}  // namespace fml32
