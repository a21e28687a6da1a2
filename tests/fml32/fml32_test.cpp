/*
 * Drives the fielded-buffer routines through their public calls and, where the in-memory layout
 * matters, reads or overwrites buffer words directly. Tests on sound buffers add fields, read them
 * back by id and occurrence, and compare results, error codes and value addresses with what was
 * put in. The damage tests build one buffer with a known layout, spoil a single word or byte, and
 * require the routines that meet it to refuse without changing anything. Failing calls report
 * through Ferror32, so several tests preset it before the call to be sure that the call itself set
 * the code.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "check_raw.h"
#include "fml32.h"
#include "fml32_codec.h"
#include "fml32_testutil.h"
#include "tpadm.h"

// C linkage keeps the name unmangled, so the linker can match a definition compiled as C.
extern "C" int c_header_round_trip(void);

using namespace fml32_test;
using namespace fml32::layout;

namespace {

// An id orders first by type and then by field number. The tests depend on this: both longs sort
// before the strings, and the strings before the carray, whatever their field numbers are.
const FLDID32 kShort = Fmkfldid32(FLD_SHORT, 1);
const FLDID32 kLongA = Fmkfldid32(FLD_LONG, 10);
const FLDID32 kLongB = Fmkfldid32(FLD_LONG, 11);
const FLDID32 kChar = Fmkfldid32(FLD_CHAR, 2);
const FLDID32 kFloat = Fmkfldid32(FLD_FLOAT, 3);
const FLDID32 kDouble = Fmkfldid32(FLD_DOUBLE, 4);
const FLDID32 kString = Fmkfldid32(FLD_STRING, 20);
const FLDID32 kCarray = Fmkfldid32(FLD_CARRAY, 30);

// Gives each test its own freshly initialised, empty buffer of kSize bytes. A failed Finit32 is a
// fatal failure in SetUp, so the test body is then not run.
class Fml32 : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 4096;
  // Must stay declared before fb, whose initialiser takes its pointer from this storage.
  Storage store{kSize};
  FBFR32 *fb = store.fbfr();
  void SetUp() override { ASSERT_EQ(Finit32(fb, kSize), 0); }
};

TEST(Fml32Headers, AreUsableFromC) { EXPECT_EQ(c_header_round_trip(), 0); }

TEST_F(Fml32, EmptyBufferReportsItsSizeAndHeaderOnly) {
  EXPECT_EQ(Fsizeof32(fb), long(kSize));
  // With no fields and no value bytes, Fneeded32 gives the cost of the header alone, which is what
  // an empty buffer has in use.
  EXPECT_EQ(Fused32(fb), Fneeded32(0, 0));
  EXPECT_EQ(Fielded32(fb), 1);
  EXPECT_EQ(Foccur32(fb, kLongA), 0);
}

// Each value type goes in and comes back byte for byte, with the length
// Fget32/Flen32/Ffind32 all agree on.
TEST_F(Fml32, EveryTypeComesBackAsStored) {
  const short s = -12345;
  const long lmin = LONG_MIN, lmax = LONG_MAX;
  const char c = '\xff';
  const float f = 1.5f;
  const double d = -2.25e300;
  const char carray[] = {'a', '\0', 'b'};
  struct Case {
    FLDID32 id;
    // For strings this includes the terminating zero, so "hello" is built with a length of 6.
    std::string value;  // the bytes Fget32 must give back
    FLDLEN32 len;       // what Fadd32 is passed (carray only)
  };
  // Turns a value into its object bytes, so that one string comparison serves numbers, strings and
  // carrays alike.
  auto raw = [](const auto &v) { return std::string(reinterpret_cast<const char *>(&v), sizeof v); };
  const Case cases[] = {
      {kShort, raw(s), 0},
      {kLongA, raw(lmin), 0},
      {kLongA, raw(lmax), 0},
      {kChar, raw(c), 0},
      {kFloat, raw(f), 0},
      {kDouble, raw(d), 0},
      {kString, std::string("hello", 6), 0},
      {kString, std::string("", 1), 0},
      {kCarray, std::string(carray, 3), 3},
      {kCarray, std::string(), 0},
  };
  for (const Case &c : cases) ASSERT_EQ(Fadd32(fb, c.id, c.value.data(), c.len), 0) << Fstrerror32(Ferror32);
  // Counts how often each id has been seen. The two kLongA cases are thus read back as occurrence
  // 0 (LONG_MIN) and occurrence 1 (LONG_MAX).
  std::map<FLDID32, int> occ;
  for (const Case &c : cases) {
    const int oc = occ[c.id]++;
    SCOPED_TRACE(testing::Message() << "field " << Fldno32(c.id) << " occurrence " << oc);
    char out[64];
    // Works in both directions: the capacity of out on the way in, the stored length on the way
    // out. It is reset for each case because the previous read has overwritten it.
    FLDLEN32 room = sizeof out;
    ASSERT_EQ(Fget32(fb, c.id, oc, out, &room), 0);
    EXPECT_EQ(std::string(out, room), c.value);
    EXPECT_EQ(Flen32(fb, c.id, oc), int(c.value.size()));
    FLDLEN32 flen = 0;
    const char *at = Ffind32(fb, c.id, oc, &flen);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(std::string(at, flen), c.value);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % alignof(double), 0u) << "stored values are aligned for direct use";
  }
  EXPECT_EQ(Fielded32(fb), 1);
}

TEST_F(Fml32, FieldsAreOrderedByIdAndOccurrencesByArrival) {
  // Added in reply order: one row after another.
  for (long row = 0; row < 4; ++row) {
    // Adding row by row means that from the second row on a lower id arrives while higher ones are
    // already stored, so the add has to insert before them instead of appending.
    ASSERT_EQ(add_long(fb, TA_SRVID, 100 + row), 0);
    ASSERT_EQ(Fadd32(fb, TA_SERVERNAME, ("srv" + std::to_string(row)).c_str(), 0), 0);
    ASSERT_EQ(Fadd32(fb, TA_STATE, "ACTive", 0), 0);
  }
  ASSERT_EQ(Fielded32(fb), 1);
  std::vector<FLDID32> ids;
  // The ids must be listed in ascending order here, since the address check below walks this list
  // and expects each value to lie beyond the previous one.
  for (FLDID32 id : {TA_SRVID, TA_STATE, TA_SERVERNAME})
    for (FLDOCC32 oc = 0; oc < Foccur32(fb, id); ++oc) ids.push_back(id);
  // Storage order: the value addresses grow with (id, occurrence).
  const char *prev = nullptr;
  // A missing key starts at 0, so the first lookup of each id asks for occurrence 0.
  std::map<FLDID32, FLDOCC32> next;
  for (FLDID32 id : ids) {
    const char *at = Ffind32(fb, id, next[id]++, nullptr);
    ASSERT_NE(at, nullptr);
    EXPECT_LT(prev, at);
    prev = at;
  }
  for (long row = 0; row < 4; ++row) {
    // Occurrence n of every field must still belong to row n; a reply with several rows is only
    // readable if the occurrences of its fields stay in step.
    EXPECT_EQ(get_long(fb, TA_SRVID, int(row)), 100 + row);
    char name[16];
    ASSERT_EQ(Fget32(fb, TA_SERVERNAME, int(row), name, nullptr), 0);
    EXPECT_EQ(std::string(name), "srv" + std::to_string(row));
  }
}

// Occurrences read in turn leave the hint on the next one, where the next
// read starts: never past the field's last occurrence, and an entry of
// another id after it, or the buffer's end, keeps the hint where it is.
TEST_F(Fml32, ReadingInTurnHintsTheNextOccurrence) {
  using namespace fml32::layout;
  for (long v : {1, 2, 3}) ASSERT_EQ(add_long(fb, kLongA, v), 0);
  ASSERT_EQ(add_long(fb, kLongB, 9), 0);
  // The steps below expect each id's hint to survive reads of the other id. In a shared slot,
  // reading kLongB would overwrite the hint of kLongA.
  ASSERT_NE(slot_of(kLongA), slot_of(kLongB));
  // The distance from one long entry to the next: the entry head plus the value. No padding is
  // added, because a long already fills whole alignment units.
  const std::uint32_t entry = kEntryHead + sizeof(long);
  struct Step {
    FLDID32 id;
    int oc;
    // The hint names the occurrence that the next read in turn would want and its offset from the
    // start of the buffer. After reading occurrence 0 of kLongA it holds occurrence 1 at kHeader +
    // entry. After occurrence 2 it stays on 2, since the entry that follows has another id.
    std::uint32_t hint_occ, hint_at;  // the id's hint after the read
  } steps[] = {
      {kLongA, 0, 1, kHeader + entry},     {kLongA, 1, 2, kHeader + 2 * entry},
      {kLongA, 2, 2, kHeader + 2 * entry},  // next is kLongB's entry
      {kLongB, 0, 0, kHeader + 3 * entry},  // the last entry
      {kLongA, 0, 1, kHeader + entry},      // back to the start: behind the hint
  };
  for (const Step &s : steps) {
    // kLongA was filled with 1, 2, 3, so its occurrence n holds n + 1.
    EXPECT_EQ(get_long(fb, s.id, s.oc), s.id == kLongB ? 9 : s.oc + 1);
    EXPECT_EQ(word(fb, slot_word(s.id, kSlotId)), s.id);
    EXPECT_EQ(word(fb, slot_word(s.id, kSlotOcc)), s.hint_occ) << Fldno32(s.id) << " " << s.oc;
    EXPECT_EQ(word(fb, slot_word(s.id, kSlotAt)), s.hint_at) << Fldno32(s.id) << " " << s.oc;
    EXPECT_EQ(Fielded32(fb), 1);
  }
  EXPECT_EQ(Foccur32(fb, kLongA), 3);
  long v = 0;
  // The hint now stands on occurrence 1. Asking for one past the last must walk on from there and
  // stop at kLongB's entry instead of returning its value.
  EXPECT_EQ(Fget32(fb, kLongA, 3, reinterpret_cast<char *>(&v), nullptr), -1);
  EXPECT_EQ(Ferror32, FNOTPRES);
  // An add after reads in turn lands after the last occurrence.
  ASSERT_EQ(add_long(fb, kLongA, 4), 0);
  EXPECT_EQ(get_long(fb, kLongA, 3), 4);
  EXPECT_EQ(get_long(fb, kLongB, 0), 9);
}

// Adds and reads in a scrambled order against a model: the lookup hint and
// the insertion point must never make a read return the wrong occurrence.
TEST(Fml32Hint, ScrambledAddsAndReadsAgreeWithAModel) {
  // Room for the worst case: if all 600 steps were adds of 16-byte entries they would take 9,600
  // bytes, so no add can fail for lack of space.
  Storage store{16384};
  FBFR32 *fb = store.fbfr();
  ASSERT_EQ(Finit32(fb, 16384), 0);
  // Fields 10 and 99 share a hint slot, the others have their own.
  const FLDID32 ids[] = {kLongA, kLongB, Fmkfldid32(FLD_LONG, 7), Fmkfldid32(FLD_LONG, 99)};
  // Guards the premise of the test. Two ids in one slot keep replacing each other's hint, so a
  // lookup must notice when the slot holds the other id.
  ASSERT_EQ(slot_of(ids[0]), slot_of(ids[3]));
  ASSERT_NE(slot_of(ids[0]), slot_of(ids[1]));
  std::map<FLDID32, std::vector<long>> model;
  // A fixed seed gives the same sequence on every run, so a failing step number can be reproduced.
  unsigned seed = 12345;
  // A linear congruential generator that relies on unsigned wrap-around. It returns bits 16 to 30,
  // a value from 0 to 32767, because the low bits of such a generator repeat after short periods.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int step = 0; step < 600; ++step) {
    const FLDID32 id = ids[next() % 4];
    // About two steps in three add a value, so the buffer grows while reads of random occurrences
    // move the hints about.
    if (next() % 3 != 0) {
      const long v = long(next());
      ASSERT_EQ(add_long(fb, id, v), 0) << Fstrerror32(Ferror32);
      model[id].push_back(v);
    } else if (!model[id].empty()) {
      const auto oc = int(next() % model[id].size());
      ASSERT_EQ(get_long(fb, id, oc), model[id][oc]) << "step " << step;
    }
    ASSERT_EQ(Fielded32(fb), 1) << "step " << step;
  }
  // The emptiness test above creates a model entry even for an id never added, so the vector may
  // be empty; Foccur32 must then answer 0, not fail.
  for (const auto &[id, values] : model) {
    ASSERT_EQ(Foccur32(fb, id), FLDOCC32(values.size()));
    // Reading from the last occurrence down puts each wanted entry behind the hint left by the
    // read before, the opposite of reading in turn.
    for (std::size_t oc = values.size(); oc-- > 0;) EXPECT_EQ(get_long(fb, id, int(oc)), values[oc]);
  }
}

TEST_F(Fml32, AddingAValueTakenFromTheSameBufferCopiesIt) {
  ASSERT_EQ(Fadd32(fb, kString, "first", 0), 0);
  ASSERT_EQ(add_long(fb, kLongA, 1), 0);  // the string insert below moves nothing: strings sort after
  ASSERT_EQ(Fadd32(fb, kCarray, "xyz", 3), 0);
  // Points into the buffer itself, not at a copy, so the next add moves the very bytes it is asked
  // to store.
  const char *first = Ffind32(fb, kString, 0, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(Fadd32(fb, Fmkfldid32(FLD_STRING, 5), first, 0), 0);  // inserted before kString: moves it
  char out[16];
  ASSERT_EQ(Fget32(fb, Fmkfldid32(FLD_STRING, 5), 0, out, nullptr), 0);
  EXPECT_STREQ(out, "first");
}

TEST_F(Fml32, MaxlenLimitsTheCopyAndReportsItsLength) {
  ASSERT_EQ(Fadd32(fb, kString, "abcdef", 0), 0);
  struct Case {
    FLDLEN32 room;
    int rc;
    FLDLEN32 after;
  };
  // The stored string takes 7 bytes with its zero. A room of 7 just fits and a room of 100 is cut
  // down to 7, while 6 is one byte short: the call fails and leaves the caller's 6 as it was.
  for (const Case c : {Case{7, 0, 7}, Case{100, 0, 7}, Case{6, -1, 6}, Case{0, -1, 0}}) {
    SCOPED_TRACE(c.room);
    char out[16];
    // The filler makes any write by a refused call visible.
    std::memset(out, '#', sizeof out);
    FLDLEN32 room = c.room;
    ASSERT_EQ(Fget32(fb, kString, 0, out, &room), c.rc);
    EXPECT_EQ(room, c.after);
    if (c.rc == 0) {
      EXPECT_STREQ(out, "abcdef");
    } else {
      EXPECT_EQ(Ferror32, FTOOLONG);
      EXPECT_EQ(out[0], '#') << "a refused copy writes nothing";
    }
  }
}

TEST_F(Fml32, FailuresSetTheirOwnErrorAndChangeNothing) {
  ASSERT_EQ(add_long(fb, kLongA, 5), 0);
  ASSERT_EQ(Fadd32(fb, kString, "x", 0), 0);
  long out = 0;
  char *o = reinterpret_cast<char *>(&out);
  const long five = 5;
  const char *v = reinterpret_cast<const char *>(&five);
  struct Case {
    const char *what;
    // Returns long so that calls of different result types fit one table; the Ffind32 case maps a
    // null pointer to -1 to match.
    std::function<long()> call;
    int err;
  };
  const Case cases[] = {
      {"Fget32 of an absent field", [&] { return Fget32(fb, kLongB, 0, o, nullptr); }, FNOTPRES},
      {"Fget32 past the last occurrence", [&] { return Fget32(fb, kLongA, 1, o, nullptr); }, FNOTPRES},
      {"Fget32 of a negative occurrence", [&] { return Fget32(fb, kLongA, -1, o, nullptr); }, FEINVAL},
      {"Fget32 into null", [&] { return Fget32(fb, kLongA, 0, nullptr, nullptr); }, FEINVAL},
      {"Fget32 of field number 0", [&] { return Fget32(fb, Fmkfldid32(FLD_LONG, 0), 0, o, nullptr); }, FBADFLD},
      {"Fget32 from a null buffer", [&] { return Fget32(nullptr, kLongA, 0, o, nullptr); }, FNOTFLD},
      {"Fadd32 of an unknown type", [&] { return Fadd32(fb, Fmkfldid32(7, 1), v, 0); }, FBADFLD},
      {"Fadd32 of the highest type", [&] { return Fadd32(fb, Fmkfldid32(127, 1), v, 0); }, FBADFLD},
      {"Fadd32 of field number 0", [&] { return Fadd32(fb, Fmkfldid32(FLD_LONG, 0), v, 0); }, FBADFLD},
      {"Fadd32 of BADFLDID", [&] { return Fadd32(fb, BADFLDID, v, 0); }, FBADFLD},
      {"Fadd32 of a null value", [&] { return Fadd32(fb, kLongA, nullptr, 0); }, FEINVAL},
      {"Fadd32 to a null buffer", [&] { return Fadd32(nullptr, kLongA, v, 0); }, FNOTFLD},
      {"Fadd32 of more than the room left", [&] { return Fadd32(fb, kCarray, v, kSize); }, FNOSPACE},
      {"Fadd32 of a carray of absurd length", [&] { return Fadd32(fb, kCarray, v, 0xffffffffu); }, FNOSPACE},
      {"Flen32 of an absent field", [&] { return Flen32(fb, kLongB, 0); }, FNOTPRES},
      {"Foccur32 of an unknown type", [&] { return Foccur32(fb, Fmkfldid32(9, 1)); }, FBADFLD},
      {"Ffind32 of an absent occurrence", [&] { return Ffind32(fb, kString, 1, nullptr) ? 0L : -1L; }, FNOTPRES},
      {"Fused32 of a null buffer", [&] { return Fused32(nullptr); }, FNOTFLD},
  };
  const auto before = store.snapshot(kSize);
  const long used = Fused32(fb);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Preset to a code that no case expects, so an error left over from the previous case cannot
    // pass for the right one.
    Ferror32 = FMINVAL;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(Ferror32, c.err) << Fstrerror32(Ferror32);
    // Header words (the lookup hint) may change on a read; fields may not.
    EXPECT_EQ(std::memcmp(before.data() + kHeader, store.bytes() + kHeader, kSize - kHeader), 0);
    // The used length is a header word, which the comparison above skips, so it is checked
    // separately.
    EXPECT_EQ(Fused32(fb), used);
  }
}

TEST_F(Fml32, AFullBufferRefusesTheNextFieldButKeepsItsFields) {
  Storage small{256};
  FBFR32 *f = small.fbfr();
  // The limit is the length given here, not the 256 bytes of storage behind it. Two longs use it
  // up, and the third add must fail although the memory itself would have room.
  ASSERT_EQ(Finit32(f, Fneeded32(2, 2 * sizeof(long))), 0);
  ASSERT_EQ(add_long(f, kLongA, 1), 0);
  ASSERT_EQ(add_long(f, kLongA, 2), 0);
  EXPECT_EQ(add_long(f, kLongA, 3), -1);
  EXPECT_EQ(Ferror32, FNOSPACE);
  EXPECT_EQ(Foccur32(f, kLongA), 2);
  EXPECT_EQ(get_long(f, kLongA, 1), 2);
}

TEST(Fml32Init, RefusesWhatCannotHoldAnEmptyBuffer) {
  Storage s(256);
  struct Case {
    FBFR32 *where;
    FLDLEN32 len;
    int err;
  };
  // The second case is one byte less than an empty buffer needs, and the exact size is accepted
  // after the loop; together they fix the boundary. The fourth pointer is 4 bytes off, too little
  // for the alignment that the buffer requires.
  const Case cases[] = {
      {nullptr, 256, FEINVAL},
      {s.fbfr(), FLDLEN32(Fneeded32(0, 0) - 1), FNOSPACE},
      {s.fbfr(), 0, FNOSPACE},
      {reinterpret_cast<FBFR32 *>(s.bytes() + 4), 128, FALIGNERR},
      {s.fbfr(), FLDLEN32(MAXFBLEN32) + 1, FEINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    EXPECT_EQ(Finit32(c.where, c.len), -1);
    EXPECT_EQ(Ferror32, c.err);
  }
  ASSERT_EQ(Finit32(s.fbfr(), FLDLEN32(Fneeded32(0, 0))), 0);
  EXPECT_EQ(Fielded32(s.fbfr()), 1);
  EXPECT_EQ(Fused32(reinterpret_cast<FBFR32 *>(s.bytes() + 4)), -1);
  EXPECT_EQ(Ferror32, FALIGNERR);
}

// A buffer of Fneeded32(F, V) bytes takes F fields of V bytes in all, for
// the worst padding too (values one byte past an alignment boundary).
TEST(Fml32Needed, IsEnoughForThatManyFieldsAndBytes) {
  for (int fields : {0, 1, 7, 100})
    for (FLDLEN32 each : {0u, 1u, 9u, 100u}) {
      SCOPED_TRACE(testing::Message() << fields << " fields of " << each);
      // The second argument is the total over all fields, not the size of one. A 9-byte value
      // takes 24 bytes, an 8-byte head and the value padded to 16, so 100 of them need 2,400 bytes
      // beyond the header although only 900 are values.
      const long need = Fneeded32(fields, FLDLEN32(fields) * each);
      ASSERT_GT(need, 0);
      // Storage rounds its size up, so the loop below proves something only because Finit32 is
      // told the exact need.
      Storage s{std::size_t(need)};
      ASSERT_EQ(Finit32(s.fbfr(), FLDLEN32(need)), 0);
      const std::string value(each, 'v');
      for (int i = 0; i < fields; ++i) ASSERT_EQ(Fadd32(s.fbfr(), kCarray, value.data(), each), 0) << "field " << i;
    }
  EXPECT_EQ(Fneeded(3, 40), Fneeded32(3, 40));
}

TEST(Fml32Needed, RefusesNegativeOrAbsurdCounts) {
  struct Case {
    FLDOCC32 f;
    FLDLEN32 v;
  };
  // In the last case the value bytes alone equal the largest buffer, so the header and the entry's
  // own head push the total over it. The huge counts must be refused too and not wrap round to a
  // small sum.
  for (const Case c : {Case{-1, 0}, Case{INT_MAX, 0}, Case{0, 0xffffffffu}, Case{1, FLDLEN32(MAXFBLEN32)}}) {
    SCOPED_TRACE(testing::Message() << c.f << ", " << c.v);
    Ferror32 = FMINVAL;
    EXPECT_EQ(Fneeded32(c.f, c.v), -1);
    EXPECT_EQ(Ferror32, FEINVAL);
  }
  EXPECT_EQ(Fneeded(-5, 10), -1);
  EXPECT_EQ(Ferror32, FEINVAL);
}

// A small buffer whose layout the damage cases below know, H the header:
//   H long A=1 | H+16 long B=2 | H+32 string "hello" | H+48 carray "abc" | used H+64
class DamagedBuffer : public ::testing::Test {
 public:
  static constexpr std::size_t kSize = 512;
  // Each entry is 16 bytes: the id at +0, the length at +4 and the value from +8, padded to 8.
  // That holds for the 8-byte longs, for "hello" with its zero (6 bytes) and for "abc" (3 bytes).
  // These offsets are public because the damage table outside the class uses them.
  static constexpr std::uint32_t kAtA = kHeader, kAtB = kHeader + 16, kAtS = kHeader + 32, kAtK = kHeader + 48,
                                 kUsed = kHeader + 64;

 protected:
  Storage store{kSize};
  FBFR32 *fb = store.fbfr();
  void SetUp() override {
    ASSERT_EQ(Finit32(fb, kSize), 0);
    ASSERT_EQ(add_long(fb, kLongA, 1), 0);
    ASSERT_EQ(add_long(fb, kLongB, 2), 0);
    ASSERT_EQ(Fadd32(fb, kString, "hello", 0), 0);
    ASSERT_EQ(Fadd32(fb, kCarray, "abc", 3), 0);
    // Pins the layout that the offsets assume. If it changed, the damage would land on other words
    // and the tests would prove nothing.
    ASSERT_EQ(word(fb, kOffUsed), kUsed);
    ASSERT_EQ(word(fb, kAtS), kString);
    // Without hints every lookup below walks from the first entry.
    clear_hints(fb);
    ASSERT_EQ(Fielded32(fb), 1);
  }
};

// One way to spoil the buffer. The table is built before any fixture exists, so apply is handed
// the buffer when the test runs and cannot capture it.
struct Damage {
  const char *what;
  std::function<void(FBFR32 *)> apply;
  bool in_header;  // seen by the O(1) check every routine makes
  FLDID32 probe;   // a lookup of this id meets the damage
  FLDID32 insert;  // and so does the insertion of this one
};
// GoogleTest finds this by argument-dependent lookup and prints the description; without it a
// failure would show the parameter as raw bytes.
void PrintTo(const Damage &d, std::ostream *os) { *os << d.what; }

const FLDID32 kString21 = Fmkfldid32(FLD_STRING, 21);  // goes between the string and the carray

class DamagedBufferIsRefused : public DamagedBuffer, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedBufferIsRefused, ByEveryRoutineThatMeetsTheDamage) {
  const Damage &d = GetParam();
  d.apply(fb);
  // Taken after the damage, so the final comparison shows that the refused calls neither altered
  // nor repaired anything.
  const auto before = store.snapshot(kSize);
  EXPECT_EQ(Fielded32(fb), 0);
  EXPECT_FALSE(fml32::check_raw(fb, kSize));
  // Starts with contents so that a refused encode can be seen to leave the caller's vector at its
  // old length.
  std::vector<unsigned char> out{1, 2, 3};
  EXPECT_FALSE(fml32::encode(fb, out));
  EXPECT_EQ(out.size(), 3u);
  char loc[kSize];  // room for whatever a damaged length claims
  EXPECT_EQ(Fget32(fb, d.probe, 0, loc, nullptr), -1);
  EXPECT_EQ(Ferror32, FNOTFLD);
  EXPECT_EQ(Foccur32(fb, d.probe), -1);
  EXPECT_EQ(Flen32(fb, d.probe, 0), -1);
  EXPECT_EQ(Ffind32(fb, d.probe, 0, nullptr), nullptr);
  EXPECT_EQ(Fadd32(fb, d.insert, "new", 0), -1);
  EXPECT_EQ(Ferror32, FNOTFLD);
  // A fault in the header must stop even the calls that look at no particular field. Carray 99
  // sorts after every stored entry, so that add goes to the end and has no need to walk the
  // entries.
  if (d.in_header) {
    EXPECT_EQ(Fused32(fb), -1);
    EXPECT_EQ(Fsizeof32(fb), -1);
    EXPECT_EQ(Fadd32(fb, Fmkfldid32(FLD_CARRAY, 99), "new", 3), -1) << "appending too";
  }
  EXPECT_EQ(store.snapshot(kSize), before) << "a refused call changes nothing";
}

using U = std::uint32_t;
using D = DamagedBuffer;
// Header damage: any id will do.  Entry damage: the carray is last, so
// reaching it walks every entry, and so does finding kString21's place.
// Hint damage: only the routines that consult that field's hint see it.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedBufferIsRefused,
    ::testing::Values(
        Damage{"magic flipped", [](FBFR32 *f) { set_word(f, kOffMagic, word(f, kOffMagic) ^ 1); }, true, kCarray,
               kString21},
        Damage{"used beyond size", [](FBFR32 *f) { set_word(f, kOffUsed, U(D::kSize + 8)); }, true, kCarray, kString21},
        Damage{"used not aligned", [](FBFR32 *f) { set_word(f, kOffUsed, D::kUsed - 4); }, true, kCarray, kString21},
        Damage{"used below the header", [](FBFR32 *f) { set_word(f, kOffUsed, 8); }, true, kCarray, kString21},
        Damage{"size below used", [](FBFR32 *f) { set_word(f, kOffSize, D::kUsed - 8); }, true, kCarray, kString21},
        Damage{"size beyond the largest buffer", [](FBFR32 *f) { set_word(f, kOffSize, U(MAXFBLEN32) + 8); }, true,
               kCarray, kString21},
        Damage{"last entry offset not on the last entry", [](FBFR32 *f) { set_word(f, kOffLast, D::kAtS); }, true,
               kCarray, kString21},
        Damage{"last entry running past used", [](FBFR32 *f) { set_word(f, D::kAtK + 4, 1000); }, true, kCarray,
               kString21},
        Damage{"empty buffer with a last entry", [](FBFR32 *f) { set_word(f, kOffUsed, kHeader); }, true, kCarray,
               kString21},
        Damage{"ids out of order", [](FBFR32 *f) { set_word(f, D::kAtA, kLongB), set_word(f, D::kAtB, kLongA); }, false,
               kCarray, kString21},
        Damage{"long of the wrong length", [](FBFR32 *f) { set_word(f, D::kAtA + 4, 4); }, false, kCarray, kString21},
        Damage{"entry of field number 0", [](FBFR32 *f) { set_word(f, D::kAtA, Fmkfldid32(FLD_LONG, 0)); }, false,
               kCarray, kString21},
        Damage{"entry of an unknown type", [](FBFR32 *f) { set_word(f, D::kAtB, Fmkfldid32(7, 11)); }, false, kCarray,
               kString21},
        Damage{"string without its zero", [](FBFR32 *f) { reinterpret_cast<char *>(f)[D::kAtS + 8 + 5] = '!'; }, false,
               kCarray, kString21},
        Damage{"string of length 0", [](FBFR32 *f) { set_word(f, D::kAtS + 4, 0); }, false, kCarray, kString21},
        Damage{"entry length running past the end", [](FBFR32 *f) { set_word(f, D::kAtS + 4, 1000); }, false, kCarray,
               kString21},
        // Inside the buffer's size but past its used length, over the carray.
        Damage{"entry length past used within size", [](FBFR32 *f) { set_word(f, D::kAtS + 4, 25); }, false, kString,
               kString21},
        Damage{"entry length near 2^32", [](FBFR32 *f) { set_word(f, D::kAtS + 4, 0xfffffffau); }, false, kCarray,
               kString21},
        Damage{"hint at used", [](FBFR32 *f) { set_hint(f, kString, 0, D::kUsed); }, false, kString, kString},
        Damage{"hint far outside", [](FBFR32 *f) { set_hint(f, kString, 0, 0xfffffff8u); }, false, kString, kString},
        Damage{"hint inside the header", [](FBFR32 *f) { set_hint(f, kString, 0, 8); }, false, kString, kString},
        Damage{"hint not aligned", [](FBFR32 *f) { set_hint(f, kString, 0, D::kAtS + 4); }, false, kString, kString},
        Damage{"hint on an entry of another id", [](FBFR32 *f) { set_hint(f, kString, 0, D::kAtA); }, false, kString,
               kString},
        Damage{"hint with an impossible occurrence", [](FBFR32 *f) { set_hint(f, kString, 1000, D::kAtS); }, false,
               kString, kString}),
    [](const auto &info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so "magic
      // flipped" becomes "magic_flipped". The results must also be unique, so two descriptions may
      // not differ in punctuation alone.
      std::string name = info.param.what;
      for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Hint damage that is plausible for the routines that use it can only be
// seen by a full walk; those that do walk must refuse it.
TEST_F(DamagedBuffer, ImplausibleHintsAreCaughtByTheFullChecks) {
  struct Case {
    const char *what;
    std::function<void()> apply;
  };
  // Each hint points at the real entry of kLongB, so its offset is sound; what is wrong is the
  // occurrence, the slot or the id. The first, for example, claims occurrence 1 where occurrence 0
  // is stored.
  const Case cases[] = {
      {"wrong occurrence", [&] { set_hint(fb, kLongB, 1, kAtB); }},
      {"id in another id's slot",
       [&] {
         // Takes the slot after the right one, wrapping from the last to the first so that the
         // write stays inside the table.
         const std::size_t other = kOffSlots + ((slot_of(kLongB) + 1) % kSlots) * kSlotSize;
         set_word(fb, other + kSlotId, kLongB), set_word(fb, other + kSlotAt, kAtB);
       }},
      {"hint of an id that is not there", [&] { set_hint(fb, kChar, 0, kAtB); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Wipes the previous case's hint, so each refusal is due to the one hint under test.
    clear_hints(fb);
    c.apply();
    EXPECT_EQ(Fielded32(fb), 0);
    EXPECT_FALSE(fml32::check_raw(fb, kSize));
    std::vector<unsigned char> out;
    EXPECT_FALSE(fml32::encode(fb, out));
  }
}

TEST_F(DamagedBuffer, CheckRawRefusesASizeBeyondTheMemoryGiven) {
  EXPECT_TRUE(fml32::check_raw(fb, kSize));
  // The buffer records a size of 512, so being told that only 504 bytes are there must be enough
  // to refuse it, even though its entries end well before that.
  EXPECT_FALSE(fml32::check_raw(fb, kSize - 8));
  EXPECT_FALSE(fml32::check_raw(fb, kHeader - 1));
  EXPECT_FALSE(fml32::check_raw(nullptr, kSize));
}

TEST(Fml32Errors, EveryNumberHasAText) {
  struct Case {
    int err;
    const char *name;
  };
  const Case cases[] = {{FMINVAL, "FMINVAL"},   {FALIGNERR, "FALIGNERR"}, {FNOTFLD, "FNOTFLD"},  {FNOSPACE, "FNOSPACE"},
                        {FNOTPRES, "FNOTPRES"}, {FBADFLD, "FBADFLD"},     {FTYPERR, "FTYPERR"},  {FEUNIX, "FEUNIX"},
                        {FMALLOC, "FMALLOC"},   {FEINVAL, "FEINVAL"},     {FTOOLONG, "FTOOLONG"}};
  // rfind with position 0 can match only at the start, so this asks whether the text begins with
  // the constant's name followed by " - ".
  for (const Case &c : cases)
    EXPECT_EQ(std::string(Fstrerror32(c.err)).rfind(std::string(c.name) + " - ", 0), 0u) << Fstrerror32(c.err);
  EXPECT_EQ(std::string(Fstrerror32(99)), "unknown FML32 error 99");
  EXPECT_EQ(std::string(Fstrerror32(-1)), "unknown FML32 error -1");
}

TEST(Fml32Errors, AreKeptPerThread) {
  Ferror32 = FMINVAL;
  int seen_there = -1;
  // The join comes before seen_there is read, so the two threads do not touch it at the same time.
  std::thread([&] {
    // Both the buffer and the destination are null. The expected FNOTFLD, not FEINVAL, shows that
    // the buffer is judged first.
    Fget32(nullptr, kLongA, 0, nullptr, nullptr);
    seen_there = Ferror32;
  }).join();
  EXPECT_EQ(seen_there, FNOTFLD);
  // The other thread's failure must not reach this thread's copy, which still holds the value set
  // at the start.
  EXPECT_EQ(Ferror32, FMINVAL);
}

}  // namespace
