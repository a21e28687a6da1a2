// Private to the stand-in platform: the in-memory layout of a fielded
// buffer, shared by the routines, the codec, the typed-buffer library and
// the tests that need to damage a buffer on purpose.  doc/fml32.md draws it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fml32.h"

namespace fml32::layout {

constexpr std::uint32_t kMagic = 0x46334d4cu;  // "FM3L" read big-endian
constexpr std::uint32_t kAlign = 8;            // buffer, entries and values
constexpr std::uint32_t kHeader = 32;          // bytes before the first entry
constexpr std::uint32_t kEntryHead = 8;        // id and length before a value
constexpr std::uint32_t kMaxPad = kAlign - 1;  // worst-case padding after a value

// Byte offsets of the header's 32-bit words.
constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffSize = 4;      // what Finit32 was given
constexpr std::size_t kOffUsed = 8;      // header + entries, a multiple of kAlign
constexpr std::size_t kOffLast = 12;     // offset of the last entry, 0 when empty
constexpr std::size_t kOffHintId = 16;   // lookup hint: field id ...
constexpr std::size_t kOffHintOcc = 20;  // ... its occurrence ...
constexpr std::size_t kOffHintAt = 24;   // ... and the entry's offset, 0 for none

inline std::uint32_t load32(const void *base, std::size_t off) {
	std::uint32_t v;
	std::memcpy(&v, static_cast<const unsigned char *>(base) + off, sizeof v);
	return v;
}

inline void store32(void *base, std::size_t off, std::uint32_t v) {
	std::memcpy(static_cast<unsigned char *>(base) + off, &v, sizeof v);
}

constexpr std::uint64_t padded(std::uint64_t n) { return (n + kMaxPad) & ~std::uint64_t{kMaxPad}; }

// Stored length of a value of a fixed-size type; -1 for string and carray,
// -2 for a type this library does not know.
constexpr long fixed_length(int type) {
	switch (type) {
	case FLD_SHORT: return sizeof(short);
	case FLD_LONG: return sizeof(long);
	case FLD_CHAR: return 1;
	case FLD_FLOAT: return sizeof(float);
	case FLD_DOUBLE: return sizeof(double);
	case FLD_STRING:
	case FLD_CARRAY: return -1;
	default: return -2;
	}
}

constexpr bool valid_id(FLDID32 id) { return fixed_length(Fldtype32(id)) != -2 && Fldno32(id) != 0; }

}  // namespace fml32::layout

namespace fml32 {

// Records a new size for a sound buffer whose memory now holds newsize
// bytes (tprealloc).  False, with Ferror32 set, when the buffer is not sound
// or newsize is below its used length or above MAXFBLEN32.
bool set_size(FBFR32 *fbfr, FLDLEN32 newsize);

// A checked view of a buffer's header, for the codec.
struct View {
	unsigned char *base;
	std::uint32_t size;
	std::uint32_t used;
};

// O(1) header check.  Returns FMINVAL and fills v, or the error number.
int open_buffer(FBFR32 *fbfr, View &v);

// Walks every entry of v (O(n)); fn(id, value, len) is called for each.
// Returns false when an entry, the order, the last-entry offset or the
// hint do not agree with the header.
template <class Fn> bool walk_all(const View &v, Fn fn);

// The stored entry at off, checked against the used length.
struct Entry {
	FLDID32 id;
	std::uint32_t len;
	std::uint32_t total;  // head + value + padding
	const unsigned char *value;
};
bool read_entry(const View &v, std::uint32_t off, Entry &e);

template <class Fn> bool walk_all(const View &v, Fn fn) {
	using namespace layout;
	const std::uint32_t last = load32(v.base, kOffLast);
	const std::uint32_t hint_at = load32(v.base, kOffHintAt);
	const FLDID32 hint_id = load32(v.base, kOffHintId);
	const std::uint32_t hint_occ = load32(v.base, kOffHintOcc);
	bool hint_seen = hint_at == 0;
	std::uint32_t off = kHeader, prev_off = 0, occ = 0;
	FLDID32 prev = 0;
	while (off < v.used) {
		Entry e;
		if (!read_entry(v, off, e) || e.id < prev)
			return false;
		occ = e.id == prev ? occ + 1 : 0;
		if (off == hint_at) {
			if (e.id != hint_id || occ != hint_occ)
				return false;
			hint_seen = true;
		}
		fn(e.id, e.value, e.len);
		prev = e.id;
		prev_off = off;
		off += e.total;
	}
	return off == v.used && prev_off == last && hint_seen;
}

}  // namespace fml32
