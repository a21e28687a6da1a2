// Private to the stand-in platform: the portable encoding of a fielded
// buffer, used to carry FML32 buffers over the wire.  The encoding is
// independent of the in-memory layout, of byte order and of sizeof(long).
#pragma once

#include <cstddef>
#include <vector>

#include "fml32.h"

namespace fml32 {

// Appends the portable encoding of fbfr's fields to out.  Returns false,
// with Ferror32 set and out unchanged, when fbfr is not a sound buffer.
bool encode(FBFR32 *fbfr, std::vector<unsigned char> &out);

// An encoding that check() has found well formed, for a receiver that
// must size its buffer before decoding: the bytes are walked once to
// check them and once to place them, not twice to check them.  It refers
// to the bytes checked, which must stay as they are until it is decoded.
class Checked {
 public:
  // The buffer size (as Fsizeof32 would report it) needed to hold the
  // decoded fields; -1 when check() refused the bytes.
  long size() const { return size_; }

 private:
  friend bool check(const unsigned char *data, std::size_t len, Checked &out);
  friend bool decode(const Checked &enc, FBFR32 *fbfr);
  const unsigned char *data_ = nullptr;
  long size_ = -1;
};

// Checks an encoding in full.  False, with Ferror32 set (FNOTFLD, or
// FNOSPACE when the fields would not fit in any buffer), when the bytes
// are not a well-formed encoding.
bool check(const unsigned char *data, std::size_t len, Checked &out);

// Replaces fbfr's fields with the checked ones.  Fails, leaving fbfr
// unchanged, only when fbfr is not a sound buffer or the fields do not fit
// (FNOSPACE); a Checked that check() did not fill is refused (FNOTFLD).
bool decode(const Checked &enc, FBFR32 *fbfr);

}  // namespace fml32
