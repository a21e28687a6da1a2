// srvlist's own routines run against a recording fake of the platform: what
// a run cannot show from outside (the join record's bytes, the request, the
// blanked password, what is released on each failure path).
#include "fake_platform.h"
#include "srvlist.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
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
void add_text(FBFR32 *b, FLDID32 id, const std::string &v) { Fadd32(b, id, v.c_str(), 0); }

void add_server(FBFR32 *b, long id, const std::string &name, const std::string &grp,
                const std::string &state, const std::string &lmid) {
  add_long(b, TA_SRVID, id);
  add_text(b, TA_SERVERNAME, name);
  add_text(b, TA_SRVGRP, grp);
  add_text(b, TA_STATE, state);
  add_text(b, TA_LMID, lmid);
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

TEST_F(Tool, PasswordIsBlankedInTheArgumentListOnceCopied) {
  Outcome r = run({"admin", "srvlist", "s3cret", "data"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(text_at(64), "s3cret");
  EXPECT_EQ(r.argv_after[3], std::string(6, '\0'));
  EXPECT_EQ(r.argv_after[1], "admin");
  EXPECT_EQ(r.argv_after[4], "data");
}

TEST_F(Tool, SendsOneGetOfTServerAndReleasesEverything) {
  Outcome r = run({"admin", "srvlist", "pw", "data"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> want = {
      "tpalloc TPINIT 154",
      "tpinit",
      "tpalloc FML32 " + std::to_string(Fneeded(3, 2048)),
      "tpcall .TMIB ilen=0 flags=0",
      "tpfree",
      "tpterm",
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
  // The last server has an id only: a long written whole over its 32-bit
  // srvid would show in the (otherwise untouched) name that follows it.
  fake::service = [](FBFR32 *b) {
    add_long(b, TA_OCCURS, 3);
    add_server(b, -1, "/a", "G", "S", "L");
    add_server(b, INT32_MAX, "/c", "G", "S", "L");
    add_long(b, TA_SRVID, INT32_MIN);
    return 0;
  };
  Outcome r = run({"admin", "srvlist", "pw", "data"});
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(count, 3);
  EXPECT_EQ(srv[0].srvid, -1);
  EXPECT_STREQ(srv[0].servername, "/a");
  EXPECT_EQ(srv[1].srvid, INT32_MAX);
  EXPECT_EQ(srv[2].srvid, INT32_MIN);
  EXPECT_EQ(std::string(srv[2].servername, 8), std::string(8, '\0'));
}

TEST_F(Tool, ValuesLongerThanTheirFieldAreCutWithAWarning) {
  const std::string path = "/" + std::string(299, 'p');
  fake::service = [&](FBFR32 *b) {
    add_long(b, TA_OCCURS, 1);
    add_server(b, 42, path, std::string(16, 'g'), std::string(15, 's'), std::string(40, 'm'));
    return 0;
  };
  Outcome r = run({"admin", "srvlist", "pw", "data"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(std::string(srv[0].servername), path.substr(0, 255));
  EXPECT_EQ(std::string(srv[0].srvgrp), std::string(15, 'g'));
  EXPECT_EQ(std::string(srv[0].state), std::string(15, 's'));
  EXPECT_EQ(std::string(srv[0].lmid), std::string(15, 'm'));
  EXPECT_EQ(r.err,
            "Warning : TA_SERVERNAME of server 42 cut to 255 characters\n"
            "Warning : TA_SRVGRP of server 42 cut to 15 characters\n"
            "Warning : TA_LMID of server 42 cut to 15 characters\n");
}

TEST_F(Tool, AbsentServerFieldsKeepTheTableEmpty) {
  fake::service = [](FBFR32 *b) {
    add_long(b, TA_OCCURS, 2);
    add_server(b, 1, "/one", "G1", "ACTIVE", "SITE1");
    add_long(b, TA_SRVID, 2);  // the second server has an id only
    return 0;
  };
  Outcome r = run({"admin", "srvlist", "pw", "data"});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(srv[1].srvid, 2);
  EXPECT_STREQ(srv[1].servername, "");
  EXPECT_STREQ(srv[1].lmid, "");
  EXPECT_EQ(r.out.substr(80), std::string("2") + std::string(15, ' ') + std::string(4 * 16 - 1, ' ') + "\n");
}

// The listing is written by hand, not by printf, because formatting was
// most of the tool's own work on a large reply: each line must still be
// exactly what "%-15d %-15s %-15s %-15s %-15s\n" makes of the row.
struct LineCase {
  long srvid;
  std::string path, group, state, lmid;
  std::string name;  // the executable as printed
};

TEST_F(Tool, EachLineIsTheRowPrintedAsFiveColumnsOf15) {
  const std::string p255 = "/" + std::string(254, 'p');
  const LineCase cases[] = {
      {0, "/u/app/bin/ordsrv", "ORDGRP", "ACTIVE", "SITE1", "/ordsrv"},
      {INT32_MIN, "/a", "G", "S", "L", "/a"},
      {INT32_MAX, "/b/", "G", "S", "L", "/"},
      {-1, "nopath", "", "", "", "nopath"},
      {123456789, "/" + std::string(14, 'x'), std::string(15, 'g'), std::string(15, 's'),
       std::string(15, 'm'), "/" + std::string(14, 'x')},
      {7, "/dir/" + std::string(15, 'y'), "G", "S", "L", "/" + std::string(15, 'y')},
      {8, p255, "G", "S", "L", p255},
  };
  fake::service = [&](FBFR32 *b) {
    add_long(b, TA_OCCURS, static_cast<long>(std::size(cases)));
    for (const auto &c : cases) add_server(b, c.srvid, c.path, c.group, c.state, c.lmid);
    return 0;
  };
  Outcome r = run({"admin", "srvlist", "pw", "data"});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string want;
  for (const auto &c : cases) {
    char line[512];
    std::snprintf(line, sizeof line, "%-15d %-15s %-15s %-15s %-15s\n", static_cast<int>(c.srvid),
                  c.name.c_str(), c.group.c_str(), c.state.c_str(), c.lmid.c_str());
    want += line;
  }
  EXPECT_EQ(r.out, want);
}

// Failure paths end the process: each runs in a death test, and the fake
// prints the calls made so that what was released before exit shows.
struct FailCase {
  const char *name;
  std::vector<std::string> args;
  std::function<void()> setup;
  std::string err;       // the tool's messages
  std::vector<std::string> calls;
};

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
    return [fill] { fake::service = [fill](FBFR32 *b) { fill(b); return 0; }; };
  };
  const FailCase cases[] = {
      {"overlong user name", {std::string(32, 'u'), "c", "p", "d"}, [] {},
       "Error : argument 1 (user name) is longer than 31 characters\n", {}},
      {"overlong data", {"u", "c", "p", std::string(18, 'd')}, [] {},
       "Error : argument 4 (application data) is longer than 17 characters\n", {}},
      {"join record not allocated", args, [] { fake::fail_tpinit_alloc = TPESYSTEM; },
       "Error allocating join record fake error 12\n", {"tpalloc TPINIT 154"}},
      {"join refused", args, [] { fake::fail_tpinit = TPEPERM; },
       "Tpinit failed : fake error 8\n", {"tpalloc TPINIT 154", "tpinit"}},
      {"send buffer not allocated", args, [] { fake::fail_fml32_alloc = TPEOS; },
       "Error allocating send buffer fake error 7\n", {"tpalloc TPINIT 154", "tpinit", fml, "tpterm"}},
      {"service call fails", args, [] { fake::service = [](FBFR32 *) { return TPESVCFAIL; }; },
       "Erreur tpadmcall ou service interne Tuxedo .TMIB\ntperrno=11 : fake error 11\n"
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
       "Error : .TMIB lists 257 servers, more than the 256 this tool can hold\n",
       plus(called, {"tpfree", "tpterm"})},
      {"TA_SRVID beyond 32 bits", args,
       reply([](FBFR32 *b) {
         add_long(b, TA_OCCURS, 1);
         add_server(b, 1L << 31, "/x", "G", "S", "L");
       }),
       "Error : TA_SRVID of server 0 of the reply of .TMIB is out of range\n",
       plus(called, {"tpfree", "tpterm"})},
  };
  for (const auto &c : cases) {
    SetUp();
    c.setup();
    EXPECT_EXIT(
        {
          fake::dump_calls_at_exit();
          Tool::run(c.args, false);
        },
        ::testing::ExitedWithCode(2), ::testing::Eq(expected_err(c)))
        << c.name;
  }
}

}  // namespace
