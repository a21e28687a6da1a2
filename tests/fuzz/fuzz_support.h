// Shared by the fuzz targets: a failed property aborts with one line that
// names it, so libFuzzer keeps the input as a crash artifact.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fml32.h"

namespace fuzz {

[[noreturn]] void broken(const char *file, int line, const std::string &what);

// Not assert(): the fuzz tree is built with NDEBUG, and a property must
// hold there too.
#define FUZZ_CHECK(cond, what)                               \
  do {                                                       \
    if (!(cond)) ::fuzz::broken(__FILE__, __LINE__, (what)); \
  } while (0)

// An error or log text fit for one line of a terminal or log file: not
// empty, no control characters that would break or forge lines.
bool one_line(const std::string &text);

// Memory for a fielded buffer of exactly n bytes, aligned as the routines
// need; exact so that AddressSanitizer sees a step past the end.
class Block {
 public:
  explicit Block(std::size_t n);
  ~Block();
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  unsigned char *data() const { return p_; }
  FBFR32 *fbfr() const { return reinterpret_cast<FBFR32 *>(p_); }

 private:
  unsigned char *p_;
};

// Every field of a sound buffer in stored order, read through the private
// walker rather than the routines under test.
struct Field {
  FLDID32 id;
  std::vector<unsigned char> value;
  bool operator==(const Field &) const = default;
};
std::vector<Field> fields_of(FBFR32 *fbfr);

// The receiver's steps for the FML32 bytes of a CALL or REPLY, with their
// properties: check refuses or gives the room the fields need; decode of
// what it checked then fills a buffer of exactly that size, which is
// sound, uses all of it, and encodes back to the very same bytes; one byte
// less of room is refused and leaves the buffer as it was.  Returns the
// checked size, -1 when check refuses the bytes.
long check_fml32_bytes(const unsigned char *p, std::size_t n);

// Once decode has put bytes p..p+n into fbfr: the buffer is sound and
// encodes back to exactly those bytes.
void check_encodes_back(FBFR32 *fbfr, const unsigned char *p, std::size_t n);

}  // namespace fuzz
