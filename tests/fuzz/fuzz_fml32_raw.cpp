// Bytes taken as an in-memory fielded buffer, as a peer sharing memory or
// a damaged buffer would present them.  check_raw must refuse anything the
// routines cannot walk safely; what it accepts must read back field by
// field exactly as stored, and an added field must leave it sound.
//
// What it refuses must still be refused safely by each routine.
//
// Input: the buffer, then (past the size its header records) an optional
// field to add: id u32 in host order, then its value bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

#include "check_raw.h"
#include "fml32_layout.h"
#include "fuzz_support.h"

using fuzz::Field;

namespace {

void check_reads(FBFR32 *fbfr, const std::vector<Field> &fields) {
  std::map<FLDID32, std::vector<const Field *>> by_id;
  for (const Field &f : fields) by_id[f.id].push_back(&f);
  for (const auto &[id, occs] : by_id) {
    FUZZ_CHECK(Foccur32(fbfr, id) == static_cast<FLDOCC32>(occs.size()), "Foccur32 disagrees with the walk");
    for (std::size_t oc = 0; oc < occs.size(); ++oc) {
      const std::vector<unsigned char> &want = occs[oc]->value;
      const auto occ = static_cast<FLDOCC32>(oc);
      FLDLEN32 len = 0;
      const char *at = Ffind32(fbfr, id, occ, &len);
      FUZZ_CHECK(
          at != nullptr && len == want.size() &&
              std::equal(want.begin(), want.end(), reinterpret_cast<const unsigned char *>(at)),
          "Ffind32 does not find the stored value of " + std::to_string(id) + " occurrence " + std::to_string(oc) +
              (at ? " (found, length " + std::to_string(len) + ")" : " (Ferror32 " + std::to_string(Ferror32) + ")"));
      FUZZ_CHECK(Flen32(fbfr, id, occ) == static_cast<int>(want.size()), "Flen32 disagrees with the walk");
      // Exactly the room needed, so ASan sees any byte written past it;
      // never none at all, since a null loc is refused.
      std::vector<char> room(std::max<std::size_t>(want.size(), 1));
      FLDLEN32 maxlen = static_cast<FLDLEN32>(want.size());
      FUZZ_CHECK(Fget32(fbfr, id, occ, room.data(), &maxlen) == 0 && maxlen == want.size() &&
                     std::equal(want.begin(), want.end(), reinterpret_cast<const unsigned char *>(room.data())),
                 "Fget32 with exact room does not copy the value");
      if (!want.empty()) {
        maxlen = static_cast<FLDLEN32>(want.size() - 1);
        FUZZ_CHECK(Fget32(fbfr, id, occ, room.data(), &maxlen) == -1 && Ferror32 == FTOOLONG,
                   "Fget32 with a byte too little room did not fail with FTOOLONG");
      }
    }
    const auto past = static_cast<FLDOCC32>(occs.size());
    FUZZ_CHECK(Ffind32(fbfr, id, past, nullptr) == nullptr && Ferror32 == FNOTPRES,
               "Ffind32 finds an occurrence past the last");
  }
}

// What Fadd32 needs of a value for id: a C long for FLD_LONG, a
// terminated text for FLD_STRING (any byte sequence read up to its zero).
std::vector<char> value_for(FLDID32 id, const unsigned char *p, std::size_t n) {
  const long fixed = fml32::layout::fixed_length(Fldtype32(id));
  std::vector<char> v(p, p + n);
  if (fixed >= 0) v.resize(static_cast<std::size_t>(fixed));
  if (Fldtype32(id) == FLD_STRING) v.push_back('\0');
  return v;
}

void check_add(FBFR32 *fbfr, const std::vector<Field> &before, const unsigned char *p, std::size_t n) {
  FLDID32 id;
  std::memcpy(&id, p, sizeof id);
  p += sizeof id;
  n -= sizeof id;
  const std::vector<char> value = value_for(id, p, n);
  const long size = Fsizeof32(fbfr), used = Fused32(fbfr);
  // An empty carray still needs a value pointer: null is refused.
  const char *vp = value.empty() ? "" : value.data();
  const int rc = Fadd32(fbfr, id, vp, static_cast<FLDLEN32>(value.size()));
  if (rc != 0) {
    FUZZ_CHECK(Ferror32 == FBADFLD || Ferror32 == FNOSPACE, "Fadd32 failed with Ferror32 " + std::to_string(Ferror32));
    FUZZ_CHECK(fuzz::fields_of(fbfr) == before && Fused32(fbfr) == used, "a failed Fadd32 changed the buffer");
    return;
  }
  FUZZ_CHECK(fml32::check_raw(fbfr, static_cast<std::size_t>(size)) && Fielded32(fbfr) == 1,
             "Fadd32 left an unsound buffer");
  FUZZ_CHECK(Fsizeof32(fbfr) == size, "Fadd32 changed the size");
  // The new field goes after the occurrences of its id, all else in place.
  std::vector<Field> want = before;
  const std::size_t stored = Fldtype32(id) == FLD_STRING ? std::strlen(value.data()) + 1 : value.size();
  Field added{id, std::vector<unsigned char>(value.data(), value.data() + stored)};
  auto pos = want.begin();
  while (pos != want.end() && pos->id <= id) ++pos;
  want.insert(pos, added);
  const std::vector<Field> after = fuzz::fields_of(fbfr);
  FUZZ_CHECK(after == want, "Fadd32 did not insert exactly the one field after its occurrences");
  check_reads(fbfr, after);
}

// A buffer check_raw refuses still goes to the routines now and then (a
// caller that never checked): each must refuse it or work within its
// bytes, never read or write past them.  The ids tried are those the
// buffer itself names, in its lookup slots and where entries would start.
void poke_damaged(const std::uint8_t *data, std::size_t size) {
  using namespace fml32::layout;
  if (size < kHeader) return;
  const std::size_t bufsize = load32(data, kOffSize);
  if (bufsize < kHeader || bufsize > size) return;
  fuzz::Block b(bufsize);
  std::memcpy(b.data(), data, bufsize);
  FBFR32 *fbfr = b.fbfr();
  std::vector<FLDID32> ids;
  for (std::size_t i = 0; i < kSlots; ++i) ids.push_back(load32(data, kOffSlots + i * kSlotSize + kSlotId));
  for (std::size_t off = kHeader; off + 4 <= bufsize && ids.size() < 24; off += kAlign)
    ids.push_back(load32(data, off));
  Fielded32(fbfr);
  Fsizeof32(fbfr);
  Fused32(fbfr);
  for (const FLDID32 id : ids) {
    Foccur32(fbfr, id);
    Flen32(fbfr, id, 0);
    FLDLEN32 len = 0;
    if (const char *at = Ffind32(fbfr, id, 1, &len))
      FUZZ_CHECK(at >= reinterpret_cast<const char *>(b.data()) && len <= bufsize &&
                     at + len <= reinterpret_cast<const char *>(b.data()) + bufsize,
                 "Ffind32 points outside the buffer");
    char room[16];
    FLDLEN32 maxlen = sizeof room;
    Fget32(fbfr, id, 0, room, &maxlen);
    // Room for the widest fixed type; a text for strings, 5 bytes of carray.
    alignas(8) char value[16] = "seven";
    Fadd32(fbfr, id, value, 5);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  {
    // check_raw only promises to look inside the len bytes it is given.
    fuzz::Block given(size);
    if (size > 0) std::memcpy(given.data(), data, size);
    if (!fml32::check_raw(given.data(), size)) {
      poke_damaged(data, size);
      return 0;
    }
  }
  const std::size_t bufsize = fml32::layout::load32(data, fml32::layout::kOffSize);
  // From here the buffer lives in exactly the bytes its header claims.
  fuzz::Block b(bufsize);
  std::memcpy(b.data(), data, bufsize);
  FBFR32 *fbfr = b.fbfr();
  FUZZ_CHECK(Fielded32(fbfr) == 1, "check_raw accepts what Fielded32 refuses");
  FUZZ_CHECK(Fsizeof32(fbfr) == static_cast<long>(bufsize), "Fsizeof32 is not the recorded size");
  const std::vector<Field> fields = fuzz::fields_of(fbfr);
  check_reads(fbfr, fields);
  // Reads move the lookup hints; they must still agree with the entries.
  FUZZ_CHECK(Fielded32(fbfr) == 1 && fuzz::fields_of(fbfr) == fields, "reading left the buffer changed or unsound");
  if (size - bufsize >= sizeof(FLDID32)) check_add(fbfr, fields, data + bufsize, size - bufsize);
  return 0;
}
