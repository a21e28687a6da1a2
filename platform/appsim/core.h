// The server without its sockets: every connection's Session, the
// Admission over them and the Services they call, and every decision
// across connections (whether a newcomer is read, who gives way for it or
// for a frame, whose time is up and what its close says).  The loop
// (loop.h) tells it what the system calls did and when, in ms of its
// steady clock, and does what it answers: the bytes to read and to send,
// the connections to close, the lines to log.  A test or a fuzz target
// drives it the same way with a clock of its own.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "admission.h"
#include "server.h"
#include "session.h"
#include "tmib.h"

namespace appsim {

class Connections {
 public:
  explicit Connections(const ServerConfig &c);

  // A newcomer id (its descriptor) from peer, taken through the spare
  // descriptor when out_of_fds.  While settling(id) the loop reads it
  // at once, before anything else: with no room, what it sent decides
  // who makes room for it.
  void accepted(int id, std::string peer, bool out_of_fds, Ms now);
  bool settling(int id) const { return settling_ == id; }
  // A newcomer that could not be served at all (err: why), never
  // accepted().
  void unserved(const std::string &peer, bool out_of_fds, const std::string &err, Ms now);

  // Bytes to read from id next (0: none now), and where they go.
  std::size_t wants(int id) const;
  std::span<unsigned char> space(int id);
  // What a read of id gave: n bytes into space(), nothing for now, the
  // peer's end, or an error (err: its text).  After each, and after
  // sending, flushed().
  void received(int id, std::size_t n, Ms now);
  void would_block(int id, Ms now);
  void ended(int id, Ms now);
  void failed(int id, const char *what, const std::string &err, Ms now);
  // The peer went while a reply of its was going out (nothing is read
  // meanwhile, so no read can tell).
  void hung_up(int id);

  // What to send to id, from its first byte not yet sent; sent() says
  // how much went, flushed() that the socket took what it would.
  std::span<const unsigned char> output(int id) const;
  void sent(int id, std::size_t n);
  void flushed(int id, Ms now);

  // The listener: accept failed (out of descriptors, or err); whether to
  // accept again; whether watching it again worked.
  void accept_failed(bool out_of_fds, const std::string &err, Ms now);
  bool may_accept(Ms now) const { return admission_.may_accept(now); }
  void listening(bool ok, Ms now);

  void end_round(Ms now);
  // Closes those whose time is up; next_deadline() is when that, or a
  // report, is next due (-1: never).
  void expire(Ms now);
  Ms next_deadline() const { return admission_.next_deadline(); }
  // Closes every connection, with the stop's lines; close_all() quietly.
  void stop();
  void close_all();

  // What the loop takes after each call: connections to close (their
  // descriptors no longer anyone's here), lines to log, in order.
  std::vector<int> &closed() { return closed_; }
  std::vector<LogRecord> &log() { return log_; }

  std::size_t size() const { return sessions_.size(); }
  bool has(int id) const { return sessions_.count(id) > 0; }

 private:
  Session *find(int id) const;
  bool full(bool out_of_fds, Ms now);
  void intake(int id, Session &s);
  void settle();
  void close(int id, const std::string &why);
  void note(std::string text, Rate rate = Rate::limited) { log_.push_back({std::move(text), rate}); }

  const ServerConfig &config_;
  Services services_;
  Admission admission_;
  std::unordered_map<int, std::unique_ptr<Session>> sessions_;
  // The newcomer read before room is made for it: when it came, how many
  // reads it had, and how many connections there were then.
  int settling_ = -1;
  Ms settling_since_ = 0;
  int settling_reads_ = 0;
  std::size_t settling_held_ = 0;
  bool took_ = false;  // a newcomer this round
  std::vector<int> closed_;
  std::vector<LogRecord> log_;
};

}  // namespace appsim
