/*
 * Exercises the FML32 wire codec in both directions and the check of raw buffers. Fielded buffers
 * built with the ordinary routines are encoded, the bytes go through check(), and decode() takes
 * the Checked object that check() filled in, so a decode depends on a check before it. Results are
 * compared with the source buffer, or with encodings put together by hand. Refusals are tested by
 * setting Ferror32 beforehand and comparing snapshots of the destination, which must not change.
 * The last test damages a sound buffer byte by byte and walks whatever check_raw still accepts.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "check_raw.h"
#include "fml32.h"
#include "fml32_codec.h"
#include "fml32_testutil.h"
#include "tpadm.h"

using namespace fml32_test;
using Bytes = std::vector<unsigned char>;

namespace {

// kLong sorts before kString. Hand-built encodings rely on this, since fields must stand in
// ascending id order; the case ids_decreasing puts the same two the other way round.
const FLDID32 kLong = Fmkfldid32(FLD_LONG, 1);
const FLDID32 kString = Fmkfldid32(FLD_STRING, 2);
const FLDID32 kCarrayValue = Fmkfldid32(FLD_CARRAY, 9);

// Builds an encoding by hand: "FMLE", count, then (id, len, bytes) each.
struct Wire {
  // The count stays 0 until count() is called. Appending a field does not raise it, so a test can
  // state a count that disagrees with the fields that follow.
  Bytes b{'F', 'M', 'L', 'E', 0, 0, 0, 0};
  Wire &u32(std::uint32_t v) {
    // Most significant byte first, whatever the host's order: 100 is appended as 0, 0, 0, 100.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
    return *this;
  }
  // Overwrites bytes 4 to 7 in place instead of appending, so it may be called before or after the
  // fields.
  Wire &count(std::uint32_t n) {
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
    return *this;
  }
  // The length is that of the value alone, and no padding follows: {'a', 'b', 0} gives 8 bytes of
  // id and length, then 3 of value. To state a false length, a test writes the head with u32()
  // instead.
  Wire &field(FLDID32 id, const Bytes &value) {
    u32(id).u32(static_cast<std::uint32_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
    return *this;
  }
};

Bytes be64(std::int64_t v) {
  Bytes out;
  // The shift is done on the unsigned value, so a negative number yields its two's complement
  // bytes: -2 becomes seven bytes 0xff and then 0xfe.
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> s));
  return out;
}

// A receiver's way with the bytes: checked in full, then what was checked
// decoded.  The size is -1 when the check refuses them.
long checked_size(const unsigned char *data, std::size_t len) {
  fml32::Checked enc;
  return fml32::check(data, len, enc) ? enc.size() : -1;
}
bool check_and_decode(const unsigned char *data, std::size_t len, FBFR32 *fbfr) {
  fml32::Checked enc;
  // When check() refuses, decode() is not reached, so fbfr is untouched and Ferror32 is the one
  // check() set.
  return fml32::check(data, len, enc) && fml32::decode(enc, fbfr);
}

class Codec : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 64 * 1024;
  Storage src{kSize}, dst{kSize};
  void SetUp() override {
    ASSERT_EQ(Finit32(src.fbfr(), kSize), 0);
    ASSERT_EQ(Finit32(dst.fbfr(), kSize), 0);
  }
  // A reply as the management service gives it: rows of interleaved fields.
  void fill_reply(int rows) {
    // ASSERT_EQ leaves only this helper, not the test that called it; a failure here still marks
    // the test as failed.
    FBFR32 *f = src.fbfr();
    ASSERT_EQ(add_long(f, TA_OCCURS, rows), 0);
    for (int r = 0; r < rows; ++r) {
      // The first two rows carry the extreme longs, the others their row number, so three rows
      // give LONG_MIN, LONG_MAX and 2.
      ASSERT_EQ(add_long(f, TA_SRVID, r == 0 ? LONG_MIN : r == 1 ? LONG_MAX : r), 0);
      ASSERT_EQ(Fadd32(f, TA_SERVERNAME, ("/app/bin/server" + std::to_string(r)).c_str(), 0), 0);
      ASSERT_EQ(Fadd32(f, TA_SRVGRP, "GRP1", 0), 0);
      ASSERT_EQ(Fadd32(f, TA_STATE, r % 2 ? "ACTive" : "INActive", 0), 0);
      ASSERT_EQ(Fadd32(f, TA_LMID, "", 0), 0);
    }
  }
  Bytes encoded() {
    Bytes out;
    // EXPECT, because the ASSERT macros return without a value and cannot stand in a function that
    // returns Bytes.
    EXPECT_TRUE(fml32::encode(src.fbfr(), out));
    return out;
  }
};

TEST_F(Codec, RoundTripKeepsEveryFieldAndOccurrence) {
  fill_reply(40);
  const short s = -3;
  const double d = 6.02e23;
  const float fl = -0.5f;
  ASSERT_EQ(Fadd32(src.fbfr(), Fmkfldid32(FLD_SHORT, 1), reinterpret_cast<const char *>(&s), 0), 0);
  ASSERT_EQ(Fadd32(src.fbfr(), Fmkfldid32(FLD_DOUBLE, 1), reinterpret_cast<const char *>(&d), 0), 0);
  ASSERT_EQ(Fadd32(src.fbfr(), Fmkfldid32(FLD_FLOAT, 1), reinterpret_cast<const char *>(&fl), 0), 0);
  ASSERT_EQ(Fadd32(src.fbfr(), Fmkfldid32(FLD_CHAR, 1), "z", 0), 0);
  ASSERT_EQ(Fadd32(src.fbfr(), Fmkfldid32(FLD_CARRAY, 1), "a\0b", 3), 0);
  const Bytes wire = encoded();
  const long need = checked_size(wire.data(), wire.size());
  // The size check() computes from the wire is the size of the decoded buffer, not of the wire
  // bytes, which is why it can be compared with the source's Fused32.
  EXPECT_EQ(need, Fused32(src.fbfr())) << "same layout on both sides: the same bytes in use";
  ASSERT_TRUE(check_and_decode(wire.data(), wire.size(), dst.fbfr()));
  EXPECT_EQ(Fielded32(dst.fbfr()), 1);
  EXPECT_EQ(Fused32(dst.fbfr()), Fused32(src.fbfr()));
  // Same fields in the same order, padding included: the used bytes match.
  const long used = Fused32(src.fbfr());
  // The comparison starts after the header; it covers the fields' own bytes.
  EXPECT_EQ(std::memcmp(src.bytes() + fml32::layout::kHeader, dst.bytes() + fml32::layout::kHeader,
                        std::size_t(used) - fml32::layout::kHeader),
            0);
  EXPECT_EQ(get_long(dst.fbfr(), TA_SRVID, 0), LONG_MIN);
  EXPECT_EQ(get_long(dst.fbfr(), TA_SRVID, 1), LONG_MAX);
  EXPECT_EQ(Foccur32(dst.fbfr(), TA_LMID), 40);
}

// decode leaves hints in the buffer it writes: they must stay sound when
// fields are inserted before them and when two ids share a slot.
TEST_F(Codec, HintsADecodedBufferStartsWithHoldThroughInsertsAndReads) {
  using fml32::layout::slot_of;
  FLDID32 shared = 0;  // a long field after kLong in kLong's hint slot
  // Starts at 2 because kLong is number 1 and would match itself. The search runs until a number
  // falls into kLong's slot, so it needs no knowledge of how slots are computed.
  for (long n = 2; shared == 0; ++n)
    if (slot_of(Fmkfldid32(FLD_LONG, n)) == slot_of(kLong)) shared = Fmkfldid32(FLD_LONG, n);
  FBFR32 *f = src.fbfr();
  for (long v : {10, 11, 12}) ASSERT_EQ(add_long(f, kLong, v), 0);
  for (long v : {20, 21}) ASSERT_EQ(add_long(f, shared, v), 0);
  for (const char *t : {"a", "bb"}) ASSERT_EQ(Fadd32(f, kString, t, 0), 0);
  const Bytes wire = encoded();
  ASSERT_TRUE(check_and_decode(wire.data(), wire.size(), dst.fbfr()));
  FBFR32 *d = dst.fbfr();
  EXPECT_EQ(Fielded32(d), 1);
  // Inserted before the hinted entries of shared and kString: they move.
  ASSERT_EQ(add_long(d, kLong, 13), 0);
  EXPECT_EQ(Fielded32(d), 1);
  for (int pass = 0; pass < 2; ++pass) {  // backwards, then forwards
    // kLong now has the occurrences 10, 11, 12 and 13, hence 10 + oc; shared and kString have two
    // each, hence the guard below. Reading kLong and shared in turn makes the two ids compete for
    // their common slot, while the backward pass asks for occurrences earlier than the one just
    // read.
    for (int i = 0; i < 4; ++i) {
      const int oc = pass == 0 ? 3 - i : i;
      EXPECT_EQ(get_long(d, kLong, oc), 10 + oc);
      if (oc < 2) {
        EXPECT_EQ(get_long(d, shared, oc), 20 + oc);
        EXPECT_STREQ(Ffind32(d, kString, oc, nullptr), oc == 0 ? "a" : "bb");
      }
    }
    EXPECT_EQ(Fielded32(d), 1);
  }
  EXPECT_EQ(Foccur32(d, kLong), 4);
  EXPECT_EQ(Foccur32(d, shared), 2);
  EXPECT_EQ(Foccur32(d, kString), 2);
}

// Buffers whose last field is the smallest of its kind: the encoding then
// ends right after that field's head or its one byte, and a check of the
// room left that is off by one refuses it.
struct Field {
  FLDID32 id;
  Bytes value;  // as stored; a long's 8 native bytes
};
struct Shape {
  const char *what;
  std::vector<Field> fields;
};
void PrintTo(const Shape &s, std::ostream *os) { *os << s.what; }

// The host's byte order, as Fadd32 reads a long from memory; be64() gives the form on the wire.
Bytes native_long(long v) {
  return Bytes(reinterpret_cast<const unsigned char *>(&v), reinterpret_cast<const unsigned char *>(&v) + sizeof v);
}

class RoundTrip : public ::testing::TestWithParam<Shape> {};

TEST_P(RoundTrip, GivesBackTheSameFieldsAndBytes) {
  constexpr std::size_t kSize = 4096;
  Storage src{kSize}, dst{kSize};
  ASSERT_EQ(Finit32(src.fbfr(), kSize), 0);
  ASSERT_EQ(Finit32(dst.fbfr(), kSize), 0);
  for (const Field &f : GetParam().fields) {
    // data() of an empty vector may be null, so an empty value is passed as a valid pointer with
    // length 0.
    const char *value = f.value.empty() ? "" : reinterpret_cast<const char *>(f.value.data());
    ASSERT_EQ(Fadd32(src.fbfr(), f.id, value, FLDLEN32(f.value.size())), 0) << Fstrerror32(Ferror32);
  }
  Bytes wire;
  ASSERT_TRUE(fml32::encode(src.fbfr(), wire));
  EXPECT_EQ(checked_size(wire.data(), wire.size()), Fused32(src.fbfr()));
  ASSERT_TRUE(check_and_decode(wire.data(), wire.size(), dst.fbfr())) << Fstrerror32(Ferror32);
  EXPECT_EQ(Fielded32(dst.fbfr()), 1);
  ASSERT_EQ(Fused32(dst.fbfr()), Fused32(src.fbfr()));
  const auto used = std::size_t(Fused32(src.fbfr()));
  EXPECT_EQ(std::memcmp(src.bytes() + fml32::layout::kHeader, dst.bytes() + fml32::layout::kHeader,
                        used - fml32::layout::kHeader),
            0);
  std::map<FLDID32, FLDOCC32> occ;
  for (const Field &f : GetParam().fields) {
    // Counts how often an id has come up so far: the first field of an id is looked up as
    // occurrence 0, the next one as 1.
    const FLDOCC32 oc = occ[f.id]++;
    FLDLEN32 len = 0;
    const char *at = Ffind32(dst.fbfr(), f.id, oc, &len);
    ASSERT_NE(at, nullptr) << "field " << Fldno32(f.id) << " occurrence " << oc;
    EXPECT_EQ(Bytes(at, at + len), f.value) << "field " << Fldno32(f.id) << " occurrence " << oc;
  }
}

const FLDID32 kCarrayA = Fmkfldid32(FLD_CARRAY, 3);
const FLDID32 kCarrayB = Fmkfldid32(FLD_CARRAY, 4);
const FLDID32 kChar = Fmkfldid32(FLD_CHAR, 5);

// The names given to the shapes become parts of test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, RoundTrip,
                         ::testing::Values(Shape{"empty_carray_last", {{kLong, native_long(7)}, {kCarrayA, {}}}},
                                           Shape{"empty_carray_alone", {{kCarrayA, {}}}},
                                           Shape{"two_empty_carrays_last",
                                                 {{kString, {'a', 0}}, {kCarrayA, {}}, {kCarrayB, {}}}},
                                           Shape{"empty_carray_between", {{kCarrayA, {}}, {kCarrayB, {'x'}}}},
                                           Shape{"empty_string_last", {{kLong, native_long(-1)}, {kString, {0}}}},
                                           Shape{"char_last", {{kString, {'b', 0}}, {kChar, {'z'}}}},
                                           Shape{"carray_of_one_byte_last", {{kCarrayA, {0xff}}}}),
                         [](const auto &info) { return std::string(info.param.what); });

// Values are copied by length class (a few bytes, up to 16, longer):
// every length across those classes, each value distinct in every byte and
// followed by other values, comes through decode and Fget32 exactly, and
// Fget32 writes no byte past the value.
TEST_F(Codec, ValuesOfEveryLengthComeThroughDecodeAndFget32Exactly) {
  constexpr std::size_t kLongest = 40;
  for (std::size_t n = 0; n <= kLongest; ++n) {
    Bytes v(n);
    // Consecutive bytes differ, and so do the starts of neighbouring lengths: length 2 holds 15,
    // 16 and length 3 holds 22, 23, 24. Large sums wrap at 256, as does the comparison below.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(n * 7 + i + 1);
    const char *value = n == 0 ? "" : reinterpret_cast<const char *>(v.data());
    // Added in order of length, so occurrence n is the value of n bytes; the read loop depends on
    // that.
    ASSERT_EQ(Fadd32(src.fbfr(), kCarrayValue, value, FLDLEN32(n)), 0) << n;
  }
  const Bytes wire = encoded();
  ASSERT_TRUE(check_and_decode(wire.data(), wire.size(), dst.fbfr()));
  for (std::size_t n = 0; n <= kLongest; ++n) {
    // Eight bytes more than the longest value, filled with 0xee, so that a write past any value
    // shows. For n = 0 all 48 bytes must stay as they were.
    unsigned char out[kLongest + 8];
    std::memset(out, 0xee, sizeof out);
    // Going in, len is the room in out; coming back, it is the value's length. It has to be set
    // anew for each call.
    FLDLEN32 len = FLDLEN32(sizeof out);
    ASSERT_EQ(Fget32(dst.fbfr(), kCarrayValue, FLDOCC32(n), reinterpret_cast<char *>(out), &len), 0) << n;
    ASSERT_EQ(len, FLDLEN32(n));
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_EQ(out[i], static_cast<unsigned char>(n * 7 + i + 1)) << n << " byte " << i;
    for (std::size_t i = n; i < sizeof out; ++i)
      EXPECT_EQ(out[i], 0xee) << n << " byte " << i << " written past the value";
  }
  EXPECT_EQ(Fielded32(dst.fbfr()), 1);
}

TEST_F(Codec, LongsTravelAsBigEndianSixtyFourBits) {
  ASSERT_EQ(add_long(src.fbfr(), kLong, -2), 0);
  ASSERT_EQ(Fadd32(src.fbfr(), kString, "ab", 0), 0);
  // 35 bytes in all: 8 of magic and count, 16 for the long, and 11 for the string, whose closing
  // zero travels with it.
  const Bytes want = Wire{}.count(2).field(kLong, be64(-2)).field(kString, {'a', 'b', 0}).b;
  EXPECT_EQ(encoded(), want);
}

TEST_F(Codec, EncodeAppendsToWhatIsThere) {
  ASSERT_EQ(add_long(src.fbfr(), kLong, 7), 0);
  // Two bytes already there must survive in front, with the encoding starting at offset 2.
  Bytes out{9, 9};
  ASSERT_TRUE(fml32::encode(src.fbfr(), out));
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), Wire{}.count(1).field(kLong, be64(7)).b);
  EXPECT_EQ(out[0], 9);
}

TEST_F(Codec, DecodeIntoExactlyTheSizeNeededFitsAndOneLessDoesNot) {
  fill_reply(3);
  const Bytes wire = encoded();
  fml32::Checked enc;
  ASSERT_TRUE(fml32::check(wire.data(), wire.size(), enc));
  const long need = enc.size();
  EXPECT_EQ(need, Fused32(src.fbfr()));
  Storage exact{std::size_t(need)}, less{std::size_t(need)};
  // The storage has need bytes, but the buffer is told of one less: decode must go by the size
  // given to Finit32.
  ASSERT_EQ(Finit32(less.fbfr(), FLDLEN32(need - 1)), 0);
  ASSERT_EQ(Fadd32(less.fbfr(), kString, "kept", 0), 0);
  const auto before = less.snapshot(std::size_t(need - 1));
  // Set first, so that the FNOSPACE expected below must come from this decode and not from an
  // earlier call.
  Ferror32 = FMINVAL;
  EXPECT_FALSE(fml32::decode(enc, less.fbfr()));
  EXPECT_EQ(Ferror32, FNOSPACE);
  EXPECT_EQ(less.snapshot(std::size_t(need - 1)), before);
  // The same checked bytes still decode, into exactly the size needed.
  ASSERT_EQ(Finit32(exact.fbfr(), FLDLEN32(need)), 0);
  EXPECT_TRUE(fml32::decode(enc, exact.fbfr()));
  EXPECT_EQ(Fused32(exact.fbfr()), need);
  EXPECT_EQ(get_long(exact.fbfr(), TA_OCCURS, 0), 3);
}

TEST_F(Codec, DecodeReplacesTheDestinationsFields) {
  ASSERT_EQ(Fadd32(dst.fbfr(), kString, "old", 0), 0);
  ASSERT_EQ(add_long(src.fbfr(), kLong, 1), 0);
  const Bytes wire = encoded();
  ASSERT_TRUE(check_and_decode(wire.data(), wire.size(), dst.fbfr()));
  EXPECT_EQ(Foccur32(dst.fbfr(), kString), 0);
  EXPECT_EQ(get_long(dst.fbfr(), kLong, 0), 1);
  // Decoding replaces the fields but keeps the buffer's own size, even when the source holds far
  // less.
  EXPECT_EQ(Fsizeof32(dst.fbfr()), long(kSize));
}

TEST_F(Codec, TruncationAtEveryByteIsRefused) {
  fill_reply(2);
  const Bytes wire = encoded();
  ASSERT_EQ(Fadd32(dst.fbfr(), kString, "kept", 0), 0);
  const auto before = dst.snapshot(kSize);
  // Stops short of wire.size(), since the full length is a sound encoding; n = 0 covers no input
  // at all.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    // A copy of exactly n bytes, so that ASan sees any read past it.
    const Bytes cut(wire.begin(), wire.begin() + std::ptrdiff_t(n));
    fml32::Checked enc;
    Ferror32 = FMINVAL;
    EXPECT_FALSE(fml32::check(cut.data(), n, enc)) << n;
    EXPECT_EQ(Ferror32, FNOTFLD) << n;
    EXPECT_EQ(enc.size(), -1) << n;
    EXPECT_FALSE(fml32::decode(enc, dst.fbfr())) << n;
  }
  // One comparison after the loop covers all the refused decodes, as a change made by any of them
  // would remain.
  EXPECT_EQ(dst.snapshot(kSize), before);
}

struct Malformed {
  const char *what;
  Bytes wire;
};
void PrintTo(const Malformed &m, std::ostream *os) { *os << m.what; }

class MalformedEncoding : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedEncoding, IsRefusedBeforeAnythingIsDecoded) {
  const Bytes &wire = GetParam().wire;
  Storage dst(4096);
  ASSERT_EQ(Finit32(dst.fbfr(), 4096), 0);
  ASSERT_EQ(Fadd32(dst.fbfr(), kString, "kept", 0), 0);
  const auto before = dst.snapshot(4096);
  // A fresh object, so the size of -1 and the refused decode below cannot stem from an earlier
  // check.
  fml32::Checked enc;
  Ferror32 = FMINVAL;
  EXPECT_FALSE(fml32::check(wire.data(), wire.size(), enc));
  EXPECT_EQ(Ferror32, FNOTFLD);
  EXPECT_EQ(enc.size(), -1);
  // What check() refused cannot be decoded unchecked.
  Ferror32 = FMINVAL;
  EXPECT_FALSE(fml32::decode(enc, dst.fbfr()));
  EXPECT_EQ(Ferror32, FNOTFLD);
  EXPECT_EQ(dst.snapshot(4096), before);
}

const FLDID32 kCarray = Fmkfldid32(FLD_CARRAY, 3);

// Each length is judged against the bytes left. For 0xfffffffc, adding the 8 bytes of the head in
// 32 bits would wrap to 4 and seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedEncoding,
    ::testing::Values(
        Malformed{"bad_magic",
                  [] {
                    Wire w;
                    // Only the magic is wrong; with a count of 0 the rest would be a sound empty
                    // encoding.
                    w.b[3] = 'X';
                    return w.count(0).b;
                  }()},
        Malformed{"count_above_the_fields", Wire{}.count(2).field(kLong, be64(1)).b},
        Malformed{"trailing_garbage",
                  [] {
                    Wire w;
                    w.count(1).field(kLong, be64(1));
                    // One byte beyond the counted field: the encoding must end exactly where its
                    // last field does.
                    w.b.push_back(0);
                    return w.b;
                  }()},
        Malformed{"trailing_field_beyond_count", Wire{}.count(1).field(kLong, be64(1)).field(kLong, be64(2)).b},
        Malformed{"long_of_four_bytes", Wire{}.count(1).field(kLong, {0, 0, 0, 1}).b},
        Malformed{"long_of_sixteen_bytes", Wire{}.count(1).field(kLong, Bytes(16, 0)).b},
        Malformed{"short_of_four_bytes", Wire{}.count(1).field(Fmkfldid32(FLD_SHORT, 1), {0, 0, 0, 1}).b},
        Malformed{"double_of_four_bytes", Wire{}.count(1).field(Fmkfldid32(FLD_DOUBLE, 1), {0, 0, 0, 1}).b},
        Malformed{"string_without_zero", Wire{}.count(1).field(kString, {'a', 'b'}).b},
        Malformed{"string_of_no_bytes", Wire{}.count(1).field(kString, {}).b},
        Malformed{"length_beyond_the_data", Wire{}.count(1).u32(kCarray).u32(100).u32(0).b},
        Malformed{"length_near_2_to_32", Wire{}.count(1).u32(kCarray).u32(0xfffffffcu).u32(0).b},
        Malformed{"ids_decreasing", Wire{}.count(2).field(kString, {0}).field(kLong, be64(1)).b},
        Malformed{"field_number_0", Wire{}.count(1).field(Fmkfldid32(FLD_LONG, 0), be64(1)).b},
        Malformed{"unknown_type", Wire{}.count(1).field(Fmkfldid32(7, 1), {1}).b},
        Malformed{"huge_count_little_data", Wire{}.count(0xffffffffu).b}, Malformed{"empty_input", Bytes{}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(CodecEdges, EmptyBufferRoundTrips) {
  const Bytes wire = Wire{}.count(0).b;
  EXPECT_EQ(checked_size(wire.data(), wire.size()), Fneeded32(0, 0));
  Storage dst(256);
  ASSERT_EQ(Finit32(dst.fbfr(), 256), 0);
  ASSERT_EQ(Fadd32(dst.fbfr(), kString, "old", 0), 0);
  ASSERT_TRUE(check_and_decode(wire.data(), wire.size(), dst.fbfr()));
  EXPECT_EQ(Foccur32(dst.fbfr(), kString), 0);
  EXPECT_EQ(Fused32(dst.fbfr()), Fneeded32(0, 0));
  EXPECT_EQ(checked_size(nullptr, 0), -1);
}

TEST(CodecEdges, DecodeIntoANonFieldedDestinationIsRefused) {
  // The encoding itself is sound, so the refusal comes from decode: junk never went through
  // Finit32.
  const Bytes wire = Wire{}.count(0).b;
  Storage junk(256);
  EXPECT_FALSE(check_and_decode(wire.data(), wire.size(), junk.fbfr()));
  EXPECT_EQ(Ferror32, FNOTFLD);
  EXPECT_FALSE(check_and_decode(wire.data(), wire.size(), nullptr));
}

// Damages every byte of a sound buffer in turn: whatever check_raw accepts
// must then be walkable with the ordinary routines (ASan watches the reads).
TEST(CheckRaw, WhatPassesIsSafeToWalk) {
  constexpr std::size_t kSize = fml32::layout::kHeader + 96;
  Storage good(kSize);
  FBFR32 *g = good.fbfr();
  ASSERT_EQ(Finit32(g, kSize), 0);
  ASSERT_EQ(add_long(g, kLong, 5), 0);
  ASSERT_EQ(add_long(g, kLong, 6), 0);
  ASSERT_EQ(Fadd32(g, kString, "hello", 0), 0);
  ASSERT_EQ(Fadd32(g, kCarray, "xyz", 3), 0);
  ASSERT_TRUE(fml32::check_raw(g, kSize));
  // Three ids that are present and two that are not, so that searches which find nothing also run
  // over the damaged buffers.
  const FLDID32 ids[] = {kLong, kString, kCarray, Fmkfldid32(FLD_LONG, 2), Fmkfldid32(FLD_STRING, 1)};
  int passed = 0;
  for (std::size_t at = 0; at < std::size_t(Fused32(g)); ++at)
    for (unsigned char v : {0x00, 0x01, 0x08, 0x7f, 0x80, 0xff}) {
      // A new copy each time, so that damage does not add up and exactly one position is
      // overwritten.
      Storage bad(kSize);
      std::memcpy(bad.bytes(), good.bytes(), kSize);
      bad.bytes()[at] = v;
      if (!fml32::check_raw(bad.bytes(), kSize)) continue;
      ++passed;
      for (FLDID32 id : ids) {
        const FLDOCC32 n = Foccur32(bad.fbfr(), id);
        ASSERT_GE(n, 0) << "a buffer check_raw accepts is readable, byte " << at;
        for (FLDOCC32 oc = 0; oc < n; ++oc) {
          // A value lies inside a buffer of kSize bytes, so this much room is enough and Fget32
          // has no cause to fail for space.
          char out[kSize];
          FLDLEN32 len = sizeof out;
          ASSERT_EQ(Fget32(bad.fbfr(), id, oc, out, &len), 0);
          ASSERT_NE(Ffind32(bad.fbfr(), id, oc, nullptr), nullptr);
        }
      }
    }
  // Without this the test would pass even if check_raw refused every copy and nothing was ever
  // walked.
  EXPECT_GT(passed, 0) << "some damage (to values) leaves a sound buffer";
}

}  // namespace
