// What the appsim fuzz targets' scripts are made of: the script read a
// byte at a time, and the frames a client sends that a step can name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fml32_codec.h"
#include "server.h"
#include "tpadm.h"
#include "wire.h"

namespace fuzz {

using Bytes = std::vector<unsigned char>;

// The application the scripts are played against; its password is that
// of the first of frames().
inline appsim::ServerConfig script_config() {
  appsim::ServerConfig cfg;
  cfg.password = "secret";
  cfg.servers = {{1, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1"},
                 {-7, "x", "G", "INACTIVE", "L"},
                 {2147483647, "B", "G", "?", "L"}};
  return cfg;
}

// A JOIN with the password "secret", one with another, a ".TMIB" CALL, a
// CALL of a service there is not, a LEAVE.
inline const std::vector<Bytes> &frames() {
  static const std::vector<Bytes> f = [] {
    std::vector<char> buf(512);
    auto *fb = reinterpret_cast<FBFR32 *>(buf.data());
    Finit32(fb, static_cast<FLDLEN32>(buf.size()));
    Fadd32(fb, TA_OPERATION, "GET", 0);
    Fadd32(fb, TA_CLASS, "T_SERVER", 0);
    Bytes req;
    fml32::encode(fb, req);
    return std::vector<Bytes>{
        wire::encode(wire::Join{"admin", "srvlist", "secret", "", 0, {}}),
        wire::encode(wire::Join{"admin", "srvlist", "guess", "", 0, {}}),
        wire::encode(wire::Call{".TMIB", 0, "FML32", req}),
        wire::encode(wire::Call{"ORDSTAT", 0, "", {}}),
        wire::encode(wire::Leave{}),
    };
  }();
  return f;
}

// The input, a byte at a time; past its end, zeros.
class Script {
 public:
  Script(const std::uint8_t *d, std::size_t n) : d_(d), n_(n) {}
  bool more() const { return i_ < n_; }
  std::uint8_t byte() { return i_ < n_ ? d_[i_++] : 0; }
  // The next len bytes where they lie, for a step that only passes them
  // on: no copy on the heap for every step of every input.
  std::span<const unsigned char> view(std::size_t len) {
    if (len > n_ - i_) len = n_ - i_;
    const std::span<const unsigned char> b(d_ + i_, len);
    i_ += len;
    return b;
  }
  Bytes bytes(std::size_t len) {
    const auto b = view(len);
    return Bytes(b.begin(), b.end());
  }

 private:
  const std::uint8_t *d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

}  // namespace fuzz
