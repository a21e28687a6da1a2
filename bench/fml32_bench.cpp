// Reading occurrences 0..N-1 of one field in turn must cost O(1) each (the
// lookup hint); building a buffer by appending must too.  The 256-server
// reply is the size srvlist meets in practice.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fml32.h"
#include "fml32_codec.h"
#include "tpadm.h"

namespace {

// Storage for a fielded buffer, held as longs so that it is aligned for them. The division rounds
// down and the 1 makes up for it: with 8-byte longs, 100 bytes become 13 longs, or 104 bytes.
// Finit32 is still told the size asked for.
class Buffer {
 public:
  explicit Buffer(long size) : mem_(std::size_t(size) / sizeof(long) + 1) {
    if (Finit32(fbfr(), FLDLEN32(size)) != 0) std::abort();
  }
  FBFR32 *fbfr() { return reinterpret_cast<FBFR32 *>(mem_.data()); }

 private:
  std::vector<long> mem_;
};

// Adds the values 0..n-1 as successive occurrences; f must have room for all of them, or the
// program aborts.
void fill_longs(FBFR32 *f, long n) {
  for (long i = 0; i < n; ++i)
    if (Fadd32(f, TA_SRVID, reinterpret_cast<const char *>(&i), 0) != 0) std::abort();
}

// Fills a buffer with n occurrences of one long or one string field, then
// reads them 0..n-1 in turn.
template <bool Strings> void BM_ReadInOrder(benchmark::State &state) {
  const long n = state.range(0);
  const std::string name = "/opt/app/bin/server_name";
  const FLDID32 id = Strings ? TA_SERVERNAME : TA_SRVID;
  // Room for n values: the name takes 25 bytes with its zero, so 1000 strings need 25000 bytes of
  // values besides what Fneeded32 adds.
  Buffer b(Fneeded32(FLDOCC32(n), FLDLEN32(n * (Strings ? name.size() + 1 : sizeof(long)))));
  for (long i = 0; i < n; ++i)
    if (Fadd32(b.fbfr(), id, Strings ? name.c_str() : reinterpret_cast<const char *>(&i), 0) != 0) std::abort();
  for (auto _ : state) {
    for (long i = 0; i < n; ++i) {
      char out[64];
      // Set anew for each call, because Fget32 overwrites it with the length of the value it
      // returned.
      FLDLEN32 len = sizeof out;
      if (Fget32(b.fbfr(), id, FLDOCC32(i), out, &len) != 0) std::abort();
      benchmark::DoNotOptimize(out);
    }
  }
  // The fit is over whole passes: with constant-time lookups a pass grows linearly, while
  // searching from the start each time would make ten times the fields cost about a hundred times
  // as much.
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ReadInOrder<false>)
    ->Name("BM_ReadLongsInOrder")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_ReadInOrder<true>)
    ->Name("BM_ReadStringsInOrder")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity(benchmark::oN);

void BM_AppendLongs(benchmark::State &state) {
  const long n = state.range(0);
  Buffer b(Fneeded32(FLDOCC32(n), FLDLEN32(n * sizeof(long))));
  for (auto _ : state) {
    // Empties the buffer for each pass; without it the second pass would append after the first
    // one's n values and run out of room.
    Finit32(b.fbfr(), FLDLEN32(Fneeded32(FLDOCC32(n), FLDLEN32(n * sizeof(long)))));
    fill_longs(b.fbfr(), n);
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AppendLongs)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oN);

constexpr int kRows = 256;

// Row after row, as the management service builds its reply.
void build_reply(FBFR32 *f) {
  const long rows = kRows;
  Fadd32(f, TA_OCCURS, reinterpret_cast<const char *>(&rows), 0);
  for (long r = 0; r < kRows; ++r) {
    const std::string name = "/opt/app/bin/server" + std::to_string(r);
    if (Fadd32(f, TA_SRVID, reinterpret_cast<const char *>(&r), 0) != 0 ||
        Fadd32(f, TA_SERVERNAME, name.c_str(), 0) != 0 || Fadd32(f, TA_SRVGRP, "APPGRP1", 0) != 0 ||
        Fadd32(f, TA_STATE, "ACTive", 0) != 0 || Fadd32(f, TA_LMID, "SITE1", 0) != 0)
      std::abort();
  }
}

// Row after row, as srvlist reads it.
void read_reply(FBFR32 *f) {
  for (int r = 0; r < kRows; ++r) {
    long id;
    char name[80], grp[32], state[16], lmid[32];
    if (Fget32(f, TA_SRVID, r, reinterpret_cast<char *>(&id), nullptr) != 0 ||
        Fget32(f, TA_SERVERNAME, r, name, nullptr) != 0 || Fget32(f, TA_SRVGRP, r, grp, nullptr) != 0 ||
        Fget32(f, TA_STATE, r, state, nullptr) != 0 || Fget32(f, TA_LMID, r, lmid, nullptr) != 0)
      std::abort();
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(name);
  }
}

// Counts 1 + 5 * 256 = 1281 fields and 8 + 256 * 61 = 15624 bytes of values. The 32 leaves slack
// for the name; the others are exact, with their zeros. Change it together with build_reply.
const long kReplySize = Fneeded32(1 + 5 * kRows, 8 + kRows * (8 + 32 + 8 + 7 + 6));

void BM_TmibReplyBuild(benchmark::State &state) {
  Buffer b(kReplySize);
  for (auto _ : state) {
    Finit32(b.fbfr(), FLDLEN32(kReplySize));
    build_reply(b.fbfr());
    benchmark::ClobberMemory();
  }
  // Counts the 1280 row fields; the single TA_OCCURS is left out.
  state.SetItemsProcessed(state.iterations() * 5 * kRows);
}
BENCHMARK(BM_TmibReplyBuild);

void BM_TmibReplyReadRows(benchmark::State &state) {
  Buffer b(kReplySize);
  build_reply(b.fbfr());
  for (auto _ : state) read_reply(b.fbfr());
  state.SetItemsProcessed(state.iterations() * 5 * kRows);
}
BENCHMARK(BM_TmibReplyReadRows);

void BM_TmibReplyEncodeDecode(benchmark::State &state) {
  Buffer src(kReplySize), dst(kReplySize);
  build_reply(src.fbfr());
  std::vector<unsigned char> wire;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so later passes need not allocate it again.
    wire.clear();
    fml32::Checked enc;
    if (!fml32::encode(src.fbfr(), wire) || !fml32::check(wire.data(), wire.size(), enc) ||
        !fml32::decode(enc, dst.fbfr()))
      std::abort();
    benchmark::ClobberMemory();
  }
  // The source never changes, so the size left by the last pass stands for every pass.
  state.SetBytesProcessed(state.iterations() * long(wire.size()));
}
BENCHMARK(BM_TmibReplyEncodeDecode);

// As a client takes a reply in: check it, size the buffer from the check,
// then decode what was checked.
void BM_TmibReplyDecode(benchmark::State &state) {
  Buffer src(kReplySize), dst(kReplySize);
  build_reply(src.fbfr());
  std::vector<unsigned char> wire;
  // Encoded once, outside the timed loop, so that only the check and the decode are measured.
  if (!fml32::encode(src.fbfr(), wire)) std::abort();
  for (auto _ : state) {
    fml32::Checked enc;
    // The order matters: enc is filled by the check, its size is then compared with what dst was
    // made for, and only then is it decoded.
    if (!fml32::check(wire.data(), wire.size(), enc) || enc.size() > kReplySize || !fml32::decode(enc, dst.fbfr()))
      std::abort();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * long(wire.size()));
}
BENCHMARK(BM_TmibReplyDecode);

}  // namespace

BENCHMARK_MAIN();
