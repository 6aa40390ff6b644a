/*
 * Writes and reads the compact byte form, and checks that texts read from it are valid UTF-8.
 * ByteWriter appends to the caller's vector, always in the shortest integer form. ByteReader walks
 * its span with `pos_` and checks with `need` before each fixed-width read, so a short input
 * throws before the position moves. The u16, u32 and length readers all go through one varint
 * reader, which differs per width only in the widest marker it accepts. Every failure text comes
 * from the helpers below, and each one throws a Serialization CoreError.
 */
#include "util/byte_io.h"

#include <bit>

#include "util/core_error.h"

namespace tq {

// ---- reader failure texts (all of them, in one place) ----------------------

namespace {

[[noreturn]] void fail_end_of_input(size_t more) {
  // Picks singular or plural by the count: a shortfall of 1 gives "input ended early: 1 more byte
  // needed".
  throw_serialization(more == 1 ? "input ended early: {} more byte needed" : "input ended early: {} more bytes needed",
                      more);
}

[[noreturn]] void fail_marker(uint8_t marker, std::string_view expected) {
  std::string_view announced = "a reserved marker";
  // Only markers above the field's widest reach here, so 0xFB never does; 0xFF keeps the reserved
  // wording.
  if (marker == 0xFC) announced = "a 32-bit value";
  if (marker == 0xFD) announced = "a 64-bit value";
  if (marker == 0xFE) announced = "a 128-bit value";
  throw_serialization("bad integer marker {}: {} where {} was expected", marker, announced, expected);
}

[[noreturn]] void fail_option_tag(uint8_t tag) { throw_serialization("invalid option tag {}: expected 0 to 1", tag); }

[[noreturn]] void fail_bool(uint8_t byte) { throw_serialization("invalid bool byte {}: expected 0 or 1", byte); }

[[noreturn]] void fail_utf8(const Utf8Error& e) {
  if (e.error_len) {
    throw_serialization("text is not UTF-8: invalid sequence of length {} after {} valid bytes", *e.error_len,
                        e.valid_up_to);
  }
  throw_serialization("text is not UTF-8: incomplete sequence after {} valid bytes", e.valid_up_to);
}

[[noreturn]] void fail_variant(uint32_t index, uint32_t n_variants) {
  throw_serialization("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, n_variants);
}

}  // namespace

void throw_read_out_of_memory() { throw_serialization("out of memory while reading the input"); }

// ---- writing ---------------------------------------------------------------

namespace {

void put_le(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  // Emits the low `n` bytes, least significant first: v = 0x1234 with n = 2 gives 0x34, 0x12.
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void ByteWriter::varint(uint64_t v) {
  // Picks the shortest form: 300 (0x012C) is written as 0xFB, 0x2C, 0x01.
  if (v <= 250) {
    out_.push_back(static_cast<uint8_t>(v));
  } else if (v <= 0xFFFF) {
    out_.push_back(0xFB);
    put_le(out_, v, 2);
  } else if (v <= 0xFFFFFFFF) {
    out_.push_back(0xFC);
    put_le(out_, v, 4);
  } else {
    out_.push_back(0xFD);
    put_le(out_, v, 8);
  }
}

void ByteWriter::f32(float v) { put_le(out_, std::bit_cast<uint32_t>(v), 4); }

void ByteWriter::f64(double v) { put_le(out_, std::bit_cast<uint64_t>(v), 8); }

void ByteWriter::text(std::string_view s) {
  varint(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

// ---- reading ---------------------------------------------------------------

void ByteReader::need(size_t n) const {
  const size_t left = remaining();
  // Reports the shortfall rather than the request: 8 needed with 3 left gives "5 more bytes
  // needed".
  if (left < n) fail_end_of_input(n - left);
}

uint64_t ByteReader::little_endian(size_t n) {
  need(n);
  uint64_t v = 0;
  // Assembles the value little-endian; callers pass at most 8, so it fits in 64 bits.
  for (size_t i = 0; i < n; ++i) v |= uint64_t{in_[pos_ + i]} << (8 * i);
  pos_ += n;
  return v;
}

uint8_t ByteReader::u8() {
  need(1);
  return in_[pos_++];
}

bool ByteReader::boolean() {
  const uint8_t b = u8();
  if (b > 1) fail_bool(b);
  return b == 1;
}

uint64_t ByteReader::varint(Width w) {
  const uint8_t first = u8();
  if (first <= 250) return first;
  // A 16-bit field accepts only 0xFB, a 32-bit field up to 0xFC, and a length up to 0xFD; 0xFE and
  // 0xFF are refused for every width.
  const uint8_t widest = w == Width::U16 ? 0xFB : w == Width::U32 ? 0xFC : 0xFD;
  if (first > widest) {
    fail_marker(first, w == Width::U16 ? "a 16-bit integer" : w == Width::U32 ? "a 32-bit integer" : "a length");
  }
  // Over-long forms pass: 0xFB, 0x05, 0x00 reads as 5.
  if (first == 0xFB) return little_endian(2);
  if (first == 0xFC) return little_endian(4);
  return little_endian(8);
}

// The cast cannot drop bits, because the 16-bit width only admits a 2-byte payload.
uint16_t ByteReader::u16() { return static_cast<uint16_t>(varint(Width::U16)); }

uint32_t ByteReader::u32() { return static_cast<uint32_t>(varint(Width::U32)); }

uint64_t ByteReader::length() { return varint(Width::Length); }

float ByteReader::f32() { return std::bit_cast<float>(static_cast<uint32_t>(little_endian(4))); }

double ByteReader::f64() { return std::bit_cast<double>(little_endian(8)); }

std::string ByteReader::text() {
  const uint64_t n = length();
  // Compares the declared length with what is left before building the view, so a huge length
  // fails without reading past the end. The min keeps the shortfall within size_t.
  if (n > remaining()) fail_end_of_input(static_cast<size_t>(std::min<uint64_t>(n - remaining(), SIZE_MAX)));
  const std::string_view bytes(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<size_t>(n));
  if (auto err = utf8_check(bytes)) fail_utf8(*err);
  // The position moves only once the bytes have passed the UTF-8 check, so a failed read consumes
  // nothing of the text.
  pos_ += bytes.size();
  return std::string(bytes);
}

bool ByteReader::option_tag() {
  const uint8_t t = u8();
  if (t > 1) fail_option_tag(t);
  return t == 1;
}

uint32_t ByteReader::variant(uint32_t n_variants) {
  const uint32_t i = u32();
  // With 3 variants, index 3 fails and 0 to 2 pass.
  if (i >= n_variants) fail_variant(i, n_variants);
  return i;
}

// ---- UTF-8 -----------------------------------------------------------------

std::optional<Utf8Error> utf8_check(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  // Continuation bytes have the form 10xxxxxx.
  auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < n) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    // 0xC0 and 0xC1 (which could only start overlong two-byte forms) and bytes above 0xF4 leave
    // the width at 0 and are rejected.
    if (b >= 0xC2 && b <= 0xDF)
      width = 2;
    else if (b >= 0xE0 && b <= 0xEF)
      width = 3;
    else if (b >= 0xF0 && b <= 0xF4)
      width = 4;
    if (width == 0) return Utf8Error{i, 1};
    // The second byte's range excludes overlongs, surrogates and values
    // above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    // The input ends inside a sequence, so no error length is given.
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    if (p[i + 1] < lo || p[i + 1] > hi) return Utf8Error{i, 1};
    for (size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      // The error length is the count of bytes before the one that breaks the sequence: E2 82 41
      // gives 2.
      if (!cont(p[i + k])) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace tq
