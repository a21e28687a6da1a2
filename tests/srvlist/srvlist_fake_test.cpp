// srvlist's own routines run against a recording fake of the platform: what
// a run cannot show from outside (the join record's bytes, the request, the
// blanked password, what is released on each failure path).
#include "fake_platform.h"
#include "srvlist.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

int srvlist_main(int argc, char **argv);

namespace {

struct Outcome {
  int rc;
  std::string out, err;
  std::vector<std::string> argv_after;  // the argument list as ps would see it
};

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    count = 0;
    std::memset(srv, 0, sizeof srv);
    sendbuf = nullptr;
    tpinfo = nullptr;
  }
  void TearDown() override { fake::reset(); }

  // Runs the tool's main with these arguments, in this process; its output
  // is captured unless the process is about to die with it.
  static Outcome run(const std::vector<std::string> &args, bool capture = true) {
    std::vector<std::vector<char>> store;
    store.push_back({'s', 'r', 'v', 'l', 'i', 's', 't', '\0'});
    for (const auto &a : args) store.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    std::vector<char *> argv;
    for (auto &s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (!capture) {
      srvlist_main(static_cast<int>(store.size()), argv.data());
      return {};
    }
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int rc = srvlist_main(static_cast<int>(store.size()), argv.data());
    Outcome r{rc, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr(), {}};
    for (auto &s : store) r.argv_after.emplace_back(s.data(), s.size() - 1);
    return r;
  }

  // The data area of the join record, written as text: a byte the tool set
  // to zero shows as '0', a byte it left as the allocation returned it as '.'.
  static std::string data_area() {
    std::string s;
    for (size_t i = 136; i < fake::join_record.size(); i++) {
      unsigned char c = fake::join_record[i];
      s += c == 0 ? '0' : c == fake::FILL ? '.' : static_cast<char>(c);
    }
    return s;
  }
  static std::string text_at(size_t off) {
    return std::string(reinterpret_cast<const char *>(fake::join_record.data()) + off);
  }
};

void add_long(FBFR32 *b, FLDID32 id, long v) { Fadd32(b, id, reinterpret_cast<char *>(&v), 0); }

// A text may hold zero bytes before its last (the encoding accepts them);
// Fadd32 stops at the first, so the value goes in with stand-ins that are
// then turned into zeros where it lies in the buffer.
constexpr char ZERO = '\x01';
void add_text(FBFR32 *b, FLDID32 id, const std::string &v) {
  if (v.find('\0') == std::string::npos) {
    Fadd32(b, id, v.c_str(), 0);
    return;
  }
  std::string stand_in = v;
  for (auto &c : stand_in)
    if (c == '\0') c = ZERO;
  Fadd32(b, id, stand_in.c_str(), 0);
  char *at = Ffind32(b, id, Foccur32(b, id) - 1, nullptr);
  for (size_t i = 0; i < v.size(); i++)
    if (v[i] == '\0') at[i] = '\0';
}

void add_server(FBFR32 *b, long id, const std::string &name, const std::string &grp, const std::string &state,
                const std::string &lmid) {
  add_long(b, TA_SRVID, id);
  add_text(b, TA_SERVERNAME, name);
  add_text(b, TA_SRVGRP, grp);
  add_text(b, TA_STATE, state);
  add_text(b, TA_LMID, lmid);
}

// Servers 1..n as plain rows, before the one under test.
void add_plain(FBFR32 *b, int n) {
  for (int i = 1; i <= n; i++) add_server(b, i, "/bin/s", "G", "S", "L");
}

struct DataCase {
  const char *arg4;
  const char *area;  // the 18 bytes handed over
};

TEST_F(Tool, DataAreaHoldsArgument4CutAtByte9) {
  const DataCase cases[] = {
      {"", "0........0........"},
      {"abcde", "abcde0...0........"},
      {"abcdefgh", "abcdefgh00........"},
      {"abcdefghijkl", "abcdefghi0kl0....."},
      {"abcdefghijklmnopq", "abcdefghi0klmnopq0"},
  };
  for (const auto &c : cases) {
    SetUp();
    Outcome r = run({"admin", "srvlist", "pw", c.arg4});
    EXPECT_EQ(r.rc, 0) << c.arg4;
    EXPECT_EQ(data_area(), c.area) << "argument 4: \"" << c.arg4 << "\"";
    EXPECT_EQ(std::strlen(reinterpret_cast<const char *>(&fake::join_record[136])),
              std::min<size_t>(std::strlen(c.arg4), 9));
  }
}

TEST_F(Tool, JoinRecordCarriesTheIdentityAndAsksForDipIn) {
  std::string longest(31, 'u');
  Outcome r = run({longest, "client-31-characters-long-xxxxx", "pw", "d"});
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_FALSE(fake::calls.empty());
  EXPECT_EQ(fake::calls[0], "tpalloc TPINIT 154");
  ASSERT_EQ(fake::join_record.size(), 154u);
  EXPECT_EQ(text_at(0), longest);
  EXPECT_EQ(text_at(32), "client-31-characters-long-xxxxx");
  EXPECT_EQ(text_at(64), "pw");
  for (size_t i = 96; i < 128; i++) EXPECT_EQ(fake::join_record[i], fake::FILL) << "grpname byte " << i;
  int32_t flags, datalen;
  std::memcpy(&flags, &fake::join_record[128], 4);
  std::memcpy(&datalen, &fake::join_record[132], 4);
  EXPECT_EQ(flags, TPU_DIP);
  EXPECT_EQ(datalen, 18);
}

// The join record is held to the end of the process: its password must
// not stay in it once the join has used it.
bool password_wiped() {
  return tpinfo != nullptr &&
         std::string(tpinfo->passwd, sizeof tpinfo->passwd) == std::string(sizeof tpinfo->passwd, '\0');
}

TEST_F(Tool, PasswordIsBlankedInTheArgumentListOnceCopiedAndInTheRecordOnceJoined) {
  Outcome r = run({"admin", "srvlist", "s3cret", "data"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(text_at(64), "s3cret") << "tpinit saw the password";
  EXPECT_EQ(r.argv_after[3], std::string(6, '\0'));
  EXPECT_EQ(r.argv_after[1], "admin");
  EXPECT_EQ(r.argv_after[4], "data");
  EXPECT_TRUE(password_wiped());
  EXPECT_STREQ(tpinfo->usrname, "admin") << "only the password is wiped";
}

// Standard input is a pipe holding text while the object lives.
class StdinFrom {
 public:
  explicit StdinFrom(const std::string &text) : saved_(dup(0)) {
    int p[2];
    if (saved_ < 0 || pipe(p) != 0 || write(p[1], text.data(), text.size()) != (ssize_t)text.size())
      throw std::runtime_error("StdinFrom");
    close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
  }
  StdinFrom(const StdinFrom &) = delete;
  StdinFrom &operator=(const StdinFrom &) = delete;
  ~StdinFrom() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

bool read_copy_wiped() { return std::string(pwbuf, sizeof pwbuf) == std::string(sizeof pwbuf, '\0'); }

TEST_F(Tool, PasswordReadFromStandardInputIsWipedOnceCopied) {
  StdinFrom in("s3cret-pw\r\nrest\n");
  Outcome r = run({"admin", "srvlist", "-", "data"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(text_at(64), "s3cret-pw") << "tpinit saw the password read";
  EXPECT_TRUE(read_copy_wiped());
  EXPECT_TRUE(password_wiped());
  EXPECT_EQ(r.argv_after[3], "-");

  // A way out between the read and the join wipes it too.
  SetUp();
  fake::fail_tpinit_alloc = TPESYSTEM;
  EXPECT_EXIT(
      {
        StdinFrom again("s3cret-pw\n");
        std::atexit([] {
          if (!read_copy_wiped()) std::fprintf(stderr, "fake: password left where it was read\n");
        });
        Tool::run({"admin", "srvlist", "-", "data"}, false);
      },
      ::testing::ExitedWithCode(2), ::testing::Eq("Error allocating join record fake error 12\n"));

  // So does the refusal of a line too long, of which 32 bytes were read.
  SetUp();
  EXPECT_EXIT(
      {
        StdinFrom again(std::string(40, 'p') + "\n");
        std::atexit([] {
          if (!read_copy_wiped()) std::fprintf(stderr, "fake: password left where it was read\n");
        });
        Tool::run({"admin", "srvlist", "-", "data"}, false);
      },
      ::testing::ExitedWithCode(2), ::testing::Eq("Error : the password on standard input is longer than 31 bytes\n"));
}

TEST_F(Tool, SendsOneGetOfTServerAndReleasesEverything) {
  Outcome r = run({"admin", "srvlist", "pw", "data"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> want = {
      "tpalloc TPINIT 154",          "tpinit", "tpalloc FML32 " + std::to_string(Fneeded(3, 2048)),
      "tpcall .TMIB ilen=0 flags=0", "tpfree", "tpterm",
  };
  EXPECT_EQ(fake::calls, want);
  EXPECT_EQ(fake::req_operation, "GET");
  EXPECT_EQ(fake::req_class, "T_SERVER");

  // Nothing but the two fields: the request is as large as a buffer holding only them.
  std::vector<long> mem(4096 / sizeof(long));
  auto *ref = reinterpret_cast<FBFR32 *>(mem.data());
  Finit32(ref, 4096);
  add_text(ref, TA_OPERATION, "GET");
  add_text(ref, TA_CLASS, "T_SERVER");
  EXPECT_EQ(fake::req_used, Fused32(ref));
}

TEST_F(Tool, LongsOfTheReplyAreStoredWithoutTouchingTheirNeighbours) {
  // The last server's name is one character: a long written whole over its
  // 32-bit srvid would show in the name's bytes behind that text.
  fake::service = [](FBFR32 *b) {
    add_long(b, TA_OCCURS, 3);
    add_server(b, -1, "/a", "G", "S", "L");
    add_server(b, INT32_MAX, "/c", "G", "S", "L");
    add_server(b, INT32_MIN, "x", "G", "S", "L");
    return 0;
  };
  Outcome r = run({"admin", "srvlist", "pw", "data"});
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(count, 3);
  EXPECT_EQ(srv[0].srvid, -1);
  EXPECT_STREQ(srv[0].servername, "/a");
  EXPECT_EQ(srv[1].srvid, INT32_MAX);
  EXPECT_EQ(srv[2].srvid, INT32_MIN);
  EXPECT_EQ(std::string(srv[2].servername, 8), std::string("x") + std::string(7, '\0'));
}

// What lands in a row, byte for byte: the table starts zeroed, so every
// byte behind a field's text must still be zero.
std::string field(const std::string &text, size_t size) { return text + std::string(size - text.size(), '\0'); }

struct CutCase {
  const char *name;
  int row;  // of the server under test, 0-based; the rows before it are plain
  std::string path, group, state, lmid;
  std::string kept_path, kept_group, kept_state, kept_lmid;  // what the row holds
  std::string warnings;                                      // "N" stands for the server's id
};

// The warning for field f cut to `kept` bytes ("N" stands for the server's id).
std::string cut_to(const std::string &f, int max, size_t kept) {
  return "Warning : " + f + " of server N is longer than the " + std::to_string(max) +
         " bytes this tool holds: cut to " + std::to_string(kept) + " bytes\n";
}

TEST_F(Tool, ValuesLongerThanTheirFieldAreCutWithAWarning) {
  const std::string p299 = std::string(299, 'p');
  const std::string d299 = std::string(299, 'd');
  const std::string n1000 = std::string(1000, 'n');
  const std::string g13 = std::string(13, 'g'), g14 = std::string(14, 'g'), g15 = std::string(15, 'g');
  const std::string name_cut = cut_to("TA_SERVERNAME", 255, 255);
  const std::string from_slash =
      "Warning : TA_SERVERNAME of server N is longer than the 255 bytes this tool holds: only its part from the last "
      "'/' is kept, and shown whole\n";
  const auto from_slash_cut = [](size_t kept) {
    return "Warning : TA_SERVERNAME of server N is longer than the 255 bytes this tool holds: only its part from the "
           "last '/' is kept, cut to " +
           std::to_string(kept) + " bytes\n";
  };
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", smile = "\xf0\x9f\x98\x80";
  const CutCase cases[] = {
      {"all four too long", 0, "/" + p299, std::string(16, 'g'), std::string(15, 's'), std::string(40, 'm'),
       "/" + p299.substr(0, 254), g15, std::string(15, 's'), std::string(15, 'm'),
       from_slash_cut(255) + cut_to("TA_SRVGRP", 15, 15) + cut_to("TA_LMID", 15, 15)},
      {"state too long", 0, "/a", "G", std::string(16, 's'), "L", "/a", "G", std::string(15, 's'), "L",
       cut_to("TA_STATE", 15, 15)},
      // The shown part is found in the whole value, not in what fits.
      {"long path, short name", 0, "/" + d299 + "/short", "G", "S", "L", "/short", "G", "S", "L", from_slash},
      {"long path, long name", 0, "/dir/" + p299, "G", "S", "L", "/" + p299.substr(0, 254), "G", "S", "L",
       from_slash_cut(255)},
      {"long name without a slash", 0, n1000, "G", "S", "L", n1000.substr(0, 255), "G", "S", "L", name_cut},
      {"long name on the last row", MAXSRV - 1, n1000, "G", "S", "L", n1000.substr(0, 255), "G", "S", "L", name_cut},
      {"long path on the last row", MAXSRV - 1, "/" + d299 + "/" + n1000, "G", "S", "L", "/" + n1000.substr(0, 254),
       "G", "S", "L", from_slash_cut(255)},
      // A cut keeps whole UTF-8 characters: one that would be split is
      // left out, and the value is that much shorter.
      {"characters across the limit and within it", 0, "/a", g14 + e_acute, g13 + euro, g13 + e_acute + "x", "/a", g14,
       g13, g13 + e_acute, cut_to("TA_SRVGRP", 15, 14) + cut_to("TA_STATE", 15, 13) + cut_to("TA_LMID", 15, 15)},
      {"a 4-byte character across the limit", 0, "/a", "G", "S", std::string(12, 'm') + smile, "/a", "G", "S",
       std::string(12, 'm'), cut_to("TA_LMID", 15, 12)},
      {"a character right after the limit", 0, "/a", g15 + e_acute, "S", "L", "/a", g15, "S", "L",
       cut_to("TA_SRVGRP", 15, 15)},
      {"UTF-8 across the limit of a name", 0, std::string(254, 'n') + e_acute, "G", "S", "L", std::string(254, 'n'),
       "G", "S", "L", cut_to("TA_SERVERNAME", 255, 254)},
      {"UTF-8 across the limit of a path's last part", 0, "/" + d299 + "/" + std::string(253, 'p') + euro, "G", "S",
       "L", "/" + std::string(253, 'p'), "G", "S", "L", from_slash_cut(254)},
      // A C1 control in UTF-8 is one character too, shown as "??".
      {"a C1 control across the limit", 0, "/a", g14 + "\xc2\x9b", "S", "L", "/a", g14, "S", "L",
       cut_to("TA_SRVGRP", 15, 14)},
      // Bytes that are not UTF-8 are cut where the limit falls.
      {"a lead byte without its follower", 0, "/a", g14 + "\xc3(", "S", "L", "/a", g14 + "\xc3", "S", "L",
       cut_to("TA_SRVGRP", 15, 15)},
      {"Latin-1 letters", 0, "/a", g14 + "\xe9\xe9", "S", "L", "/a", g14 + "\xe9", "S", "L",
       cut_to("TA_SRVGRP", 15, 15)},
      {"a lone continuation byte", 0, "/a", g14 + "\xa9\xa9", "S", "L", "/a", g14 + "\xa9", "S", "L",
       cut_to("TA_SRVGRP", 15, 15)},
      // A C reader of a value stops at its first zero; what follows it is
      // not part of the value and cuts nothing.
      {"zero inside each text", 0, std::string("/u/bin/srv\0", 11) + p299, std::string("GRP1\0", 5) + p299,
       std::string("ACTIVE\0X", 8), std::string("\0SITE", 5), "/u/bin/srv", "GRP1", "ACTIVE", "", ""},
      {"zero right after 255 characters", 0, "/" + p299.substr(0, 254) + std::string("\0", 1) + "xyz",
       g15 + std::string("\0", 1) + "g", "S", "L", "/" + p299.substr(0, 254), g15, "S", "L", ""},
  };
  for (const auto &c : cases) {
    SetUp();
    fake::service = [&](FBFR32 *b) {
      add_long(b, TA_OCCURS, c.row + 1);
      add_plain(b, c.row);
      add_server(b, 42, c.path, c.group, c.state, c.lmid);
      return 0;
    };
    Outcome r = run({"admin", "srvlist", "pw", "data"});
    ASSERT_EQ(r.rc, 0) << c.name;
    const srvinfo &row = srv[c.row];
    EXPECT_EQ(row.srvid, 42) << c.name;
    EXPECT_EQ(std::string(row.servername, sizeof row.servername), field(c.kept_path, sizeof row.servername)) << c.name;
    EXPECT_EQ(std::string(row.srvgrp, sizeof row.srvgrp), field(c.kept_group, sizeof row.srvgrp)) << c.name;
    EXPECT_EQ(std::string(row.state, sizeof row.state), field(c.kept_state, sizeof row.state)) << c.name;
    EXPECT_EQ(std::string(row.lmid, sizeof row.lmid), field(c.kept_lmid, sizeof row.lmid)) << c.name;
    std::string warnings = c.warnings;
    for (size_t at; (at = warnings.find(" N ")) != std::string::npos;) warnings.replace(at, 3, " 42 ");
    EXPECT_EQ(r.err, warnings) << c.name;
  }
}

struct ControlCase {
  const char *name;
  std::string path, group, state, lmid;
  std::string line;  // as printed
};

// Bytes of the reply are shown as they came but for control bytes, which
// would act on the terminal: each is one '?', so the columns stay put.
TEST_F(Tool, ControlBytesArePrintedAsQuestionMarks) {
  const ControlCase cases[] = {
      {"newline forging a line", "/bin/a\n2               forged", "G", "S", "L",
       "1               /a?2               forged G               S               L              \n"},
      {"escape sequences", "/bin/\x1b[2Jx", "\x1b]0;t\x07", "\x1b[31mRED", "L",
       "1               /?[2Jx          ?]0;t?          ?[31mRED        L              \n"},
      {"CR, BS, DEL, tab", "/bin/a\rb", "G\bH", "S\x7fT", "L\tM",
       "1               /a?b            G?H             S?T             L?M            \n"},
      {"every control byte", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10",
       "\x11\x12\x13\x14\x15\x16\x17\x18", "\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f", "\x20",
       "1               ???????????????? ????????        ????????                       \n"},
      {"UTF-8 and Latin-1 letters pass", "/bin/\xc3\xa9t\xc3\xa9", "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe9t\xe9",
       "\xff\xa0~",
       "1               /\xc3\xa9t\xc3\xa9          \xe2\x82\xac\xf0\x9f\x98\x80         \xe9t\xe9             "
       "\xff\xa0~            \n"},
      // CSI, NEL, OSC and ST: C1 controls, in UTF-8 or as the single bytes
      // an 8-bit terminal takes for them.
      {"C1 controls",
       "/bin/x\xc2\x9b"
       "2J",
       "A\xc2\x85"
       "B",
       "\x9b"
       "2J",
       "\x9d"
       "0;t\x9c",
       "1               /x??2J          A??B            ?2J             ?0;t?          \n"},
      // U+009F, the last C1 control, and the first character past them.
      {"top of the C1 range",
       "/bin/\xc2\x9f"
       "x",
       "\x9f"
       "G",
       "\xc2\xa0"
       "S",
       "\xa0"
       "L",
       "1               /??x            ?G              \xc2\xa0"
       "S             \xa0"
       "L             \n"},
      {"bytes that are not UTF-8", "/bin/\x80\xbf", "\xc3(", "\xe0\x80\x80", "\xed\xa0\x80",
       "1               /?\xbf             \xc3(              \xe0??             \xed\xa0?            \n"},
  };
  for (const auto &c : cases) {
    SetUp();
    fake::service = [&](FBFR32 *b) {
      add_long(b, TA_OCCURS, 1);
      add_server(b, 1, c.path, c.group, c.state, c.lmid);
      return 0;
    };
    Outcome r = run({"admin", "srvlist", "pw", "data"});
    EXPECT_EQ(r.rc, 0) << c.name;
    EXPECT_EQ(r.out, c.line) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Each value left-aligned in a column of 15, one blank between columns, the
// last column padded too; a longer value is printed whole and pushes the
// rest to the right. The executable is shown from its last '/'.
struct LineCase {
  long srvid;
  std::string path, group, state, lmid;
  std::string line;  // as printed
};

TEST_F(Tool, EachLineIsTheRowPrintedAsFiveColumnsOf15) {
  const std::string p255 = "/" + std::string(254, 'p');
  const LineCase cases[] = {
      {0, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1",
       "0               /ordsrv         ORDGRP          ACTIVE          SITE1          \n"},
      {INT32_MIN, "/a", "G", "S", "L",
       "-2147483648     /a              G               S               L              \n"},
      {INT32_MAX, "/b/", "G", "S", "L",
       "2147483647      /               G               S               L              \n"},
      {-1, "nopath", "", "", "", "-1              nopath                                                         \n"},
      // Values of exactly 15 fill their columns.
      {123456789, "/" + std::string(14, 'x'), std::string(15, 'g'), std::string(15, 's'), std::string(15, 'm'),
       "123456789       /xxxxxxxxxxxxxx ggggggggggggggg sssssssssssssss mmmmmmmmmmmmmmm\n"},
      {7, "/dir/" + std::string(15, 'y'), "G", "S", "L",
       "7               /yyyyyyyyyyyyyyy G               S               L              \n"},
      {8, p255, "G", "S", "L", "8               " + p255 + " G               S               L              \n"},
      // The widest row there is.
      {INT32_MIN, p255, std::string(15, 'g'), std::string(15, 's'), std::string(15, 'm'),
       "-2147483648     " + p255 + " ggggggggggggggg sssssssssssssss mmmmmmmmmmmmmmm\n"},
  };
  fake::service = [&](FBFR32 *b) {
    add_long(b, TA_OCCURS, static_cast<long>(std::size(cases)));
    add_long(b, TA_MORE, 0);  // nothing left out
    for (const auto &c : cases) add_server(b, c.srvid, c.path, c.group, c.state, c.lmid);
    // The same count again, after the servers: the counts agree.
    add_long(b, TA_OCCURS, static_cast<long>(std::size(cases)));
    return 0;
  };
  Outcome r = run({"admin", "srvlist", "pw", "data"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string want;
  for (const auto &c : cases) want += c.line;
  EXPECT_EQ(r.out, want);
}

// Failure paths end the process: each runs in a death test, and the fake
// prints the calls made so that what was released before exit shows.
struct FailCase {
  const char *name;
  std::vector<std::string> args;
  std::function<void()> setup;
  std::string err;  // the tool's messages
  std::vector<std::string> calls;
};

// A server with every field but one.
void add_server_without(FBFR32 *b, long id, FLDID32 missing) {
  if (missing != TA_SRVID) add_long(b, TA_SRVID, id);
  if (missing != TA_SERVERNAME) add_text(b, TA_SERVERNAME, "/bin/x");
  if (missing != TA_SRVGRP) add_text(b, TA_SRVGRP, "G");
  if (missing != TA_STATE) add_text(b, TA_STATE, "S");
  if (missing != TA_LMID) add_text(b, TA_LMID, "L");
}

// Registered in a death test: a password still in the join record when the
// process ends shows as one more line.
void check_password_at_exit() {
  std::atexit([] {
    if (tpinfo != nullptr && !password_wiped()) std::fprintf(stderr, "fake: password left in the join record\n");
  });
}

std::string expected_err(const FailCase &c) {
  std::string s = c.err;
  for (const auto &call : c.calls) s += "fake: " + call + "\n";
  return s;
}

TEST_F(Tool, EveryFailureReleasesWhatItHoldsAndExitsWith2) {
  const std::vector<std::string> args = {"admin", "srvlist", "pw", "data"};
  const std::string fml = "tpalloc FML32 " + std::to_string(Fneeded(3, 2048));
  const std::vector<std::string> called = {"tpalloc TPINIT 154", "tpinit", fml, "tpcall .TMIB ilen=0 flags=0"};
  auto plus = [](std::vector<std::string> v, std::initializer_list<std::string> more) {
    v.insert(v.end(), more);
    return v;
  };
  auto reply = [](std::function<void(FBFR32 *)> fill) {
    return [fill] {
      fake::service = [fill](FBFR32 *b) {
        fill(b);
        return 0;
      };
    };
  };
  const FailCase cases[] = {
      {"overlong user name",
       {std::string(32, 'u'), "c", "p", "d"},
       [] {},
       "Error : argument 1 (user name) is longer than 31 bytes\n",
       {}},
      {"overlong data",
       {"u", "c", "p", std::string(18, 'd')},
       [] {},
       "Error : argument 4 (application data) is longer than 17 bytes\n",
       {}},
      {"join record not allocated",
       args,
       [] { fake::fail_tpinit_alloc = TPESYSTEM; },
       "Error allocating join record fake error 12\n",
       {"tpalloc TPINIT 154"}},
      {"join refused",
       args,
       [] { fake::fail_tpinit = TPEPERM; },
       "Tpinit failed : fake error 8\n",
       {"tpalloc TPINIT 154", "tpinit"}},
      {"send buffer not allocated",
       args,
       [] { fake::fail_fml32_alloc = TPEOS; },
       "Error allocating send buffer fake error 7\n",
       {"tpalloc TPINIT 154", "tpinit", fml, "tpterm"}},
      {"service call fails", args, [] { fake::service = [](FBFR32 *) { return TPESVCFAIL; }; },
       "Erreur tpadmcall ou service interne .TMIB\ntperrno=11 : fake error 11\n"
       "Erreur dans la recuperation de nb occur \n",
       plus(called, {"tpfree", "tpterm"})},
      {"reply without TA_OCCURS", args, reply([](FBFR32 *) {}),
       "Error : reply of .TMIB without TA_OCCURS\nErreur dans la recuperation de nb occur \n",
       plus(called, {"tpfree", "tpterm"})},
      {"negative TA_OCCURS", args, reply([](FBFR32 *b) { add_long(b, TA_OCCURS, -1); }),
       "Erreur dans la recuperation de nb occur \n", plus(called, {"tpfree", "tpterm"})},
      {"TA_OCCURS beyond 32 bits", args, reply([](FBFR32 *b) { add_long(b, TA_OCCURS, 1L << 32); }),
       "Error : TA_OCCURS of the reply of .TMIB is out of range\nErreur dans la recuperation de nb occur \n",
       plus(called, {"tpfree", "tpterm"})},
      {"257 servers", args, reply([](FBFR32 *b) { add_long(b, TA_OCCURS, 257); }),
       "Error : reply of .TMIB counts 257 servers, more than the 256 this tool can hold\n",
       plus(called, {"tpfree", "tpterm"})},
      {"TA_OCCURS below 32 bits", args, reply([](FBFR32 *b) { add_long(b, TA_OCCURS, -(1L << 32)); }),
       "Error : TA_OCCURS of the reply of .TMIB is out of range\nErreur dans la recuperation de nb occur \n",
       plus(called, {"tpfree", "tpterm"})},
      {"TA_SRVID beyond 32 bits", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 2);
         add_plain(b, 1);
         add_server(b, 1L << 31, "/x", "G", "S", "L");
       }),
       "Error : TA_SRVID of server 2 of 2 of the reply of .TMIB is out of range\n", plus(called, {"tpfree", "tpterm"})},
      {"TA_SRVID below 32 bits", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_server(b, -(1L << 32) + 5, "/x", "G", "S", "L");
       }),
       "Error : TA_SRVID of server 1 of 1 of the reply of .TMIB is out of range\n", plus(called, {"tpfree", "tpterm"})},
      {"TA_OCCURS beyond the servers sent", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 3);
         add_plain(b, 2);
       }),
       "Error : reply of .TMIB lacks TA_SRVID of server 3 of 3\n", plus(called, {"tpfree", "tpterm"})},
      {"more servers sent than TA_OCCURS", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_plain(b, 2);
       }),
       "Error : reply of .TMIB holds 2 TA_SRVID for a TA_OCCURS of 1\n", plus(called, {"tpfree", "tpterm"})},
      {"servers sent with TA_OCCURS 0", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 0);
         add_plain(b, 1);
       }),
       "Error : reply of .TMIB holds 1 TA_SRVID for a TA_OCCURS of 0\n", plus(called, {"tpfree", "tpterm"})},
      {"a server without TA_SRVID", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 2);
         add_server_without(b, 1, TA_SRVID);
         add_plain(b, 1);
       }),
       "Error : reply of .TMIB lacks TA_SRVID of server 2 of 2\n", plus(called, {"tpfree", "tpterm"})},
      // Occurrence i of a field is server i's: one left out in the middle
      // shows as missing from the last server.
      {"a server without TA_SERVERNAME", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 4);
         add_plain(b, 1);
         add_server_without(b, 2, TA_SERVERNAME);
         add_plain(b, 2);
       }),
       "Error : reply of .TMIB lacks TA_SERVERNAME of server 4 of 4\n", plus(called, {"tpfree", "tpterm"})},
      {"a server without TA_SRVGRP", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_server_without(b, 1, TA_SRVGRP);
       }),
       "Error : reply of .TMIB lacks TA_SRVGRP of server 1 of 1\n", plus(called, {"tpfree", "tpterm"})},
      {"a server without TA_STATE", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 3);
         add_plain(b, 2);
         add_server_without(b, 3, TA_STATE);
       }),
       "Error : reply of .TMIB lacks TA_STATE of server 3 of 3\n", plus(called, {"tpfree", "tpterm"})},
      // The cut warning of a server before the fault is not written: the
      // reply is refused as a whole.
      {"a server without TA_LMID after a cut", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 3);
         add_server(b, 1, "/a", std::string(20, 'g'), "S", "L");
         add_plain(b, 1);
         add_server_without(b, 3, TA_LMID);
       }),
       "Error : reply of .TMIB lacks TA_LMID of server 3 of 3\n", plus(called, {"tpfree", "tpterm"})},
      {"TA_MORE above 0", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_long(b, TA_MORE, 2);
         add_plain(b, 1);
       }),
       "Error : reply of .TMIB leaves out 2 more server(s)\n", plus(called, {"tpfree", "tpterm"})},
      {"TA_MORE with an empty reply", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 0);
         add_long(b, TA_MORE, 1);
       }),
       "Error : reply of .TMIB leaves out 1 more server(s)\n", plus(called, {"tpfree", "tpterm"})},
      {"TA_MORE negative", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_long(b, TA_MORE, -1);
         add_plain(b, 1);
       }),
       "Error : TA_MORE of the reply of .TMIB is out of range\n", plus(called, {"tpfree", "tpterm"})},
      {"TA_MORE 0, then a later one above 0", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_long(b, TA_MORE, 0);
         add_long(b, TA_MORE, 5);
         add_plain(b, 1);
       }),
       "Error : reply of .TMIB leaves out 5 more server(s)\n", plus(called, {"tpfree", "tpterm"})},
      {"a TA_LMID past the servers counted", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_plain(b, 1);
         Fadd32(b, TA_LMID, "SITE9", 0);
       }),
       "Error : reply of .TMIB holds 2 TA_LMID for a TA_OCCURS of 1\n", plus(called, {"tpfree", "tpterm"})},
      {"a TA_SERVERNAME with TA_OCCURS 0", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 0);
         Fadd32(b, TA_SERVERNAME, "/bin/ghost", 0);
       }),
       "Error : reply of .TMIB holds 1 TA_SERVERNAME for a TA_OCCURS of 0\n", plus(called, {"tpfree", "tpterm"})},
      // Every TA_OCCURS is read: the count is what all of them say.
      {"TA_OCCURS 2, then 5", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 2);
         add_long(b, TA_OCCURS, 5);
         add_server(b, 1, "/bin/a", "G", "S", "L");
         add_server(b, 2, "/bin/b", "G", "S", "L");
       }),
       "Error : reply of .TMIB holds a TA_OCCURS of 2 and one of 5\n", plus(called, {"tpfree", "tpterm"})},
      {"TA_OCCURS 2, then -1", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 2);
         add_server(b, 1, "/bin/a", "G", "S", "L");
         add_server(b, 2, "/bin/b", "G", "S", "L");
         add_long(b, TA_OCCURS, -1);
       }),
       "Error : reply of .TMIB holds a TA_OCCURS of 2 and one of -1\n", plus(called, {"tpfree", "tpterm"})},
      {"TA_OCCURS 2, 2, then 0", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 2);
         add_long(b, TA_OCCURS, 2);
         add_long(b, TA_OCCURS, 0);
         add_server(b, 1, "/bin/a", "G", "S", "L");
         add_server(b, 2, "/bin/b", "G", "S", "L");
       }),
       "Error : reply of .TMIB holds a TA_OCCURS of 2 and one of 0\n", plus(called, {"tpfree", "tpterm"})},
      {"a second TA_OCCURS beyond 32 bits", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_long(b, TA_OCCURS, 1L << 32);
         add_server(b, 1, "/bin/a", "G", "S", "L");
       }),
       "Error : TA_OCCURS of the reply of .TMIB is out of range\n", plus(called, {"tpfree", "tpterm"})},
      {"TA_MORE beyond 32 bits", args, reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_long(b, TA_MORE, 1L << 32);
         add_plain(b, 1);
       }),
       "Error : TA_MORE of the reply of .TMIB is out of range\n", plus(called, {"tpfree", "tpterm"})},
  };
  for (const auto &c : cases) {
    SetUp();
    c.setup();
    EXPECT_EXIT(
        {
          fake::dump_calls_at_exit();
          check_password_at_exit();
          Tool::run(c.args, false);
        },
        ::testing::ExitedWithCode(2), ::testing::Eq(expected_err(c)))
        << c.name;
  }
}

}  // namespace
