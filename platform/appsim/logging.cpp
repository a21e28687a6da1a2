#include "logging.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "appsim_limits.h"
#include "log_rate.h"

namespace appsim {
namespace {

// How a record reaches stderr without ever waiting.  O_NONBLOCK on
// descriptor 2 itself is no choice: it belongs to the open file
// description, which the shell, a terminal or the processes beside us in a
// pipeline share, and they would start failing with EAGAIN.
//  - direct: a write that cannot wait.  A regular file or a block device
//    (the kernel never makes them wait for a reader); a description that
//    is non-blocking already; or, for a pipe, a FIFO or a terminal, a
//    description of our own, opened through /proc/self/fd/2 with
//    O_NONBLOCK, which changes nothing for anyone else.
//  - socket: send() with MSG_DONTWAIT, non-blocking for that call only.
//  - polled: a pipe or terminal we could not open again (no /proc, or no
//    descriptor to spare): poll(POLLOUT, 0) first and at most PIPE_BUF
//    bytes at a time, which such a file takes without waiting once it
//    reports room, unless another writer fills it in between.
enum class Mode { direct, socket, polled };

// "appsim: " + line + "\n", the line cut to fit one record.
std::string as_record(std::string_view line) {
  constexpr std::string_view prefix = "appsim: ";
  std::string rec(prefix);
  if (prefix.size() + line.size() + 1 > limits::kLogRecordBytes)
    rec.append(cut_printable(line, limits::kLogRecordBytes - prefix.size() - 1));
  else
    rec.append(line);
  rec.push_back('\n');
  return rec;
}

class Log {
 public:
  // A record of the loop's: under the rate limit unless exempt.
  void record(std::string_view rec, Rate rate) {
    if (rate_.pass(rate, steady_ms(), say_count())) add(rec);
  }

  void add(std::string_view rec) {
    flush();
    if (pending_bytes() == 0) {
      std::size_t off = 0;
      while (off < rec.size()) {
        const long n = write_some(rec.data() + off, rec.size() - off);
        if (n < 0) return;  // stderr is gone
        if (n == 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (off == rec.size()) return;
      // The rest of a record already begun must follow it, whatever
      // the cap, or the next record would continue its line.
      if (off > 0) {
        queue_.append(rec.substr(off));
        return;
      }
    }
    if (pending_bytes() + rec.size() > limits::kLogQueueBytes) {
      ++dropped_;
      return;
    }
    queue_.append(rec);
  }

  void flush() {
    for (;;) {
      if (pending_bytes() == 0) {
        queue_.clear();
        head_ = 0;
        if (dropped_ == 0) return;
        queue_ = "appsim: " + std::to_string(dropped_) + " log lines dropped: stderr was not taking them\n";
        dropped_ = 0;
      }
      const long n = write_some(queue_.data() + head_, pending_bytes());
      if (n < 0) {
        // Nothing more can be said there; keep nothing for it.
        queue_.clear();
        head_ = 0;
        dropped_ = 0;
        return;
      }
      if (n == 0) break;
      head_ += static_cast<std::size_t>(n);
    }
    if (head_ >= queue_.size() / 2) {
      queue_.erase(0, head_);
      head_ = 0;
    }
  }

  void drain(std::chrono::milliseconds timeout) {
    rate_.say_all(say_count(), steady_ms());
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      flush();
      if (!pending()) return;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return;
    }
  }

  bool pending() const { return pending_bytes() > 0; }
  int watch_fd() const { return pending() ? fd_ : -1; }
  std::size_t dropped() const { return dropped_; }

 private:
  static Ms steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // A count of suppressed records is never dropped itself: while the
  // queue has no room for it, the count goes on.
  LogRate::Say say_count() {
    return [this](const std::string &line) {
      const std::string rec = as_record(line);
      flush();
      if (pending_bytes() > 0 && pending_bytes() + rec.size() > limits::kLogQueueBytes) return false;
      add(rec);
      return true;
    };
  }

  std::size_t pending_bytes() const { return queue_.size() - head_; }

  void set_up() {
    set_up_ = true;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return;  // closed: writes fail, records are lost
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
    if (S_ISSOCK(st.st_mode)) {
      mode_ = Mode::socket;
      return;
    }
    const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) return;
    const int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat again {};
      if (::fstat(fd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino) {
        fd_ = fd;
        return;
      }
      ::close(fd);
    }
    mode_ = Mode::polled;
  }

  // Bytes written, 0 when stderr would make us wait, -1 when it fails
  // for good (a reader that is gone, a closed descriptor, a full disk).
  long write_some(const char *p, std::size_t n) {
    if (!set_up_) set_up();
    for (;;) {
      ssize_t got;
      if (mode_ == Mode::socket) {
        got = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      } else {
        if (mode_ == Mode::polled) {
          pollfd q{fd_, POLLOUT, 0};
          const int r = ::poll(&q, 1, 0);
          if (r < 0 && errno == EINTR) continue;
          if (r == 0) return 0;
          if (r > 0 && !(q.revents & POLLOUT)) return -1;  // hung up, or an error
          if (n > PIPE_BUF) n = PIPE_BUF;
        }
        got = ::write(fd_, p, n);
      }
      if (got >= 0) return static_cast<long>(got);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
  }

  bool set_up_ = false;
  Mode mode_ = Mode::direct;
  int fd_ = STDERR_FILENO;
  // Records not yet written; the first head_ bytes are already out.
  std::string queue_;
  std::size_t head_ = 0;
  std::size_t dropped_ = 0;
  LogRate rate_;
};

Log &the_log() {
  static Log log;
  return log;
}

}  // namespace

void log_line(std::string_view line, Rate rate) { the_log().record(as_record(line), rate); }

void log_text(std::string_view text) { the_log().record(text, Rate::exempt); }

int log_watch_fd() { return the_log().watch_fd(); }

void log_flush() { the_log().flush(); }

void log_drain(std::chrono::milliseconds timeout) { the_log().drain(timeout); }

std::size_t log_dropped() { return the_log().dropped(); }

}  // namespace appsim
