// One frame as appsim reads it from a client: the header, then exactly its
// payload, decoded as the JOIN, CALL or LEAVE it announces.  A decoded
// frame must re-encode to the bytes read.  A CALL goes on to the services,
// which take its FML32 bytes through check and decode; whatever they
// answer must be a reply appsim can send and a client can decode.  The
// frame's way through a whole connection, with its rules of what may
// come when, is fuzz_appsim_core's.
#include <cstdint>
#include <string>
#include <type_traits>

#include "frame_support.h"
#include "tmib.h"

namespace {

appsim::Services &services() {
  static appsim::Services s(
      {{1, "SRV_A", "GRP1", "ACTIVE", "SITE1"}, {-7, "x", "G", "INACTIVE", "L"}, {2147483647, "B", "G", "?", "L"}},
      appsim::Fault::none, wire::kMaxReplyFml32);
  return s;
}

// As a connection answers a CALL: the services' frame, which a client
// must be able to decode.
void serve_call(const wire::Call &call) {
  fuzz::check_fml32_bytes(call.buffer.data(), call.buffer.size());
  appsim::CallResult res = services().call(call.service, call.buftype, call.buffer);
  FUZZ_CHECK(res.close.empty(), "no reply without the fault: " + res.close);
  FUZZ_CHECK(fuzz::one_line(res.log), "a log line that is not one line: [" + res.log + "]");
  const auto &f = res.frame();
  wire::Reply r;
  std::string why;
  FUZZ_CHECK(
      f.size() >= wire::kHeaderSize && wire::decode(f.data() + wire::kHeaderSize, f.size() - wire::kHeaderSize, r, why),
      "the services answered a reply a client cannot decode: " + why);
  FUZZ_CHECK(r.text.empty() || fuzz::one_line(r.text), "a reply text that is not one line: [" + r.text + "]");
  if (!r.buftype.empty())
    FUZZ_CHECK(fuzz::check_fml32_bytes(r.buffer.data(), r.buffer.size()) >= 0, "the reply's FML32 bytes do not decode");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzz::read_frame<wire::Join, wire::Call, wire::Leave>(data, size, [](const auto &frame) {
    if constexpr (std::is_same_v<std::decay_t<decltype(frame)>, wire::Call>) serve_call(frame);
  });
  return 0;
}
