// The server's event loop: one thread, one epoll set, every connection
// independent.  serve() in server.h is the way in; the loop is declared
// here so that a test or a fuzz target can drive it one turn at a time on
// connections it made itself.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "appsim_limits.h"
#include "server.h"
#include "tmib.h"
#include "wire.h"

namespace appsim {

using Clock = std::chrono::steady_clock;

// A connection's bytes in a Budget (n is 0 while it holds none), and its
// place among the holders.
struct Hold {
    std::size_t n = 0;
    std::multimap<std::size_t, int>::iterator at;
};

// Bytes counted against a limit for frames being read, and who holds
// them, by size, so that the one holding the most can be made to give way.
struct Budget {
    Budget(std::size_t l, const char *w) : limit(l), what(w) {}
    const std::size_t limit;
    const char *const what;  // what the bytes are, for log lines
    std::size_t held = 0;
    std::multimap<std::size_t, int> holders;

    void take(Hold &h, std::size_t n, int fd) {
        h.n = n;
        h.at = holders.emplace(n, fd);
        held += n;
    }
    void give_back(Hold &h) {
        if (h.n == 0) return;
        held -= h.n;
        holders.erase(h.at);
        h.n = 0;
    }
};

struct Connection {
    int fd = -1;
    std::string peer;
    // Bytes of the frame being read: the header, then header + payload.
    std::vector<unsigned char> in;
    wire::Header header;
    bool have_header = false;
    // The payload bytes of the frame being read counted in the intake
    // budget, and in the share of it of connections not yet joined when
    // the frame was taken in before the connection joined.
    Hold intake;
    Hold unjoined_intake;
    std::vector<unsigned char> out;
    std::size_t out_sent = 0;
    // The reply bytes counted in the reply budget (0 while none are), and
    // the connection's place among those that hold some.
    std::size_t out_held = 0;
    std::set<std::tuple<std::size_t, std::uint64_t, int>>::iterator in_out_holders;
    bool want_write = false;
    bool close_after_flush = false;
    bool joined = false;
    std::string user, client;  // printable forms
    Clock::time_point deadline;
    // The connection's place in the loop's join_order_ until it joins, in
    // its idle_order_ from then on.
    std::list<int>::iterator in_order;
    // When it was accepted.
    Clock::time_point accepted;
};

class Loop {
public:
    explicit Loop(const ServerConfig &c);
    ~Loop();
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;

    // Takes in listen_fd (-1 for none) and sets up everything the loop
    // holds, so that once it succeeds the server is ready for clients; 0 or 1.
    int prepare(int listen_fd);
    // Serves until SIGINT or SIGTERM; 0 or 1.
    int run();
    // One round: waits at most max_wait_ms (or until the nearest deadline)
    // for events, with wait_mask as the signal mask while waiting (null:
    // the current one), handles them and closes what has expired.  0, or 1
    // when the wait itself failed.
    int turn(int max_wait_ms, const sigset_t *wait_mask = nullptr);
    // Serves a connected, non-blocking socket as if it had been accepted;
    // the loop owns fd from here on.  False (fd closed) when refused.
    bool adopt(int fd, std::string peer);
    std::size_t connections() const { return conns_.size(); }

private:
    void accept_all();
    void accept_some(bool &accepted, bool &short_of_fds);
    // What accept_all() does when accept() fails for want of descriptors.
    enum class Refusal { refused, gone, nobody_waiting, impossible };
    Refusal refuse_one();
    void trouble_accepting(const std::string &what);
    void pause_accepting(Clock::time_point until);
    bool watch_listener();
    void watch_log();
    void after_round();
    void on_event(int fd, std::uint32_t events);
    void on_readable(Connection &c);
    bool admit(Connection &c);
    bool take_room(Connection &c, std::size_t n);
    bool make_room_in(Budget &b, Connection &c, std::size_t n);
    void give_back(Connection &c);
    void hold_reply(Connection &c);
    void release_reply(Connection &c);
    bool on_frame(Connection &c);
    bool on_join(Connection &c, const unsigned char *p, std::size_t n);
    bool on_call(Connection &c, const unsigned char *p, std::size_t n);
    bool flush(Connection &c);
    void send(Connection &c, std::vector<unsigned char> frame);
    void touch(Connection &c);
    void now_joined(Connection &c);
    int join_seconds() const;
    enum class Room { made, wait, none };
    Room make_room();
    void close_conn(Connection &c, const std::string &why);
    void expire(std::list<int> &order);
    int next_timeout_ms() const;
    std::string who(const Connection &c) const;

    const ServerConfig &config_;
    Services services_;
    int epfd_ = -1;
    int listen_fd_ = -1;
    // Kept for the moment accept() runs out of descriptors: closing it
    // frees one to accept and drop the waiting peer, so the listener does
    // not stay readable forever.
    int spare_fd_ = -1;
    std::unordered_map<int, std::unique_ptr<Connection>> conns_;
    // Connections by deadline, soonest first, in two lists so that each
    // stays sorted: those that have not joined, in the order they were
    // accepted (each deadline is "accepted + join time"), and those that
    // have (each "last frame + idle time": moving a connection to the back
    // on each frame keeps the list sorted).
    std::list<int> join_order_;
    std::list<int> idle_order_;
    // An episode at limits::kMaxConnections, logged when it begins and when
    // it ends, with the connections not yet joined closed meanwhile.
    bool at_most_ = false;
    std::size_t closed_at_most_ = 0;
    // Whether the listener is in the epoll set.  It leaves it while
    // accepting is paused (see limits::kAcceptPauseMs), until resume_at_
    // or until a connection closes (freed_ set by close_conn).
    bool listening_ = false;
    Clock::time_point resume_at_;
    bool freed_ = false;
    // An episode of failing accepts, logged when it begins and when it
    // ends, with the peers refused and the connections not yet joined
    // closed to make room in between, but never once a round.
    bool accept_trouble_ = false;
    std::size_t refused_ = 0;
    std::size_t closed_unjoined_ = 0;
    // The log's descriptor while it is in the epoll set for room to write
    // its queue; log_unwatchable_ when epoll would not take it, so that
    // the loop retries on a timer instead.
    int log_watched_ = -1;
    bool log_unwatchable_ = false;
    // The intake budget, and the share of it of connections that have
    // not joined.
    Budget intake_{limits::kIntakeBudget, "partly read frames"};
    Budget unjoined_intake_{limits::kUnjoinedIntakeBudget, "partly read frames of connections not yet joined"};
    // The reply budget (limits::kReplyBudget): bytes of replies waiting,
    // and who holds them, by size and then by how long they have waited
    // (the second element is the complement of a sequence number, so that
    // of equal sizes the last in the set has waited longest).
    std::size_t out_held_ = 0;
    std::set<std::tuple<std::size_t, std::uint64_t, int>> out_holders_;
    std::uint64_t out_seq_ = 0;
};

}  // namespace appsim
