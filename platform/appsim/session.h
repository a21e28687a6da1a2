// One connection's side of the protocol, apart from its socket: it is
// handed the bytes that came, in pieces of the size it asks for, and
// answers with what they mean; it holds the reply going out until it is
// told the bytes were sent.  Who is let in, who gives way and whose time
// is up are decided across connections (core.h); a Session only
// says what its own peer did.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "logging.h"
#include "tmib.h"
#include "wire.h"

namespace appsim {

// A line for the log, with the budget it counts against.
struct LogRecord {
  std::string text;
  Rate rate = Rate::limited;
};

class Session {
 public:
  // What the bytes handed in meant.
  enum class Step {
    reading,   // nothing whole yet
    intake,    // a header asks room for its payload: intake_granted() or close
    joined,    // a JOIN with the password: its JOIN_REPLY is in output()
    refused,   // a JOIN without it: its refusal is in output(), and no more is read
    answered,  // a CALL: its REPLY is in output()
    left,      // a LEAVE: close, quietly unless why says otherwise
    close,     // close for why
  };
  struct Answer {
    Step step = Step::reading;
    std::string why;  // left, close: the close's reason ("" for none)
    LogRecord log;    // to log first, when its text is not empty
  };

  Session(std::string peer, const std::string &password, Services &services)
      : peer_(std::move(peer)), password_(password), services_(services) {}
  // Its reply may point into itself.
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // How many bytes to read next: never past the header, nor past the
  // frame once its header is in, so that the header alone decides whether
  // a byte of the payload is read; at most limits::kReadChunk.  0 while a
  // reply is going out (nothing is read meanwhile), while a header waits
  // for room, and once refused.
  std::size_t wants() const;
  // Where the next wants() bytes go, to be followed by received().
  std::span<unsigned char> space();
  // n bytes (at most wants()) were put into space().
  Answer received(std::size_t n);
  // The payload of the header that asked for intake may be read.
  void intake_granted() { waiting_ = false; }

  // The reply going out, from its first byte not yet sent; empty for none.
  std::span<const unsigned char> output() const;
  void sent(std::size_t n);

  const std::string &peer() const { return peer_; }
  // "user=U client=C" from its JOIN, printable; empty before one.
  const std::string &who() const { return who_; }
  bool joined() const { return joined_; }
  bool refused() const { return refused_; }
  bool mid_frame() const { return have_ > 0; }
  // The frame being read, once its header is in.
  const wire::Header &header() const { return header_; }

 private:
  // Where the bytes being read end: the header's, then its frame's.
  std::size_t end() const;
  Answer frame();
  Answer join(const unsigned char *p, std::size_t n);
  Answer call(const unsigned char *p, std::size_t n);
  void reply(std::vector<unsigned char> frame);

  const std::string peer_;
  const std::string &password_;
  Services &services_;
  // The frame being read: its first have_ bytes are in (in_ may be longer,
  // room for a read under way); in_ grows with what arrives, not with
  // what a header announces, and never past its frame.
  std::vector<unsigned char> in_;
  std::size_t have_ = 0;
  wire::Header header_;
  bool waiting_ = false;  // for room for the payload
  // The reply going out (its own, or the server table's that every call
  // shares) and how much of it was sent.
  std::vector<unsigned char> own_;
  const std::vector<unsigned char> *out_ = nullptr;
  std::size_t out_sent_ = 0;
  bool joined_ = false, refused_ = false;
  std::string who_;
};

}  // namespace appsim
