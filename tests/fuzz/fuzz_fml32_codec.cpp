// Bytes taken as the portable encoding of a fielded buffer, as they come
// off the wire in a CALL or REPLY.  The encoding is canonical (fixed value
// widths, ids in order, nothing left over), so whatever decodes must
// encode back to the very same bytes.
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::check_fml32_bytes(data, size);
  return 0;
}
