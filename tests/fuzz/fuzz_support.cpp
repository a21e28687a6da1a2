/*
 * Holds the checks that several fuzz targets share for FML32 bytes and buffers. Encoded bytes go
 * through check, then decode into a block of exactly the computed size, then encode again, and the
 * result must equal the input. A second decode into one byte less must fail cleanly. Refused input
 * is a normal outcome, reported as -1, while a contradiction between the codec's routines stops
 * the process.
 */
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fml32_codec.h"
#include "fml32_layout.h"

namespace fuzz {

void broken(const char *file, int line, const std::string &what) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what.c_str());
  std::abort();
}

// Empty text fails. The cast keeps bytes from 0x80 up acceptable: as a signed char, 0xC3 would be
// negative and count as below 0x20.
bool one_line(const std::string &text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

Block::Block(std::size_t n)
    : p_(static_cast<unsigned char *>(::operator new (n, std::align_val_t{fml32::layout::kAlign}))) {
  std::memset(p_, 0, n);
}

// The delete must name the same alignment as the new in the constructor.
Block::~Block() { ::operator delete (p_, std::align_val_t{fml32::layout::kAlign}); }

// Values are copied out, so a list taken before Fadd32 can still be compared after the buffer has
// changed.
std::vector<Field> fields_of(FBFR32 *fbfr) {
  fml32::View v;
  FUZZ_CHECK(fml32::open_buffer(fbfr, v) == FMINVAL, "a sound buffer cannot be opened");
  std::vector<Field> out;
  const bool sound = fml32::walk_all(v, [&](FLDID32 id, const unsigned char *value, std::uint32_t len) {
    out.push_back({id, std::vector<unsigned char>(value, value + len)});
  });
  FUZZ_CHECK(sound, "walking a sound buffer fails");
  return out;
}

void check_encodes_back(FBFR32 *fbfr, const unsigned char *p, std::size_t n) {
  FUZZ_CHECK(Fielded32(fbfr) == 1, "decode left a buffer that is not fielded");
  std::vector<unsigned char> again;
  FUZZ_CHECK(fml32::encode(fbfr, again), "a decoded buffer does not encode");
  // Sizes are compared first, so memcmp never reads past a shorter result.
  FUZZ_CHECK(again.size() == n && std::memcmp(again.data(), p, n) == 0, "encode(decode(x)) differs from x (" +
                                                                            std::to_string(n) + " bytes in, " +
                                                                            std::to_string(again.size()) + " out)");
}

long check_fml32_bytes(const unsigned char *p, std::size_t n) {
  fml32::Checked enc;
  if (!fml32::check(p, n, enc)) {
    FUZZ_CHECK(Ferror32 == FNOTFLD || Ferror32 == FNOSPACE, "check refused with Ferror32 " + std::to_string(Ferror32));
    FUZZ_CHECK(enc.size() == -1, "a refused encoding has a size");
    return -1;
  }
  const long need = enc.size();
  FUZZ_CHECK(need >= static_cast<long>(fml32::layout::kHeader) && need % fml32::layout::kAlign == 0,
             "check gave a size of " + std::to_string(need));
  {
    Block b(static_cast<std::size_t>(need));
    FUZZ_CHECK(Finit32(b.fbfr(), static_cast<FLDLEN32>(need)) == 0, "Finit32 of the checked size");
    FUZZ_CHECK(fml32::decode(enc, b.fbfr()), "check accepts what decode refuses");
    FUZZ_CHECK(Fused32(b.fbfr()) == need, "decoded fields do not fill exactly the checked size");
    check_encodes_back(b.fbfr(), p, n);
  }
  // With no fields, need is the header alone, and a byte less could not hold even that.
  if (need > static_cast<long>(fml32::layout::kHeader)) {
    const auto room = static_cast<std::size_t>(need - 1);
    Block b(room);
    FUZZ_CHECK(Finit32(b.fbfr(), static_cast<FLDLEN32>(room)) == 0, "Finit32 of the checked size less one");
    // Taken after Finit32, so the comparison covers the header as well as the field area.
    const std::vector<unsigned char> before(b.data(), b.data() + room);
    FUZZ_CHECK(!fml32::decode(enc, b.fbfr()) && Ferror32 == FNOSPACE,
               "decode into less than the checked size did not fail with FNOSPACE");
    FUZZ_CHECK(std::memcmp(before.data(), b.data(), room) == 0, "a failed decode changed the buffer");
  }
  return need;
}

}  // namespace fuzz
