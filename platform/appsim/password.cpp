#include "password.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "appsim_limits.h"

namespace appsim {

namespace {

// Bytes of a password file's first line read at most: enough to count
// any line a person would write, and a bound for a file such as
// /dev/zero that has no line end.
constexpr std::size_t kMaxLineRead = 4096;

// The first line of file as appsim(1) defines it: its bytes up to the
// first '\n' or the end of the file, less one '\r' at their end; err
// says why it cannot be read or is too long.
bool first_line(const std::string &file, std::string &line, std::string &err) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int why = fd < 0 ? errno : 0;
  char buf[512];
  // One byte more than the longest line: that byte may be the '\r' left
  // out of it, and only what comes after it tells.
  while (why == 0 && line.size() <= kMaxLineRead + 1) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = errno;
    if (n <= 0) break;
    const auto *end = static_cast<const char *>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    line.append(buf, end ? static_cast<std::size_t>(end - buf) : static_cast<std::size_t>(n));
    if (end) break;
  }
  if (fd >= 0) ::close(fd);
  if (why != 0) {
    err = "cannot read password file " + file + ": " + std::strerror(why);
    return false;
  }
  // A line cut short at that bound is too long even without its last byte.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxLineRead) {
    err = "password file " + file + " has a first line longer than " + std::to_string(kMaxLineRead) + " bytes";
    return false;
  }
  return true;
}

}  // namespace

bool load_password(const std::string &file, std::string &out, std::string &err) {
  std::string pw;
  if (!file.empty()) {
    if (!first_line(file, pw, err)) return false;
    if (pw.empty()) {
      err = "password file " + file + " has an empty first line";
      return false;
    }
  } else {
    const char *env = std::getenv("APPSIM_PASSWORD");
    if (env == nullptr || *env == '\0') {
      err = "no password: give --password-file FILE or set APPSIM_PASSWORD";
      return false;
    }
    pw = env;
  }
  if (pw.size() > limits::kMaxPasswordBytes) {
    // Else every join would be refused: none can carry it.
    err = "password of " + std::to_string(pw.size()) + " bytes is longer than a join can carry (" +
          std::to_string(limits::kMaxPasswordBytes) + ")";
    return false;
  }
  if (pw.find('\0') != std::string::npos) {
    err = "password contains a NUL byte";
    return false;
  }
  out = std::move(pw);
  return true;
}

bool password_matches(std::string_view expected, std::string_view offered) {
  // Both sides padded into fixed arrays: the loop always runs the full
  // width, and the lengths are folded in rather than compared first.
  constexpr std::size_t kWidth = limits::kMaxPasswordBytes + 1;
  std::array<unsigned char, kWidth> a{}, b{};
  bool offered_fits = offered.size() <= limits::kMaxPasswordBytes;
  std::memcpy(a.data(), expected.data(), std::min(expected.size(), kWidth - 1));
  std::memcpy(b.data(), offered.data(), std::min(offered.size(), kWidth - 1));
  std::size_t diff = expected.size() ^ offered.size();
  for (std::size_t i = 0; i < kWidth; ++i) diff |= static_cast<std::size_t>(a[i] ^ b[i]);
  volatile std::size_t sink = diff;
  return sink == 0 && offered_fits;
}

}  // namespace appsim
