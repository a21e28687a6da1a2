// One frame as the workstation client reads it off its connection: the
// header, then exactly its payload, decoded as the JOIN_REPLY or REPLY it
// announces; a REPLY's FML32 bytes go into an output buffer from tpalloc,
// grown with tprealloc when short, as tpcall's delivery does.  A decoded
// frame must re-encode to the bytes read.  Bytes after the frame are the
// next frame's and are not read.
#include <cstdint>
#include <string>
#include <type_traits>

#include "atmi.h"
#include "fml32_codec.h"
#include "frame_support.h"

namespace {

// tpcall's delivery: into a fresh buffer of the checked size when the
// caller has none (start_size 0), else into the caller's buffer of
// start_size bytes, grown first when it is too small.
void deliver(const wire::Reply &rep, const fml32::Checked &enc, long start_size) {
  const long need = enc.size();
  char *buf = tpalloc("FML32", nullptr, start_size > 0 ? start_size : need);
  FUZZ_CHECK(buf != nullptr, "tpalloc of an FML32 buffer failed");
  if (Fsizeof32(reinterpret_cast<FBFR32 *>(buf)) < need) {
    char *grown = tprealloc(buf, need);
    FUZZ_CHECK(grown != nullptr, "tprealloc to the checked size failed: " + std::to_string(need));
    buf = grown;
  }
  auto *fbfr = reinterpret_cast<FBFR32 *>(buf);
  FUZZ_CHECK(fml32::decode(enc, fbfr), "decode into the reply buffer failed");
  fuzz::check_encodes_back(fbfr, rep.buffer.data(), rep.buffer.size());
  tpfree(buf);
}

void deliver(const wire::Reply &rep) {
  if (rep.buftype.empty()) return;
  const long need = fuzz::check_fml32_bytes(rep.buffer.data(), rep.buffer.size());
  if (need < 0) return;  // the client ends the membership
  // Checked once, as tpcall does, then placed without a second check.
  fml32::Checked enc;
  FUZZ_CHECK(fml32::check(rep.buffer.data(), rep.buffer.size(), enc) && enc.size() == need,
             "a second check disagrees with the first");
  deliver(rep, enc, 0);
  // A caller's buffer smaller than most tables, so that it must grow.
  deliver(rep, enc, 256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::read_frame<wire::JoinReply, wire::Reply>(data, size, [](const auto &frame) {
    if constexpr (std::is_same_v<std::decay_t<decltype(frame)>, wire::Reply>) deliver(frame);
  });
  return 0;
}
