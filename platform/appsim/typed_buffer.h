// Owning handle for an FML32 typed buffer, freed with tpfree.
#pragma once

#include <memory>

#include "atmi.h"
#include "fml32.h"

namespace appsim {

struct TpFree {
  void operator()(char *p) const { tpfree(p); }
};
using TypedBuffer = std::unique_ptr<char, TpFree>;

inline FBFR32 *fml(const TypedBuffer &b) { return reinterpret_cast<FBFR32 *>(b.get()); }

// An empty FML32 buffer of size bytes; empty handle when tpalloc fails.
inline TypedBuffer alloc_fml(long size) { return TypedBuffer(tpalloc("FML32", nullptr, size)); }

}  // namespace appsim
