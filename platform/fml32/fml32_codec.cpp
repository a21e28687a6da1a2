// The portable encoding of a fielded buffer (doc/fml32.md):
//   "FMLE" count:u32 { id:u32 len:u32 value[len] } * count
// all big-endian, with no padding.  Longs travel as 64-bit two's complement
// so that peers with a different sizeof(long) read the same numbers.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include "fml32_codec.h"
#include "fml32_layout.h"

using namespace fml32::layout;

namespace {

constexpr std::uint32_t kWireMagic = 0x464d4c45u;  // "FMLE"
constexpr std::size_t kWireHead = 8;               // magic, count
constexpr std::size_t kWireEntryHead = 8;          // id, len

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE-754 float and double are assumed");
static_assert(sizeof(short) == 2, "a 16-bit short is assumed");

void put32(std::vector<unsigned char> &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

void put_be(std::vector<unsigned char> &out, std::uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(v >> shift));
}

std::uint32_t get32(const unsigned char *p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

std::uint64_t get_be(const unsigned char *p, int bytes) {
  switch (bytes) {
    case 4: return get32(p);
    case 8: return std::uint64_t{get32(p)} << 32 | get32(p + 4);
    default: {
      std::uint64_t v = 0;
      for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
      return v;
    }
  }
}

// Length of a value of the given type on the wire; -1 when variable.
constexpr long wire_length(int type) {
  switch (type) {
    case FLD_SHORT: return 2;
    case FLD_LONG: return 8;
    case FLD_CHAR: return 1;
    case FLD_FLOAT: return 4;
    case FLD_DOUBLE: return 8;
    default: return -1;
  }
}

// The wire lengths a value of each type may have, indexed by type.
constexpr LengthRange kWireLength[FLD_CARRAY + 1] = {
    {2, 2}, {8, 8}, {1, 1}, {4, 4}, {8, 8}, {1, 0xffffffffu} /* the zero */, {0, 0xffffffffu},
};
static_assert([] {
  for (int t = 0; t <= FLD_CARRAY; ++t)
    if (wire_length(t) >= 0 && (kWireLength[t].min != wire_length(t) || kWireLength[t].max != wire_length(t)))
      return false;
  return true;
}());

// Stored length of a checked wire value of wlen bytes.
std::uint32_t stored_length(int type, std::uint32_t wlen) {
  return kStoredLength[type].min == kStoredLength[type].max ? kStoredLength[type].min : wlen;
}

bool is_number(int type) { return type == FLD_SHORT || type == FLD_LONG || type == FLD_FLOAT || type == FLD_DOUBLE; }

// A stored number as the unsigned bits the wire carries big-endian.
std::uint64_t to_wire(int type, const unsigned char *value) {
  switch (type) {
    case FLD_SHORT: {
      short n;
      std::memcpy(&n, value, sizeof n);
      return static_cast<std::uint16_t>(n);
    }
    case FLD_LONG: {
      long n;
      std::memcpy(&n, value, sizeof n);
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(n));
    }
    case FLD_FLOAT: {
      std::uint32_t bits;
      std::memcpy(&bits, value, sizeof bits);
      return bits;
    }
    default: {
      std::uint64_t bits;
      std::memcpy(&bits, value, sizeof bits);
      return bits;
    }
  }
}

// The wire's bits stored as the native number; returns its stored length.
std::uint32_t from_wire(int type, std::uint64_t bits, unsigned char *dst) {
  switch (type) {
    case FLD_SHORT: {
      const auto n = static_cast<short>(static_cast<std::uint16_t>(bits));
      std::memcpy(dst, &n, sizeof n);
      return sizeof n;
    }
    case FLD_LONG: {
      const auto n = static_cast<long>(static_cast<std::int64_t>(bits));
      std::memcpy(dst, &n, sizeof n);
      return sizeof n;
    }
    case FLD_FLOAT: {
      const auto n = static_cast<std::uint32_t>(bits);
      std::memcpy(dst, &n, sizeof n);
      return sizeof n;
    }
    default: std::memcpy(dst, &bits, sizeof bits); return sizeof bits;
  }
}

int set_ferror(int err) {
  Ferror32 = err;
  return err;
}

// Checks the whole encoding; returns the in-memory size it decodes to, or
// -1 with Ferror32 set.
long check_encoding(const unsigned char *data, std::size_t len) {
  if (data == nullptr || len < kWireHead || get32(data) != kWireMagic) return set_ferror(FNOTFLD), -1;
  const std::uint64_t count = get32(data + 4);
  std::size_t pos = kWireHead;
  std::uint64_t need = kHeader;
  FLDID32 prev = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (len - pos < kWireEntryHead) return set_ferror(FNOTFLD), -1;
    const FLDID32 id = get32(data + pos);
    const std::uint64_t vlen = get32(data + pos + 4);
    pos += kWireEntryHead;
    if (!valid_id(id) || id < prev || vlen > len - pos) return set_ferror(FNOTFLD), -1;
    const int type = Fldtype32(id);
    const unsigned char *value = data + pos;
    if (vlen < kWireLength[type].min || vlen > kWireLength[type].max) return set_ferror(FNOTFLD), -1;
    if (type == FLD_STRING && value[vlen - 1] != '\0') return set_ferror(FNOTFLD), -1;
    if constexpr (sizeof(long) < 8) {
      if (type == FLD_LONG) {
        const auto n = static_cast<std::int64_t>(get_be(value, 8));
        if (n < LONG_MIN || n > LONG_MAX) return set_ferror(FNOTFLD), -1;
      }
    }
    need += kEntryHead + padded(stored_length(type, static_cast<std::uint32_t>(vlen)));
    if (need > MAXFBLEN32) return set_ferror(FNOSPACE), -1;
    pos += vlen;
    prev = id;
  }
  if (pos != len) return set_ferror(FNOTFLD), -1;
  return static_cast<long>(need);
}

}  // namespace

namespace fml32 {

bool encode(FBFR32 *fbfr, std::vector<unsigned char> &out) {
  View v;
  if (int err = open_buffer(fbfr, v); err != FMINVAL) return set_ferror(err), false;
  std::vector<unsigned char> enc;
  enc.reserve(v.used);
  put32(enc, kWireMagic);
  put32(enc, 0);
  std::uint32_t count = 0;
  const bool sound = walk_all(v, [&](FLDID32 id, const unsigned char *value, std::uint32_t len) {
    put32(enc, id);
    const int type = Fldtype32(id);
    if (is_number(type)) {
      const auto wlen = static_cast<int>(wire_length(type));
      put32(enc, static_cast<std::uint32_t>(wlen));
      put_be(enc, to_wire(type, value), wlen);
    } else {  // char, string, carray: bytes as they are
      put32(enc, len);
      enc.insert(enc.end(), value, value + len);
    }
    ++count;
  });
  if (!sound) return set_ferror(FNOTFLD), false;
  for (int i = 0; i < 4; ++i) enc[4 + i] = static_cast<unsigned char>(count >> (24 - 8 * i));
  out.insert(out.end(), enc.begin(), enc.end());
  return true;
}

bool check(const unsigned char *data, std::size_t len, Checked &out) {
  out = Checked();
  const long need = check_encoding(data, len);
  if (need < 0) return false;
  out.data_ = data;
  out.size_ = need;
  return true;
}

bool decode(const Checked &enc, FBFR32 *fbfr) {
  if (enc.data_ == nullptr) return set_ferror(FNOTFLD), false;
  View v;
  if (int err = open_buffer(fbfr, v); err != FMINVAL) return set_ferror(err), false;
  if (static_cast<std::uint64_t>(enc.size_) > v.size) return set_ferror(FNOSPACE), false;
  // Checked in full by check(): from here on nothing can fail, and the
  // fields are walked without checking them again.
  const unsigned char *data = enc.data_;
  const std::uint32_t size = v.size, count = get32(data + 4);
  Finit32(fbfr, size);
  std::uint32_t at = kHeader, last = 0;
  FLDID32 prev = 0;
  for (std::size_t i = 0, pos = kWireHead; i < count; ++i) {
    const FLDID32 id = get32(data + pos);
    const std::uint32_t wlen = get32(data + pos + 4);
    const unsigned char *value = data + pos + kWireEntryHead;
    pos += kWireEntryHead + wlen;
    unsigned char *dst = v.base + at + kEntryHead;
    const int type = Fldtype32(id);
    const std::uint32_t mlen = stored_length(type, wlen);
    const auto total = static_cast<std::uint32_t>(kEntryHead + padded(mlen));
    // The padding is under 8 bytes: zero the value's last 8-byte word
    // before the value goes in, rather than call memset for it.
    if (mlen % kAlign != 0) std::memset(dst + (mlen & ~kMaxPad), 0, kAlign);
    if (is_number(type))
      from_wire(type, get_be(value, static_cast<int>(wlen)), dst);
    else
      copy_value(dst, value, wlen);
    store32(v.base, at, id);
    store32(v.base, at + 4, mlen);
    // Each id's hint on its first occurrence (the later id where two
    // share a slot), so that a first read does not walk from the start.
    if (id != prev) store_hint(v.base, id, 0, at);
    prev = id;
    last = at;
    at += total;
  }
  store32(v.base, kOffUsed, at);
  store32(v.base, kOffLast, last);
  return true;
}

}  // namespace fml32
