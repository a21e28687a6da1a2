/*
 * Checks the typed-buffer calls tpalloc, tptypes, tprealloc and tpfree on FML32 and TPINIT
 * buffers, then the error state read through tperrno and tpstrerror. Every test allocates its own
 * buffers and reads their size back with tptypes or Fsizeof32, so granted sizes are compared and
 * not assumed. Refusals are judged by the returned null or -1, mostly together with the error
 * number. The last tests set errors directly through atmi::set_error and use second threads to
 * show that number, detail and text belong to one thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "atmi.h"
#include "fml32.h"
#include "tperror.h"

namespace {

FBFR32 *fml(char *p) { return reinterpret_cast<FBFR32 *>(p); }

// Frees what a test allocated even when an assertion stops it early.
struct Owned {
  // Keeps the address it was given and does not follow a tprealloc that moves the block. Tests
  // that grow a buffer therefore wrap the pointer tprealloc returned, not the one passed in.
  char *p;
  explicit Owned(char *q) : p(q) {}
  ~Owned() { tpfree(p); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
};

TEST(Tpalloc, Fml32IsAnEmptyFieldedBufferOfTheSizeAsked) {
  struct Case {
    long asked;
    long granted;
  };
  // The size of a fielded buffer with no fields. A request of 1 is raised to this, while 0 selects
  // a default of 1024 instead of the minimum.
  const long least = Fneeded32(0, 0);
  for (const Case c : {Case{4096, 4096}, Case{least, least}, Case{1, least}, Case{0, 1024}}) {
    SCOPED_TRACE(c.asked);
    Owned b(tpalloc("FML32", nullptr, c.asked));
    ASSERT_NE(b.p, nullptr) << tpstrerror(tperrno);
    // The memory is used through structure pointers, so it must suit the strictest standard
    // alignment.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.p) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(Fielded32(fml(b.p)), 1);
    EXPECT_EQ(Fused32(fml(b.p)), least);
    EXPECT_EQ(Fsizeof32(fml(b.p)), c.granted);
    EXPECT_EQ(tptypes(b.p, nullptr, nullptr), c.granted);
  }
}

TEST(Tpalloc, TpinitIsZeroFilledAndHoldsTheWholeRecord) {
  for (long asked : {0L, TPINITNEED(0), long(sizeof(TPINIT)) + 100}) {
    SCOPED_TRACE(asked);
    Owned b(tpalloc("TPINIT", "", asked));
    ASSERT_NE(b.p, nullptr);
    const long size = tptypes(b.p, nullptr, nullptr);
    EXPECT_GE(size, asked);
    // Even a request of 0 must leave room for the whole structure, because the test stores through
    // a TPINIT pointer below.
    EXPECT_GE(size, long(sizeof(TPINIT)));
    for (long i = 0; i < size; ++i) ASSERT_EQ(b.p[i], 0) << "byte " << i;
    auto *init = reinterpret_cast<TPINIT *>(b.p);
    std::strcpy(init->cltname, "srvlist");
    init->data = 1;
  }
}

TEST(Tpalloc, RefusesUnknownTypesSubtypesAndSizes) {
  struct Case {
    const char *type;
    const char *subtype;
    long size;
    int err;
  };
  // An unknown name gives TPENOENT, and "fml32" shows that case matters. A null name, a subtype on
  // FML32, a negative size and one of 2 to the 40th give TPEINVAL.
  const Case cases[] = {
      {"VIEW32", nullptr, 100, TPENOENT}, {"fml32", nullptr, 100, TPENOENT},      {"", nullptr, 100, TPENOENT},
      {nullptr, nullptr, 100, TPEINVAL},  {"FML32", "sub", 100, TPEINVAL},        {"FML32", nullptr, -1, TPEINVAL},
      {"TPINIT", nullptr, -8, TPEINVAL},  {"FML32", nullptr, 1L << 40, TPEINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.type ? c.type : "(null)") << " " << c.size);
    // Preset so that an error number left by the previous case cannot pass for this one.
    tperrno = TPMINVAL;
    EXPECT_EQ(tpalloc(c.type, c.subtype, c.size), nullptr);
    EXPECT_EQ(tperrno, c.err);
  }
}

TEST(Tptypes, NamesTheTypeAndAnEmptySubtype) {
  for (const char *type : {"FML32", "TPINIT"}) {
    Owned b(tpalloc(type, nullptr, 200));
    ASSERT_NE(b.p, nullptr);
    // Filled with other text first, so a tptypes that wrote nothing, or left out the terminating
    // zero, would fail the comparisons.
    char t[8] = "xxxxxxx", s[16] = "yyyyyyy";
    EXPECT_EQ(tptypes(b.p, t, s), 200);
    EXPECT_STREQ(t, type);
    EXPECT_STREQ(s, "");
  }
  char local[8];
  EXPECT_EQ(tptypes(local, nullptr, nullptr), -1);
  EXPECT_EQ(tperrno, TPEINVAL);
}

TEST(Tprealloc, GrowsAnFml32BufferAndKeepsItsFields) {
  // Room for one field with 8 value bytes: the long fits, and the string, 17 bytes with its zero,
  // is refused until the buffer has grown.
  char *p = tpalloc("FML32", nullptr, Fneeded32(1, 8));
  ASSERT_NE(p, nullptr);
  long v = 7;
  ASSERT_EQ(Fadd32(fml(p), Fmkfldid32(FLD_LONG, 1), reinterpret_cast<char *>(&v), 0), 0);
  ASSERT_EQ(Fadd32(fml(p), Fmkfldid32(FLD_STRING, 1), "does not fit yet", 0), -1);
  char *q = tprealloc(p, 100000);
  ASSERT_NE(q, nullptr);
  // Ownership starts with the new address, since p may be stale once tprealloc has succeeded.
  Owned b(q);
  EXPECT_EQ(Fsizeof32(fml(q)), 100000);
  EXPECT_EQ(tptypes(q, nullptr, nullptr), 100000);
  EXPECT_EQ(Fielded32(fml(q)), 1);
  long got = 0;
  ASSERT_EQ(Fget32(fml(q), Fmkfldid32(FLD_LONG, 1), 0, reinterpret_cast<char *>(&got), nullptr), 0);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(Fadd32(fml(q), Fmkfldid32(FLD_STRING, 1), "fits now", 0), 0);
  // Asking for less keeps the buffer as it is.
  EXPECT_EQ(tprealloc(q, 10), q);
  EXPECT_EQ(Fsizeof32(fml(q)), 100000);
}

TEST(Tprealloc, GivesAReinitialisedFml32BufferTheRoomAsked) {
  Owned b(tpalloc("FML32", nullptr, 4096));
  ASSERT_NE(b.p, nullptr);
  // Finit32 lowers the size the fielded buffer states to 200, though the block still has 4096
  // bytes. tprealloc must then raise the stated size to 3000 without moving anything.
  ASSERT_EQ(Finit32(fml(b.p), 200), 0);
  EXPECT_EQ(tprealloc(b.p, 3000), b.p) << "the memory is there already";
  EXPECT_EQ(Fsizeof32(fml(b.p)), 3000);
}

TEST(Tprealloc, GrowsATpinitWithZeros) {
  char *p = tpalloc("TPINIT", nullptr, 0);
  ASSERT_NE(p, nullptr);
  std::strcpy(reinterpret_cast<TPINIT *>(p)->usrname, "admin");
  char *q = tprealloc(p, TPINITNEED(500));
  ASSERT_NE(q, nullptr);
  Owned b(q);
  EXPECT_STREQ(reinterpret_cast<TPINIT *>(q)->usrname, "admin");
  // Starts after the original structure, which now holds the user name, and covers the bytes up to
  // the size asked.
  for (long i = long(sizeof(TPINIT)); i < TPINITNEED(500); ++i) ASSERT_EQ(q[i], 0) << "byte " << i;
}

TEST(Tprealloc, RefusesForeignPointersAndBadSizes) {
  char local[64];
  struct Case {
    char *ptr;
    long size;
  };
  Owned b(tpalloc("FML32", nullptr, 1000));
  // The first two pointers did not come from tpalloc; the last two cases pair a live buffer with
  // sizes that must be refused.
  for (const Case c : {Case{local, 100}, Case{nullptr, 100}, Case{b.p, -1}, Case{b.p, 1L << 40}}) {
    tperrno = TPMINVAL;
    EXPECT_EQ(tprealloc(c.ptr, c.size), nullptr);
    EXPECT_EQ(tperrno, TPEINVAL);
  }
  EXPECT_EQ(Fsizeof32(fml(b.p)), 1000) << "a refused tprealloc leaves the buffer alone";
}

TEST(Tpfree, IgnoresNullForeignAndReleasedPointers) {
  tpfree(nullptr);
  char local[64] = {};
  tpfree(local);
  char *p = tpalloc("FML32", nullptr, 100);
  ASSERT_NE(p, nullptr);
  tpfree(p);
  tpfree(p);  // released already: the registry no longer knows it
  // A released address gets the same answers as a foreign one: -1 from tptypes and null from
  // tprealloc.
  EXPECT_EQ(tptypes(p, nullptr, nullptr), -1);
  EXPECT_EQ(tprealloc(p, 200), nullptr);
}

TEST(Tpfree, RegistryHoldsUnderConcurrentUse) {
  std::atomic<int> wrong{0};
  auto churn = [&wrong] {
    for (int i = 0; i < 2000; ++i) {
      // Alternates the two types over sizes 64 to 163: i = 0 asks for a TPINIT of 64, i = 101 for
      // an FML32 of 65. All are then grown to 300.
      char *p = tpalloc(i % 2 ? "FML32" : "TPINIT", nullptr, 64 + i % 100);
      char *q = tprealloc(p, 300);
      if (p == nullptr || q == nullptr || tptypes(q, nullptr, nullptr) != 300) ++wrong;
      tpfree(q);
      tpfree(q);
    }
  };
  std::thread a(churn), b(churn), c(churn);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Tperrno, IsKeptPerThread) {
  atmi::set_error(TPEOS, "main's own");
  int there = -1;
  std::string text_there;
  std::thread([&] {
    EXPECT_EQ(tperrno, TPMINVAL) << "a new thread starts clean";
    EXPECT_EQ(tpalloc("NOPE", nullptr, 10), nullptr);
    there = tperrno;
    // Copied into a string while the thread still runs, because the text belongs to that thread.
    text_there = tpstrerror(tperrno);
  }).join();
  EXPECT_EQ(there, TPENOENT);
  EXPECT_EQ(text_there, "TPENOENT - no entry: service or resource not found: tpalloc: unknown buffer type \"NOPE\"");
  EXPECT_EQ(tperrno, TPEOS);
  EXPECT_EQ(std::string(tpstrerror(TPEOS)), "TPEOS - operating system error: main's own");
}

TEST(Tpstrerror, NamesEveryError) {
  // Indexed by error number, so the order must match the constants and the list must fill all
  // TPMAXVAL places.
  const char *names[TPMAXVAL] = {"TPMINVAL",      "TPEABORT",   "TPEBADDESC", "TPEBLOCK",     "TPEINVAL",  "TPELIMIT",
                                 "TPENOENT",      "TPEOS",      "TPEPERM",    "TPEPROTO",     "TPESVCERR", "TPESVCFAIL",
                                 "TPESYSTEM",     "TPETIME",    "TPETRAN",    "TPGOTSIG",     "TPERMERR",  "TPEITYPE",
                                 "TPEOTYPE",      "TPERELEASE", "TPEHAZARD",  "TPEHEURISTIC", "TPEEVENT",  "TPEMATCH",
                                 "TPEDIAGNOSTIC", "TPEMIB"};
  // Clears any earlier detail, leaving just name and description in each text.
  atmi::set_error(TPMINVAL);
  for (int err = 0; err < TPMAXVAL; ++err) {
    const std::string text = tpstrerror(err);
    // A search limited to position 0 is a prefix test. The next check wants text after " - ": for
    // TPEOS, more than 8 characters.
    EXPECT_EQ(text.rfind(std::string(names[err]) + " - ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::strlen(names[err]) + 3) << text;
  }
  EXPECT_EQ(std::string(tpstrerror(99)), "unknown error 99");
  EXPECT_EQ(std::string(tpstrerror(-3)), "unknown error -3");
}

TEST(Tpstrerror, AddsTheDetailOnlyToThisThreadsLatestError) {
  atmi::set_error(TPESYSTEM, "connection refused at //127.0.0.1:4000");
  EXPECT_EQ(std::string(tpstrerror(TPESYSTEM)),
            "TPESYSTEM - internal system error: connection refused at //127.0.0.1:4000");
  EXPECT_EQ(std::string(tpstrerror(TPEOS)), "TPEOS - operating system error") << "another number: no detail";
  atmi::set_error(TPESYSTEM);
  EXPECT_EQ(std::string(tpstrerror(TPESYSTEM)), "TPESYSTEM - internal system error")
      << "an empty detail: the name alone";
  atmi::set_error(TPETIME, "no reply in 5 s");
  tperrno = TPEPROTO;  // stored by hand: the detail no longer belongs
  EXPECT_EQ(std::string(tpstrerror(TPETIME)), "TPETIME - timed out");
}

TEST(Tpstrerror, TextStaysValidUntilTheNextCall) {
  const char *first = tpstrerror(TPEINVAL);
  const std::string copy = first;
  // Joined before the comparison, so the other thread's call has certainly happened by then.
  std::thread([] { tpstrerror(TPEMIB); }).join();
  EXPECT_EQ(std::string(first), copy) << "another thread's call does not overwrite it";
}

}  // namespace
