// The password given as "-": read from standard input (a file, a pipe) or
// typed at a terminal, here a pseudo-terminal whose other end the test
// holds.  The built srvlist against appsim; stdout, stderr and exit status
// compared exactly.
#include "proc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

const char *const PASSWORD = "s3cret-pw";
const char *const PROMPT = "Application password: ";
const std::string LISTING = "1               /a              G               S               L              \n";
const std::string DESCRIPTION = "1 /bin/a G S L\n";

// Whether appsim saw a join attempted, accepted or refused.
bool joined(support::Appsim &app) {
  app.stop();
  return app.log().find("join ") != std::string::npos;
}

struct StdinCase {
  const char *name;
  std::string input;    // the content of the file PWFILE names
  std::string command;  // for sh: "$0" is srvlist, "$@" the identity with "-"
  std::string app_password;
  int status;
  std::string out, err;
  bool joins;
};

const std::string FROM_FILE = "exec \"$0\" \"$@\" <\"$PWFILE\"";
const std::string FROM_PIPE = "cat \"$PWFILE\" | \"$0\" \"$@\"";
// What srvlist leaves of its input goes to stderr after its own lines.
const std::string REST_OF_FILE = "{ \"$0\" \"$@\"; st=$?; cat >&2; exit $st; } <\"$PWFILE\"";
const std::string REST_OF_PIPE = "cat \"$PWFILE\" | { \"$0\" \"$@\"; st=$?; cat >&2; exit $st; }";

TEST(SrvlistPassword, ReadFromTheFirstLineOfStandardInput) {
  const std::string pw31(31, 'p');
  const std::string none = "Error : no password on standard input\n";
  const std::string empty = "Error : the password on standard input is empty\n";
  const std::string too_long = "Error : the password on standard input is longer than 31 bytes\n";
  const StdinCase cases[] = {
      {"a file", "s3cret-pw\n", FROM_FILE, PASSWORD, 0, LISTING, "", true},
      {"a pipe", "s3cret-pw\n", FROM_PIPE, PASSWORD, 0, LISTING, "", true},
      {"a file with CRLF", "s3cret-pw\r\n", FROM_FILE, PASSWORD, 0, LISTING, "", true},
      {"a pipe with CRLF", "s3cret-pw\r\n", FROM_PIPE, PASSWORD, 0, LISTING, "", true},
      {"no line end", "s3cret-pw", FROM_FILE, PASSWORD, 0, LISTING, "", true},
      {"no line end, a pipe", "s3cret-pw", FROM_PIPE, PASSWORD, 0, LISTING, "", true},
      {"31 bytes", pw31 + "\n", FROM_FILE, pw31, 0, LISTING, "", true},
      {"31 bytes and CRLF", pw31 + "\r\n", FROM_PIPE, pw31, 0, LISTING, "", true},
      {"31 bytes without a line end", pw31, FROM_FILE, pw31, 0, LISTING, "", true},
      {"a password that is itself -", "-\n", FROM_FILE, "-", 0, LISTING, "", true},
      {"blanks are part of the password", " s3cret-pw \n", FROM_FILE, " s3cret-pw ", 0, LISTING, "", true},
      {"a wrong password", "not-the-password\n", FROM_PIPE, PASSWORD, 2, "",
       "Tpinit failed : TPEPERM - permission denied: join refused: bad password\n", true},
      // One '\r' at the end of the line is dropped, a '\n' after it or not.
      {"a '\\r' without '\\n'", "s3cret-pw\r", FROM_FILE, PASSWORD, 0, LISTING, "", true},
      {"a '\\r' without '\\n', a pipe", "s3cret-pw\r", FROM_PIPE, PASSWORD, 0, LISTING, "", true},
      {"only one '\\r' is dropped", "s3cret-pw\r\r\n", FROM_FILE, "s3cret-pw\r", 0, LISTING, "", true},
      {"a '\\r' inside is kept", "s3cret\r-pw\n", FROM_FILE, "s3cret\r-pw", 0, LISTING, "", true},
      {"end of input", "", FROM_FILE, PASSWORD, 2, "", none, false},
      {"end of input, a pipe", "", FROM_PIPE, PASSWORD, 2, "", none, false},
      {"/dev/null", "", "exec \"$0\" \"$@\" </dev/null", PASSWORD, 2, "", none, false},
      {"an empty line", "\ns3cret-pw\n", FROM_FILE, PASSWORD, 2, "", empty, false},
      {"an empty line with CRLF", "\r\n", FROM_PIPE, PASSWORD, 2, "", empty, false},
      {"a lone '\\r'", "\r", FROM_FILE, PASSWORD, 2, "", empty, false},
      {"32 bytes", std::string(32, 'p') + "\n", FROM_FILE, pw31, 2, "", too_long, false},
      {"32 bytes and CRLF", std::string(32, 'p') + "\r\n", FROM_FILE, pw31, 2, "", too_long, false},
      {"32 bytes without a line end", std::string(32, 'p'), FROM_PIPE, pw31, 2, "", too_long, false},
      {"31 bytes and a '\\r' without '\\n'", pw31 + "\r", FROM_FILE, pw31, 0, LISTING, "", true},
      {"32 bytes and a '\\r' without '\\n'", std::string(32, 'p') + "\r", FROM_FILE, pw31, 2, "", too_long, false},
      {"4000 bytes", std::string(4000, 'p') + "\n", FROM_PIPE, pw31, 2, "", too_long, false},
      {"a zero byte", std::string("s3cret\0pw\n", 10), FROM_FILE, "s3cret", 2, "",
       "Error : the password on standard input holds a zero byte\n", false},
      {"a directory", "", "exec \"$0\" \"$@\" </", PASSWORD, 2, "",
       "Error reading the password on standard input : Is a directory\n", false},
      {"a closed standard input", "", "exec \"$0\" \"$@\" <&-", PASSWORD, 2, "",
       "Error reading the password on standard input : Bad file descriptor\n", false},
      // Nothing past the line end is taken, whatever the outcome.
      {"the rest of a file", "s3cret-pw\nline 2\nline 3\n", REST_OF_FILE, PASSWORD, 0, LISTING, "line 2\nline 3\n",
       true},
      {"the rest of a pipe", "s3cret-pw\nline 2\nline 3\n", REST_OF_PIPE, PASSWORD, 0, LISTING, "line 2\nline 3\n",
       true},
      {"the rest of a pipe after CRLF", "s3cret-pw\r\nline 2\r\n", REST_OF_PIPE, PASSWORD, 0, LISTING, "line 2\r\n",
       true},
      {"the rest after an empty line", "\nline 2\n", REST_OF_PIPE, PASSWORD, 2, "", empty + "line 2\n", false},
      {"the rest after a wrong password", "wrong\nline 2\n", REST_OF_FILE, PASSWORD, 2, "",
       "Tpinit failed : TPEPERM - permission denied: join refused: bad password\nline 2\n", true},
      // Of a line too long, no more is taken than shows it too long.
      {"the rest after 33 bytes", std::string(33, 'p') + "tail\nline 2\n", REST_OF_FILE, pw31, 2, "",
       too_long + "tail\nline 2\n", false},
  };
  for (const auto &c : cases) {
    support::TempFile input(c.input);
    support::TempFile desc(DESCRIPTION);
    support::Appsim app(desc.path(), {}, c.app_password);
    auto r = support::run({"/bin/sh", "-c", c.command, support::bin("srvlist"), "admin", "srvlist", "-", "ops"},
                          {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5", "PWFILE=" + input.path()});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(joined(app), c.joins) << c.name << "\n" << app.log();
  }
}

// The password file appsim starts with serves srvlist's standard input as
// it is: both take its first line the same way.  A file that appsim
// refuses, srvlist refuses too, before any join.
TEST(SrvlistPassword, APasswordFileServesAppsimAndSrvlistAlike) {
  const std::string pw31(31, 'p');
  const struct {
    const char *name;
    std::string content;
    std::string appsim_err;   // "" when appsim starts; FILE stands for the file's path
    std::string srvlist_err;  // when appsim does not
  } cases[] = {
      {"a line end", "s3cret-pw\n", "", ""},
      {"CRLF", "s3cret-pw\r\n", "", ""},
      {"a '\\r' without '\\n'", "s3cret-pw\r", "", ""},
      {"no line end", "s3cret-pw", "", ""},
      {"two '\\r', one of them dropped", "s3cret-pw\r\r\n", "", ""},
      {"a '\\r' inside", "s3c\rret\n", "", ""},
      {"blanks", " s3cret-pw \n", "", ""},
      {"more lines", "s3cret-pw\nline 2\n", "", ""},
      {"31 bytes and a '\\r'", pw31 + "\r", "", ""},
      {"31 bytes and CRLF", pw31 + "\r\n", "", ""},
      {"empty", "", "appsim: password file FILE has an empty first line\n", "Error : no password on standard input\n"},
      {"an empty line", "\nline 2\n", "appsim: password file FILE has an empty first line\n",
       "Error : the password on standard input is empty\n"},
      {"an empty line with CRLF", "\r\n", "appsim: password file FILE has an empty first line\n",
       "Error : the password on standard input is empty\n"},
      {"a lone '\\r'", "\r", "appsim: password file FILE has an empty first line\n",
       "Error : the password on standard input is empty\n"},
      {"32 bytes and a '\\r'", std::string(32, 'p') + "\r",
       "appsim: password of 32 bytes is longer than a join can carry (31)\n",
       "Error : the password on standard input is longer than 31 bytes\n"},
      {"a zero byte", std::string("s3c\0ret\n", 8), "appsim: password contains a NUL byte\n",
       "Error : the password on standard input holds a zero byte\n"},
  };
  for (const auto &c : cases) {
    support::TempFile pwfile(c.content);
    support::TempFile desc(DESCRIPTION);
    const std::vector<std::string> srvlist_cmd = {"/bin/sh", "-c",      FROM_FILE, support::bin("srvlist"),
                                                  "admin",   "srvlist", "-",       "ops"};
    if (c.appsim_err.empty()) {
      support::Appsim app(desc.path(), {"--password-file", pwfile.path()}, "");
      auto r = support::run(srvlist_cmd, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5", "PWFILE=" + pwfile.path()});
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.out, LISTING) << c.name;
      EXPECT_EQ(r.err, "") << c.name;
      EXPECT_TRUE(joined(app)) << c.name;
      continue;
    }
    auto a = support::run({support::bin("appsim"), "--password-file", pwfile.path(), desc.path()}, {"APPSIM_PASSWORD"},
                          std::chrono::seconds(10));
    std::string appsim_err = c.appsim_err;
    if (auto at = appsim_err.find("FILE"); at != std::string::npos) appsim_err.replace(at, 4, pwfile.path());
    EXPECT_EQ(a.status, 2) << c.name;
    EXPECT_EQ(a.out, "") << c.name;
    EXPECT_EQ(a.err, appsim_err) << c.name;
    support::Appsim app(desc.path(), {}, PASSWORD);
    auto r = support::run(srvlist_cmd, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5", "PWFILE=" + pwfile.path()});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.srvlist_err) << c.name;
    EXPECT_FALSE(joined(app)) << c.name;
  }
}

// A "-" among other than four arguments is no password: the input is not
// read, and a password given as an argument is taken as it is.
TEST(SrvlistPassword, StandardInputIsReadOnlyForADashAsTheThirdOfFourArguments) {
  const std::string usage =
      "Error : too few or too many arguments \n"
      "usage: srvlist USRNAME CLTNAME PASSWD DATA\n"
      "(WSNADDR=//HOST:PORT names the application; srvlist -h tells more)\n";
  const struct {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {"five arguments", {"admin", "srvlist", "-", "ops", "more"}, 2, "", usage + "s3cret-pw\nline 2\n"},
      {"three arguments", {"admin", "srvlist", "-"}, 2, "", usage + "s3cret-pw\nline 2\n"},
      {"- as the data", {"admin", "srvlist", PASSWORD, "-"}, 0, LISTING, "s3cret-pw\nline 2\n"},
      {"- as the user name", {"-", "srvlist", PASSWORD, "ops"}, 0, LISTING, "s3cret-pw\nline 2\n"},
      {"-- as the password",
       {"admin", "srvlist", "--", "ops"},
       2,
       "",
       "Tpinit failed : TPEPERM - permission denied: join refused: bad password\ns3cret-pw\nline 2\n"},
  };
  support::TempFile input("s3cret-pw\nline 2\n");
  support::TempFile desc(DESCRIPTION);
  support::Appsim app(desc.path(), {}, PASSWORD);
  for (const auto &c : cases) {
    std::vector<std::string> argv = {"/bin/sh", "-c", REST_OF_FILE, support::bin("srvlist")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = support::run(argv, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5", "PWFILE=" + input.path()});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

// srvlist with a pseudo-terminal as its controlling terminal and its
// standard input; its stdout and stderr are pipes, so that what it writes
// to the terminal is told apart from the listing and the messages.
//
// Without job control srvlist leads the terminal's session itself; its
// process group is then orphaned and the kernel does not stop it.  With
// job control, a small shell leads the session and runs srvlist as its
// foreground job, in a group of its own, which a stop signal stops; the
// shell reports each stop on a pipe, after the job's process id.  Or the
// pty is only srvlist's standard input, in a session without a
// controlling terminal.
enum class Session { LEADER, JOB_CONTROL, NO_CONTROLLING_TERMINAL };

class Terminal {
 public:
  // srvlist starts with the signals of ignored ignored, as nohup or a
  // shell's background job leaves them.  program is the built srvlist,
  // or srvlist with a seam.
  Terminal(const std::vector<std::string> &args, const std::vector<std::string> &env, Session session = Session::LEADER,
           const std::vector<int> &ignored = {}, const std::string &program = "srvlist") {
    const bool job_control = session == Session::JOB_CONTROL;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("posix_openpt");
    const std::string name = ptsname(master_);
    // Held by the test to read the terminal's settings, and what is left
    // unread in its input.
    slave_ = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave_ < 0 || tcgetattr(slave_, &before_) != 0) throw std::runtime_error("open " + name);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    int report[2] = {-1, -1};
    if (job_control && pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");

    std::vector<std::string> argv_s = {support::bin(program)};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char **e = environ; *e; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char *> argv_c, env_c;
    for (auto &s : argv_s) argv_c.push_back(s.data());
    argv_c.push_back(nullptr);
    for (auto &s : env_s) env_c.push_back(s.data());
    env_c.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      // A session of its own, whose controlling terminal is the pty.
      setsid();
      const int tty = open(name.c_str(), session == Session::NO_CONTROLLING_TERMINAL ? O_RDWR | O_NOCTTY : O_RDWR);
      if (tty < 0) _exit(126);
      const rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (job_control) {
        const pid_t job = fork();
        if (job < 0) _exit(125);
        if (job > 0) {
          setpgid(job, job);
          close(out[1]);
          close(err[1]);
          if (write(report[1], &job, sizeof job) != sizeof job) _exit(125);
          for (;;) {
            int ws;
            const pid_t r = waitpid(job, &ws, WUNTRACED);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) _exit(125);
            if (WIFSTOPPED(ws)) {
              if (write(report[1], "T", 1) != 1) _exit(125);
              continue;
            }
            _exit(WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
          }
        }
        // The job's group takes the terminal, as a shell gives it to its
        // foreground job; from the background, with SIGTTOU held off.
        setpgid(0, 0);
        sigset_t ttou, mask;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &mask);
        if (tcsetpgrp(tty, getpid()) != 0) _exit(124);
        sigprocmask(SIG_SETMASK, &mask, nullptr);
      }
      for (int sig : ignored) signal(sig, SIG_IGN);
      dup2(tty, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      close_range(3, ~0U, 0);
      execve(argv_c[0], argv_c.data(), env_c.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (job_control) {
      close(report[1]);
      report_ = report[0];
      if (!wait_report(&job_, sizeof job_)) throw std::runtime_error("the shell did not start the job");
    }
  }
  Terminal(const Terminal &) = delete;
  Terminal &operator=(const Terminal &) = delete;
  ~Terminal() {
    if (job_ > 0) kill(-job_, SIGKILL);
    if (report_ >= 0) close(report_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, out_, err_})
      if (fd >= 0) close(fd);
  }

  // What srvlist wrote to the terminal, read until it holds `want` or 10 s
  // have passed.
  const std::string &screen_until(const std::string &want) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (screen_.find(want) == std::string::npos && Clock::now() < deadline) read_master(100);
    return screen_;
  }
  void type(const std::string &s) { ASSERT_EQ(write(master_, s.data(), s.size()), (ssize_t)s.size()); }
  pid_t pid() const { return pid_; }
  pid_t job() const { return job_; }
  // Whether the shell saw the job stop, within 10 s.
  bool stopped() {
    char c = 0;
    return wait_report(&c, 1) && c == 'T';
  }

  // Whether the terminal's output stops at Ctrl-S and starts again at
  // Ctrl-Q.
  bool flow_control() const { return (before_.c_iflag & IXON) != 0; }
  // Whether srvlist waits in the system call numbered call (a write to
  // the terminal, or the ppoll on it in which it waits for a line),
  // within 10 s: the kernel shows the system call a process waits in.
  bool waits_in(long call) const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    const std::string want = std::to_string(call) + " ";
    while (Clock::now() < deadline) {
      std::ifstream f("/proc/" + std::to_string(pid_) + "/syscall");
      std::string line;
      std::getline(f, line);
      if (line.starts_with(want)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Hands what was typed to the terminal's line discipline before it
  // returns: a pseudo-terminal passes the bytes written to its master on
  // later, from a kernel worker, and a poll of the terminal finishes
  // that work before it answers.  The answer itself does not matter: no
  // line is complete.
  void typed_taken() const {
    pollfd p{slave_, POLLIN, 0};
    (void)poll(&p, 1, 0);
  }

  // Whether the terminal echoes what is typed.
  bool echoes() const {
    termios t;
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }
  // Whether the terminal's local modes are those it had before srvlist.
  bool as_before() const {
    termios t;
    return tcgetattr(slave_, &t) == 0 && t.c_lflag == before_.c_lflag && t.c_iflag == before_.c_iflag &&
           t.c_oflag == before_.c_oflag;
  }
  // Typed input still waiting in the terminal, which a shell would take;
  // a line not ended yet too (the terminal is made non-canonical for it).
  std::string unread() const {
    termios t;
    if (tcgetattr(slave_, &t) != 0) return "(tcgetattr failed)";
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(slave_, TCSANOW, &t) != 0) return "(tcsetattr failed)";
    std::string s;
    char buf[256];
    ssize_t r;
    while ((r = read(slave_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(r));
    return s;
  }

  // Waits (at most 10 s) for srvlist to end; its status as support::run
  // gives it, then all it wrote.
  support::Result wait() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int ws = 0;
    pid_t r = 0;
    while ((r = waitpid(pid_, &ws, WNOHANG)) == 0 && Clock::now() < deadline) read_master(20);
    if (r != pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &ws, 0);
    }
    const bool ended = r == pid_;
    pid_ = -1;
    read_master(50);
    support::Result res{WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws), drain(out_), drain(err_)};
    if (!ended) res.status = -1;
    return res;
  }
  const std::string &screen() const { return screen_; }

 private:
  void read_master(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return;
    char buf[512];
    const ssize_t r = read(master_, buf, sizeof buf);
    if (r > 0) screen_.append(buf, static_cast<size_t>(r));
  }
  bool wait_report(void *to, size_t n) {
    size_t got = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (got < n && Clock::now() < deadline) {
      pollfd p{report_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = read(report_, static_cast<char *>(to) + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }
  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(r));
    return s;
  }

  int master_ = -1, slave_ = -1, out_ = -1, err_ = -1;
  pid_t pid_ = -1;
  int report_ = -1;
  pid_t job_ = -1;  // srvlist under job control
  termios before_{};
  std::string screen_;
};

struct TtyCase {
  const char *name;
  std::vector<std::string> typed;  // each after a prompt
  int signal;                      // sent once the last is typed (0: none)
  int status;
  std::string out, err;
  std::string screen;  // all that srvlist wrote to the terminal
  bool joins;
};

TEST(SrvlistPassword, TypedAtTheTerminalWithEchoOff) {
  const std::string prompt = PROMPT;
  const std::string once = prompt + "\r\n";  // the line end typed is not echoed either
  const TtyCase cases[] = {
      {"typed", {"s3cret-pw\n"}, 0, 0, LISTING, "", once, true},
      {"31 bytes",
       {std::string(31, 'p') + "\n"},
       0,
       2,
       "",
       "Tpinit failed : TPEPERM - permission denied: join refused: bad password\n",
       once,
       true},
      {"a wrong password",
       {"not-the-password\n"},
       0,
       2,
       "",
       "Tpinit failed : TPEPERM - permission denied: join refused: bad password\n",
       once,
       true},
      {"32 bytes",
       {std::string(32, 'p') + "\n"},
       0,
       2,
       "",
       "Error : the password typed at the terminal is longer than 31 bytes\n",
       once,
       false},
      // Nothing typed and not read is left for the shell to take.
      {"40 bytes and more typed ahead",
       {std::string(40, 'p') + "\nrm -rf ~\n"},
       0,
       2,
       "",
       "Error : the password typed at the terminal is longer than 31 bytes\n",
       once,
       false},
      {"an empty line", {"\n"}, 0, 2, "", "Error : the password typed at the terminal is empty\n", once, false},
      {"end of input (Ctrl-D)", {"\x04"}, 0, 2, "", "Error : no password typed at the terminal\n", once, false},
      // The terminal's own signals and others' while the prompt waits:
      // the settings are restored, then the signal has its way.
      {"Ctrl-C", {"s3c\x03"}, 0, 128 + SIGINT, "", "", once, false},
      {"Ctrl-\\", {"s3c\x1c"}, 0, 128 + SIGQUIT, "", "", once, false},
      {"SIGTERM", {"s3c"}, SIGTERM, 128 + SIGTERM, "", "", once, false},
      {"SIGHUP", {"s3c"}, SIGHUP, 128 + SIGHUP, "", "", once, false},
      {"SIGALRM", {""}, SIGALRM, 128 + SIGALRM, "", "", once, false},
      // Here no shell stops the process (its group has none to resume it):
      // Ctrl-Z drops what was typed and the prompt is made again.
      {"Ctrl-Z, then the password", {"wrong\x1a", "s3cret-pw\n"}, 0, 0, LISTING, "", once + once, true},
  };
  for (const auto &c : cases) {
    support::TempFile desc(DESCRIPTION);
    support::Appsim app(desc.path(), {}, PASSWORD);
    Terminal tty({"admin", "srvlist", "-", "ops"}, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"});
    ASSERT_TRUE(tty.echoes()) << c.name << ": a fresh terminal echoes";
    std::string seen;
    for (size_t i = 0; i < c.typed.size(); i++) {
      std::string want;
      for (size_t k = 0; k < i; k++) want += once;
      want += prompt;
      ASSERT_EQ(tty.screen_until(want), want) << c.name;
      EXPECT_FALSE(tty.echoes()) << c.name << ": echo is off while the prompt waits";
      tty.type(c.typed[i]);
    }
    if (c.signal != 0) {
      // srvlist waits for the line, and what was typed has reached the
      // terminal, unechoed, before the signal comes.
      ASSERT_TRUE(tty.waits_in(SYS_ppoll)) << c.name;
      tty.typed_taken();
      kill(tty.pid(), c.signal);
    }
    auto r = tty.wait();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(tty.screen(), c.screen) << c.name;
    EXPECT_TRUE(tty.echoes()) << c.name << ": echo is on again";
    EXPECT_TRUE(tty.as_before()) << c.name << ": the terminal's settings are restored";
    EXPECT_EQ(tty.unread(), "") << c.name << ": left in the terminal for the shell";
    EXPECT_EQ(joined(app), c.joins) << c.name << "\n" << app.log();
  }
}

// A signal that comes once the line end has been read, while the terminal
// is being restored, still takes its action: the password read is not
// used.  Ctrl-S has stopped the terminal's output before the line, so
// that srvlist waits in the restoring, in the write of the line end it
// makes up for, when the signal comes.
TEST(SrvlistPassword, ASignalWhileTheTerminalIsRestoredTakesItsAction) {
  support::TempFile desc(DESCRIPTION);
  support::Appsim app(desc.path(), {}, PASSWORD);
  Terminal tty({"admin", "srvlist", "-", "ops"}, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"});
  ASSERT_TRUE(tty.flow_control());
  ASSERT_EQ(tty.screen_until(PROMPT), PROMPT);
  tty.type("\x13s3cret-pw\n");
  ASSERT_TRUE(tty.waits_in(SYS_write));
  kill(tty.pid(), SIGTERM);
  tty.type("\x11");
  auto r = tty.wait();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(tty.screen().starts_with(PROMPT));
  EXPECT_TRUE(tty.echoes());
  EXPECT_TRUE(tty.as_before());
  EXPECT_FALSE(joined(app)) << app.log();
}

// A signal that comes later still, once the terminal is restored, between
// the caller's actions being put back and the last look for a signal
// caught, takes its action too: seen after the actions are back, it is
// not lost in the gap.  No signal sent from outside can be aimed at that
// moment; srvlist_signal_seam, srvlist linked with a sigaction that
// raises SIGTERM as it puts back the first action (restore_seam.cpp),
// places one there.
TEST(SrvlistPassword, ASignalAsTheCallersActionsAreRestoredTakesItsAction) {
  support::TempFile desc(DESCRIPTION);
  support::Appsim app(desc.path(), {}, PASSWORD);
  Terminal tty({"admin", "srvlist", "-", "ops"}, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"}, Session::LEADER, {},
               "srvlist_signal_seam");
  ASSERT_EQ(tty.screen_until(PROMPT), PROMPT);
  tty.type("s3cret-pw\n");
  auto r = tty.wait();
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tty.screen(), std::string(PROMPT) + "\r\n");
  EXPECT_TRUE(tty.echoes());
  EXPECT_TRUE(tty.as_before());
  EXPECT_FALSE(joined(app)) << app.log();
}

// A signal the caller ignores, as nohup ignores SIGHUP and a shell the
// interrupt and quit of a background job, stays ignored at the prompt:
// what was typed before it is kept, and the password joins.
TEST(SrvlistPassword, ASignalTheCallerIgnoresStaysIgnoredAtThePrompt) {
  const std::string once = std::string(PROMPT) + "\r\n";
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP}) {
    support::TempFile desc(DESCRIPTION);
    support::Appsim app(desc.path(), {}, PASSWORD);
    Terminal tty({"admin", "srvlist", "-", "ops"}, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"}, Session::LEADER, {sig});
    ASSERT_EQ(tty.screen_until(PROMPT), PROMPT) << strsignal(sig);
    tty.type("s3c");
    kill(tty.pid(), sig);
    tty.type("ret-pw\n");
    auto r = tty.wait();
    EXPECT_EQ(r.status, 0) << strsignal(sig);
    EXPECT_EQ(r.out, LISTING) << strsignal(sig);
    EXPECT_EQ(r.err, "") << strsignal(sig);
    EXPECT_EQ(tty.screen(), once) << strsignal(sig);
    EXPECT_TRUE(tty.as_before()) << strsignal(sig);
    EXPECT_TRUE(joined(app)) << strsignal(sig);
  }
}

// Ctrl-Z at the prompt, as a shell's foreground job: the terminal is
// restored before the job stops, and once continued it prompts again.
TEST(SrvlistPassword, StoppedAtThePromptRestoresTheTerminalAndPromptsAgain) {
  const std::string once = std::string(PROMPT) + "\r\n";
  support::TempFile desc(DESCRIPTION);
  support::Appsim app(desc.path(), {}, PASSWORD);
  Terminal tty({"admin", "srvlist", "-", "ops"}, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"}, Session::JOB_CONTROL);
  ASSERT_EQ(tty.screen_until(PROMPT), PROMPT);
  EXPECT_FALSE(tty.echoes());
  tty.type("wrong\x1a");
  ASSERT_TRUE(tty.stopped()) << tty.screen();
  EXPECT_TRUE(tty.echoes()) << "echo is on while the job is stopped";
  EXPECT_TRUE(tty.as_before());
  EXPECT_EQ(tty.screen_until(once), once);

  kill(-tty.job(), SIGCONT);
  ASSERT_EQ(tty.screen_until(once + PROMPT), once + PROMPT);
  EXPECT_FALSE(tty.echoes()) << "echo is off again at the new prompt";
  tty.type("s3cret-pw\n");
  auto r = tty.wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, LISTING);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(tty.screen(), once + once);
  EXPECT_TRUE(tty.echoes());
  EXPECT_TRUE(tty.as_before());
  EXPECT_TRUE(joined(app));
}

// A terminal as standard input is no terminal to prompt on unless it is
// the process's own: said in one line, before any join.
TEST(SrvlistPassword, AStandardInputTerminalThatIsNotTheControllingOneIsRefused) {
  support::TempFile desc(DESCRIPTION);
  support::Appsim app(desc.path(), {}, PASSWORD);
  Terminal tty({"admin", "srvlist", "-", "ops"}, {"WSNADDR=" + app.addr(), "WSBLOCKTIME=5"},
               Session::NO_CONTROLLING_TERMINAL);
  auto r = tty.wait();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error opening the terminal /dev/tty : No such device or address\n");
  EXPECT_EQ(tty.screen(), "");
  EXPECT_TRUE(tty.as_before());
  EXPECT_FALSE(joined(app));
}

}  // namespace
