#include "check_raw.h"

#include <cstdint>

#include "fml32_layout.h"

using namespace fml32::layout;

namespace fml32 {

bool check_raw(const void *mem, std::size_t len) {
  // The routines need aligned memory; a fuzzing harness copies into such.
  if (mem == nullptr || len < kHeader || reinterpret_cast<std::uintptr_t>(mem) % kAlign != 0) return false;
  // The size must be within len before open_buffer looks at any entry.
  if (load32(mem, kOffSize) > len) return false;
  auto *fbfr = static_cast<FBFR32 *>(const_cast<void *>(mem));
  View v;
  if (open_buffer(fbfr, v) != FMINVAL) return false;
  return walk_all(v, [](FLDID32, const unsigned char *, std::uint32_t) {});
}

}  // namespace fml32
