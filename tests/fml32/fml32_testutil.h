// Helpers shared by the FML32 tests: aligned storage for a fielded buffer
// and word access to its layout, for damaging it on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fml32.h"
#include "fml32_layout.h"

namespace fml32_test {

class Storage {
 public:
  explicit Storage(std::size_t bytes) : mem_((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t) + 1) {}
  FBFR32 *fbfr() { return reinterpret_cast<FBFR32 *>(mem_.data()); }
  unsigned char *bytes() { return reinterpret_cast<unsigned char *>(mem_.data()); }
  std::vector<unsigned char> snapshot(std::size_t n) { return {bytes(), bytes() + n}; }

 private:
  std::vector<std::max_align_t> mem_;
};

inline std::uint32_t word(FBFR32 *f, std::size_t off) { return fml32::layout::load32(f, off); }
inline void set_word(FBFR32 *f, std::size_t off, std::uint32_t v) { fml32::layout::store32(f, off, v); }

// Writes the lookup hint of id: whatever the routines will find in its slot.
inline void set_hint(FBFR32 *f, FLDID32 id, std::uint32_t occ, std::uint32_t at) {
  using namespace fml32::layout;
  set_word(f, slot_word(id, kSlotId), id);
  set_word(f, slot_word(id, kSlotOcc), occ);
  set_word(f, slot_word(id, kSlotAt), at);
}
inline void clear_hints(FBFR32 *f) {
  using namespace fml32::layout;
  std::memset(reinterpret_cast<unsigned char *>(f) + kOffSlots, 0, kSlots * kSlotSize);
}

inline int add_long(FBFR32 *f, FLDID32 id, long v) { return Fadd32(f, id, reinterpret_cast<const char *>(&v), 0); }
inline long get_long(FBFR32 *f, FLDID32 id, FLDOCC32 oc) {
  long v = -999;
  return Fget32(f, id, oc, reinterpret_cast<char *>(&v), nullptr) == 0 ? v : -999;
}

}  // namespace fml32_test
