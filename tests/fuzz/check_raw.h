// A whole-buffer check of fielded-buffer memory that came from nowhere
// the routines vouch for.  Nothing in the platform takes such memory: the
// fuzz targets and the tests of damaged buffers do, so it lives with them.
#pragma once

#include <cstddef>

namespace fml32 {

// True when the len bytes at mem form a sound in-memory fielded buffer
// whose size fits in len.
bool check_raw(const void *mem, std::size_t len);

}  // namespace fml32
