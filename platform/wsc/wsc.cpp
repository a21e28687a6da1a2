// The workstation client: tpinit, tpcall and tpterm over one TCP connection
// to the application named by WSNADDR.
//
// Every wait on the socket is bounded by the block time, so that a peer
// that stops answering, or signals that keep interrupting the calls, cost
// a caller at most that long.  After a timeout
// or a malformed frame the stream is out of step, so the membership ends
// there and then; the caller may tpinit again.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "address.h"
#include "atmi.h"
#include "fml32.h"
#include "fml32_codec.h"
#include "text.h"
#include "tperror.h"
#include "wire.h"
#include "wsc_sys.h"

namespace wsc::sys {

const Calls kSystem = {::connect, ::send, ::recv, ::poll, ::getaddrinfo, nullptr};
Calls calls = kSystem;

}  // namespace wsc::sys

namespace {

namespace sys = wsc::sys;

using Clock = std::chrono::steady_clock;

constexpr int kDefaultBlockSeconds = 20;
constexpr int kMaxBlockSeconds = 3600;
// The most bytes of an environment variable's value (WSNADDR, WSBLOCKTIME)
// shown in an error detail.
constexpr std::size_t kMaxQuoted = 80;

// One connection per process.
struct Session {
  int fd = -1;
  std::string addr;  // WSNADDR escaped and cut, for error details
  int block_seconds = kDefaultBlockSeconds;
};

std::mutex g_mutex;
Session g_session;

int fail(int err, const std::string &detail) {
  atmi::set_error(err, detail);
  return -1;
}

// The same, for the helpers that answer yes or no.
bool refuse(int err, const std::string &detail) {
  atmi::set_error(err, detail);
  return false;
}

// strerror's text with a lower-case first letter, to sit inside a sentence.
std::string errno_text(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The end of every timeout's detail: the wait, and what sets it, so that
// a user whose application answers slowly knows what to raise.
std::string within(int block_seconds) {
  return " within " + std::to_string(block_seconds) + " s (WSBLOCKTIME sets the wait)";
}

// Text from outside made safe to print on one line and bounded in length:
// the server's texts, a service name, an environment variable's value.
std::string printable(std::string_view v) { return wire::printable(v, wire::kMaxText); }
std::string quoted(std::string_view v) { return wire::quoted(v, kMaxQuoted); }

// Clears memory that held the password in a way the compiler keeps even
// though nothing reads the memory afterwards.
void wipe(void *p, std::size_t n) {
  if (p == nullptr || n == 0) return;
  explicit_bzero(p, n);
  if (sys::calls.wiped != nullptr) sys::calls.wiped(p, n);
}

// The whole storage, not only the characters in use: the terminator, and
// what an earlier longer value left there.  A short string keeps its
// characters inside the object, which data() then points into.
void wipe(std::string &s) { wipe(s.data(), s.capacity() + 1); }
void wipe(std::vector<unsigned char> &v) { wipe(v.data(), v.capacity()); }

void close_session() {
  if (g_session.fd >= 0) close(g_session.fd);
  g_session.fd = -1;
}

// ---- WSNADDR --------------------------------------------------------------

// The endpoint WSNADDR names, or false with the error set.
bool endpoint_from_env(const char *addr, wire::Address &out) {
  if (addr == nullptr) return refuse(TPEINVAL, "WSNADDR is not set");
  std::string what;
  switch (wire::parse_address(addr, wire::AddressForm::client, out)) {
    case wire::AddressFault::none: return true;
    case wire::AddressFault::port_range: what = "has a port out of range 1..65535"; break;
    case wire::AddressFault::port_digits:
      what = "has a port of more than " + std::to_string(wire::kMaxPortDigits) + " digits";
      break;
    case wire::AddressFault::too_long:
    case wire::AddressFault::no_slashes:
    case wire::AddressFault::brackets:
    case wire::AddressFault::no_port:
    case wire::AddressFault::host:
    case wire::AddressFault::port: what = "is not of the form //HOST:PORT"; break;
    case wire::AddressFault::bare_ipv6:
      what = "is not of the form //HOST:PORT (an IPv6 address goes in brackets, as in //[::1]:4000)";
      break;
  }
  return refuse(TPEINVAL, "WSNADDR " + quoted(addr) + " " + what);
}

// WSBLOCKTIME: whole seconds; unset or empty means the default.  Leading
// zeros are only digits, and a long run of them cannot overflow.
bool block_seconds_from_env(int &out) {
  const char *v = std::getenv("WSBLOCKTIME");
  if (v == nullptr || *v == '\0') {
    out = kDefaultBlockSeconds;
    return true;
  }
  int s = 0;
  for (const char *p = v; *p != '\0' && s <= kMaxBlockSeconds; ++p) {
    if (*p < '0' || *p > '9') {
      s = -1;
      break;
    }
    s = s * 10 + (*p - '0');
  }
  if (s < 1 || s > kMaxBlockSeconds)
    return refuse(TPEINVAL, "WSBLOCKTIME " + quoted(v) + " is not a whole number of seconds in 1.." +
                                std::to_string(kMaxBlockSeconds));
  out = s;
  return true;
}

// ---- bounded socket I/O ---------------------------------------------------

enum class Io { ok, timeout, closed, error };

struct IoResult {
  Io kind = Io::ok;
  int err = 0;  // errno for Io::error
};

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// Waits until fd is ready for events or the deadline passes.
IoResult wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (Clock::now() >= deadline) return {Io::timeout, 0};
    pollfd p{fd, events, 0};
    const int n = sys::calls.poll(&p, 1, ms_left(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Io::error, errno};
    }
    if (n > 0) return {};
  }
}

IoResult send_all(int fd, const unsigned char *p, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const ssize_t w = sys::calls.send(fd, p, n, MSG_NOSIGNAL);
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    // Signals that keep coming must not keep the caller past the block time.
    if (w < 0 && errno == EINTR) {
      if (Clock::now() >= deadline) return {Io::timeout, 0};
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const IoResult r = wait_for(fd, POLLOUT, deadline);
      if (r.kind != Io::ok) return r;
      continue;
    }
    if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) return {Io::closed, errno};
    return {Io::error, w < 0 ? errno : EIO};
  }
  return {};
}

IoResult recv_all(int fd, unsigned char *p, std::size_t n, Clock::time_point deadline) {
  while (n > 0) {
    const ssize_t r = sys::calls.recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return {Io::closed, 0};
    if (errno == EINTR) {
      if (Clock::now() >= deadline) return {Io::timeout, 0};
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const IoResult w = wait_for(fd, POLLIN, deadline);
      if (w.kind != Io::ok) return w;
      continue;
    }
    if (errno == ECONNRESET) return {Io::closed, errno};
    return {Io::error, errno};
  }
  return {};
}

// A host-name lookup may wait on a name server for longer than the block
// time; it runs on its own thread so that the caller's wait stays bounded.
// A lookup that times out finishes later on that thread and frees what it
// found, since the state is shared.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  int rc = 0;
  int err = 0;  // errno of the lookup's thread, for EAI_SYSTEM
  addrinfo *res = nullptr;
  ~Lookup() {
    if (res) freeaddrinfo(res);
  }
};

// 0 with *res owned by the caller, a getaddrinfo error (EAI_SYSTEM with
// its errno in *err), or EAI_AGAIN with *timed_out set when the deadline
// passed first.
int resolve(const wire::Address &ep, Clock::time_point deadline, addrinfo **res, int *err, bool *timed_out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it hides ::1 on hosts whose only IPv6 address is
  // the loopback one, and an address of a family the host lacks merely
  // fails to connect and the next one is tried.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  const auto gai = sys::calls.getaddrinfo;
  const int rc = gai(ep.host.c_str(), ep.port.c_str(), &hints, res);
  if (rc != EAI_NONAME) {
    *err = errno;
    return rc;
  }
  hints.ai_flags = AI_NUMERICSERV;
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, hints, gai, host = ep.host, port = ep.port] {
      addrinfo *found = nullptr;
      const int r = gai(host.c_str(), port.c_str(), &hints, &found);
      // errno belongs to this thread: the caller's says nothing of it.
      const int e = errno;
      std::lock_guard lock(lookup->mu);
      lookup->rc = r;
      lookup->err = e;
      lookup->res = found;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error &e) {
    *err = e.code().value();
    return EAI_SYSTEM;
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    *timed_out = true;
    return EAI_AGAIN;
  }
  *res = lookup->res;
  lookup->res = nullptr;
  *err = lookup->err;
  return lookup->rc;
}

// A socket that is none of descriptors 0 to 2: a caller started with
// standard output closed would otherwise print into the connection.
int socket_above_stdio(int family, int type, int protocol) {
  const int s = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (s < 0 || s > STDERR_FILENO) return s;
  const int moved = fcntl(s, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int saved = errno;
  close(s);
  errno = saved;
  return moved;
}

// Connects the non-blocking socket s to ai by the deadline: 0, or -1 with
// errno set or *timed_out.
int connect_within(int s, const addrinfo *ai, Clock::time_point deadline, bool *timed_out) {
  int r = sys::calls.connect(s, ai->ai_addr, ai->ai_addrlen);
  // A signal may come before the attempt has begun or while it is under
  // way.  Asking again tells which: it begins now (EINPROGRESS), it is
  // still going (EALREADY), or it is done.  Waiting on a socket whose
  // attempt never began would find it "writable" and unconnected.
  while (r < 0 && errno == EINTR) {
    if (Clock::now() >= deadline) {
      *timed_out = true;
      return -1;
    }
    r = sys::calls.connect(s, ai->ai_addr, ai->ai_addrlen);
  }
  if (r == 0 || errno == EISCONN) return 0;
  if (errno != EINPROGRESS && errno != EALREADY) return -1;
  const IoResult w = wait_for(s, POLLOUT, deadline);
  if (w.kind == Io::timeout) {
    *timed_out = true;
    return -1;
  }
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (w.kind == Io::error)
    soerr = w.err;
  else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0)
    soerr = errno;
  errno = soerr;
  return soerr == 0 ? 0 : -1;
}

// Connects to every address host:port resolves to, in turn, until one
// answers.  Returns the socket (non-blocking) or -1 with the error set.
int connect_to(const wire::Address &ep, const std::string &addr, Clock::time_point deadline, int block_seconds) {
  addrinfo *res = nullptr;
  bool lookup_timed_out = false;
  int lookup_err = 0;
  const int rc = resolve(ep, deadline, &res, &lookup_err, &lookup_timed_out);
  if (lookup_timed_out) {
    fail(TPETIME, "cannot resolve the host of " + addr + within(block_seconds));
    return -1;
  }
  if (rc != 0) {
    fail(TPEOS,
         "cannot resolve the host of " + addr + ": " + (rc == EAI_SYSTEM ? errno_text(lookup_err) : gai_strerror(rc)));
    return -1;
  }
  int last_err = 0;
  bool timed_out = false;
  int fd = -1;
  for (addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    const int s = socket_above_stdio(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s < 0) {
      last_err = errno;
      continue;
    }
    const int r = connect_within(s, ai, deadline, &timed_out);
    if (timed_out) {
      close(s);
      break;
    }
    if (r == 0) {
      fd = s;
    } else {
      last_err = errno;
      close(s);
    }
  }
  freeaddrinfo(res);
  if (fd >= 0) return fd;
  if (timed_out)
    fail(TPETIME, "cannot connect to " + addr + within(block_seconds));
  else if (last_err == ECONNREFUSED)
    fail(TPEOS, errno_text(last_err) + " at " + addr + " (is the application listening there?)");
  else
    fail(TPEOS, errno_text(last_err ? last_err : EHOSTUNREACH) + " at " + addr);
  return -1;
}

// Sets the error for a failed exchange with the peer and ends the session.
int io_failure(const IoResult &r, const char *doing, const Session &s) {
  std::string detail;
  int err = TPESYSTEM;
  switch (r.kind) {
    case Io::timeout:
      err = TPETIME;
      detail = std::string("no ") + doing + " from " + s.addr + within(s.block_seconds);
      break;
    case Io::closed:
      detail = "connection to " + s.addr + " lost" + (r.err ? ": " + errno_text(r.err) : std::string());
      break;
    case Io::error:
    case Io::ok:
      err = TPEOS;
      detail = "connection to " + s.addr + " failed: " + errno_text(r.err);
      break;
  }
  close_session();
  return fail(err, detail);
}

// A frame's payload.  Not cleared first: recv_all fills every byte before
// anything reads one, and a REPLY's may be a megabyte.
struct Payload {
  std::unique_ptr<unsigned char[]> bytes;
  std::size_t size = 0;
};

// Reads one frame of type want into payload and out (which may point into
// payload); on failure the error is set, the session ended, and false
// returned.
template <typename Frame>
bool read_frame(wire::Type want, const char *doing, Clock::time_point deadline, Payload &payload, Frame &out) {
  unsigned char h[wire::kHeaderSize];
  IoResult r = recv_all(g_session.fd, h, sizeof h, deadline);
  if (r.kind != Io::ok) {
    io_failure(r, doing, g_session);
    return false;
  }
  // parse_header holds the length to what a frame of its type can carry
  // (a JOIN_REPLY a status and a text), before anything is set aside for
  // the payload or waited for.
  wire::Header hdr;
  std::string why;
  if (wire::parse_header(h, hdr, why) && hdr.type != want)
    why = "expected " + wire::type_name(static_cast<std::uint8_t>(want)) + ", got " +
          wire::type_name(static_cast<std::uint8_t>(hdr.type));
  // Another server at the address (a web server's "HT...") fails here
  // first: say so, rather than leave the user to decode the magic.
  else if (((unsigned{h[0]} << 8) | h[1]) != wire::kMagic)
    why += " (the peer does not speak this client's protocol)";
  if (why.empty()) {
    payload.bytes.reset(new unsigned char[hdr.length]);
    payload.size = hdr.length;
    r = recv_all(g_session.fd, payload.bytes.get(), payload.size, deadline);
    if (r.kind != Io::ok) {
      io_failure(r, doing, g_session);
      return false;
    }
    wire::decode(payload.bytes.get(), payload.size, out, why);
  }
  if (!why.empty()) {
    const std::string addr = g_session.addr;
    close_session();
    fail(TPESYSTEM, "malformed " + std::string(doing) + " from " + addr + ": " + why);
    return false;
  }
  return true;
}

// A TPINIT text field: at most kMaxName characters, never read past the field.
std::size_t field_length(const char (&f)[MAXTIDENT + 2]) {
  std::size_t n = 0;
  while (n < wire::kMaxName && f[n] != '\0') ++n;
  return n;
}

std::string field_text(const char (&f)[MAXTIDENT + 2]) { return std::string(f, field_length(f)); }

// The join on its way out.  The password is copied twice, into the Join
// and into the frame, each in storage of its final size (a buffer that
// grew would leave a copy in what it gave up); both are wiped once the
// frame is sent, and on every way out of tpinit.
struct OutgoingJoin {
  wire::Join join;
  std::vector<unsigned char> frame;
  OutgoingJoin() { join.passwd.reserve(wire::kMaxName); }
  ~OutgoingJoin() { forget(); }
  OutgoingJoin(const OutgoingJoin &) = delete;
  OutgoingJoin &operator=(const OutgoingJoin &) = delete;
  void forget() {
    wipe(join.passwd);
    wipe(frame);
  }
};

// The join record, checked before anything goes on the wire.
bool make_join(const TPINIT *info, wire::Join &j) {
  if (info == nullptr) return true;
  if (info->datalen < 0 || static_cast<std::size_t>(info->datalen) > wire::kMaxJoinData)
    return refuse(TPEINVAL, "TPINIT datalen " + std::to_string(info->datalen) + " is outside 0.." +
                                std::to_string(wire::kMaxJoinData));
  // A record from tpalloc knows its size: the data must lie inside it.
  const long size = tptypes(const_cast<char *>(reinterpret_cast<const char *>(info)), nullptr, nullptr);
  if (size >= 0 && TPINITNEED(info->datalen) > size)
    return refuse(TPEINVAL, "TPINIT datalen " + std::to_string(info->datalen) + " runs past its buffer of " +
                                std::to_string(size) + " bytes");
  j.usrname = field_text(info->usrname);
  j.cltname = field_text(info->cltname);
  j.passwd.assign(info->passwd, field_length(info->passwd));
  j.grpname = field_text(info->grpname);
  j.flags = info->flags;
  const auto *data = reinterpret_cast<const unsigned char *>(&info->data);
  j.data.assign(data, data + info->datalen);
  return true;
}

// Puts the reply's FML32 bytes into *odata, growing it when they do not fit.
bool deliver(const wire::ReplyView &rep, const std::string &addr, char **odata, long *olen) {
  if (rep.buftype.empty()) {
    *olen = 0;
    return true;
  }
  // Checked once, in full, before anything is allocated; decode then
  // places the fields without walking them again.
  fml32::Checked enc;
  if (!fml32::check(rep.buffer, rep.buffer_size, enc)) {
    close_session();
    return refuse(TPESYSTEM, "malformed reply from " + addr + ": REPLY: the FML32 buffer is not well formed");
  }
  const long need = enc.size();
  char type[16] = "";
  char sub[32] = "";
  char *buf = *odata;
  const long have = buf ? tptypes(buf, type, sub) : -1;
  if (buf == nullptr || have < 0 || std::strcmp(type, "FML32") != 0) {
    // No output buffer, or one of another type: the reply brings its own.
    char *fresh = tpalloc("FML32", nullptr, need);
    if (fresh == nullptr) return refuse(TPEOS, "cannot allocate " + std::to_string(need) + " bytes for the reply");
    if (buf != nullptr && have >= 0) tpfree(buf);
    buf = fresh;
  } else if (Fsizeof32(reinterpret_cast<FBFR32 *>(buf)) < need) {
    char *grown = tprealloc(buf, need);
    if (grown == nullptr) return refuse(TPEOS, "cannot grow the reply buffer to " + std::to_string(need) + " bytes");
    buf = grown;
  }
  *odata = buf;
  if (!fml32::decode(enc, reinterpret_cast<FBFR32 *>(buf)))
    return refuse(TPESYSTEM, "cannot place the reply from " + addr + " in the output buffer");
  *olen = Fused32(reinterpret_cast<FBFR32 *>(buf));
  return true;
}

}  // namespace

extern "C" {

int tpinit(TPINIT *tpinfo) {
  std::lock_guard lock(g_mutex);
  if (g_session.fd >= 0) return 0;

  const char *addr = std::getenv("WSNADDR");
  wire::Address ep;
  if (!endpoint_from_env(addr, ep)) return -1;
  Session s;
  // Cut and escaped once, for every detail that names it.
  s.addr = wire::printable(addr, kMaxQuoted);
  if (!block_seconds_from_env(s.block_seconds)) return -1;
  OutgoingJoin out;
  if (!make_join(tpinfo, out.join)) return -1;
  // Bounded reading leaves the names nothing encode could refuse; should
  // it refuse one all the same, nothing has been opened yet.  The password
  // never goes into a detail.
  out.frame = wire::encode(out.join);
  if (out.frame.empty()) return fail(TPEINVAL, "TPINIT cannot be sent");

  const auto deadline = Clock::now() + std::chrono::seconds(s.block_seconds);
  s.fd = connect_to(ep, s.addr, deadline, s.block_seconds);
  if (s.fd < 0) return -1;
  g_session = s;

  const IoResult r = send_all(g_session.fd, out.frame.data(), out.frame.size(), deadline);
  out.forget();
  if (r.kind != Io::ok) return io_failure(r, "answer", g_session);
  Payload payload;
  wire::JoinReply reply;
  if (!read_frame(wire::Type::JOIN_REPLY, "answer", deadline, payload, reply)) return -1;
  if (reply.status != 0) {
    close_session();
    return fail(reply.status, "join refused" + (reply.text.empty() ? std::string() : ": " + printable(reply.text)));
  }
  return 0;
}

int tpcall(const char *svc, char *idata, long ilen, char **odata, long *olen, long flags) {
  std::lock_guard lock(g_mutex);
  if (svc == nullptr) return fail(TPEINVAL, "tpcall: service name is null");
  if (odata == nullptr || olen == nullptr) return fail(TPEINVAL, "tpcall: odata or olen is null");
  const std::size_t svclen = strnlen(svc, wire::kMaxService + 1);
  if (svclen == 0 || svclen > wire::kMaxService)
    return fail(TPEINVAL, "tpcall: service name must have 1.." + std::to_string(wire::kMaxService) + " characters");
  if (ilen < 0) return fail(TPEINVAL, "tpcall: ilen " + std::to_string(ilen) + " is negative");
  if (g_session.fd < 0) return fail(TPEPROTO, "tpcall: not joined to an application (tpinit first)");

  wire::Call call;
  call.service.assign(svc, svclen);
  // The reply lands in *odata: a pointer that is not a typed buffer is
  // refused now rather than after the service has run.
  if (*odata != nullptr && tptypes(*odata, nullptr, nullptr) < 0)
    return fail(TPEINVAL, "tpcall: *odata is not a buffer from tpalloc");
  call.flags = static_cast<std::int32_t>(flags);
  if (idata != nullptr) {
    char type[16] = "";
    char sub[32] = "";
    if (tptypes(idata, type, sub) < 0) return fail(TPEINVAL, "tpcall: idata is not a buffer from tpalloc");
    if (std::strcmp(type, "FML32") != 0)
      return fail(TPEITYPE, std::string("tpcall: cannot send a ") + type + " buffer");
    // An FML32 buffer knows its own length, so ilen (0 or not) adds nothing.
    call.buftype = wire::kBuftypeFml32;
    if (!fml32::encode(reinterpret_cast<FBFR32 *>(idata), call.buffer))
      return fail(TPEINVAL, "tpcall: idata is not a sound FML32 buffer");
  }
  std::string why;
  if (!wire::check(call, why)) return fail(TPELIMIT, "tpcall: " + why);

  const auto deadline = Clock::now() + std::chrono::seconds(g_session.block_seconds);
  const std::vector<unsigned char> frame = wire::encode(call);
  const IoResult r = send_all(g_session.fd, frame.data(), frame.size(), deadline);
  if (r.kind != Io::ok) return io_failure(r, "reply", g_session);
  Payload payload;
  wire::ReplyView reply;
  if (!read_frame(wire::Type::REPLY, "reply", deadline, payload, reply)) return -1;
  const std::string addr = g_session.addr;
  if (!deliver(reply, addr, odata, olen)) return -1;

  const std::string text = reply.text.empty() ? "" : ": " + printable(reply.text);
  switch (reply.status) {
    case 0: return 0;
    case TPESVCFAIL: return fail(TPESVCFAIL, "service " + printable(call.service) + " failed" + text);
    case TPENOENT: return fail(TPENOENT, "no service " + printable(call.service) + " at " + addr + text);
    default: return fail(reply.status, "service " + printable(call.service) + " at " + addr + text);
  }
}

int tpterm(void) {
  std::lock_guard lock(g_mutex);
  if (g_session.fd < 0) return 0;
  // LEAVE has no answer; a peer already gone changes nothing for the caller.
  const std::vector<unsigned char> frame = wire::encode(wire::Leave{});
  send_all(g_session.fd, frame.data(), frame.size(), Clock::now() + std::chrono::seconds(g_session.block_seconds));
  close_session();
  return 0;
}

}  // extern "C"
