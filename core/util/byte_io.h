#pragma once
// The compact byte form: variable-length unsigned integers, raw IEEE floats,
// UTF-8 texts, lists and optional values, written into a growing byte vector
// and read back from a byte span.
//
// Varints: 0..250 is one byte; 0xFB + 2 bytes, 0xFC + 4 bytes, 0xFD + 8 bytes
// (little-endian) for larger values. The writer always takes the shortest
// form. The reader accepts a marker only when it fits the field's width
// (16-bit, 32-bit or a length), and accepts over-long forms.
//
// The reader is an input boundary: every failure throws a Serialization
// CoreError naming what went wrong, and a list reserves at most one mebibyte
// ahead of the elements that actually arrive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

// ---- writing ---------------------------------------------------------------

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { out_.push_back(v ? 1 : 0); }
  void varint(uint64_t v);
  void f32(float v);
  void f64(double v);
  // Byte length, then the bytes.
  void text(std::string_view s);
  // 0 absent, 1 present (the value follows).
  void option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  void variant(uint32_t index) { varint(index); }

  template <class T, class F>
  void list(const std::vector<T>& items, F&& write_one) {
    varint(items.size());
    for (const T& item : items) write_one(item);
  }

 private:
  std::vector<uint8_t>& out_;
};

// ---- reading ---------------------------------------------------------------

// How many bytes of elements a list may reserve before they arrive.
inline constexpr size_t kListReserveBytes = size_t{1} << 20;

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}

  size_t consumed() const { return pos_; }
  size_t remaining() const { return in_.size() - pos_; }

  uint8_t u8();
  bool boolean();
  uint16_t u16();
  uint32_t u32();
  uint64_t length();
  float f32();
  double f64();
  std::string text();
  // True when the value is present.
  bool option_tag();
  // A u32 variant index, which must be below `n_variants`.
  uint32_t variant(uint32_t n_variants);

  template <class T, class F>
  std::vector<T> list(F&& read_one) {
    const uint64_t n = length();
    constexpr size_t cap = std::max<size_t>(1, kListReserveBytes / sizeof(T));
    std::vector<T> items;
    items.reserve(static_cast<size_t>(std::min<uint64_t>(n, cap)));
    for (uint64_t i = 0; i < n; ++i) items.push_back(read_one());
    return items;
  }

 private:
  enum class Width : uint8_t { U16, U32, Length };
  uint64_t varint(Width w);
  // Throws unless `n` more bytes are available.
  void need(size_t n) const;
  uint64_t little_endian(size_t n);

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Running out of memory while reading a document is reported like any other
// unreadable input.
[[noreturn]] void throw_read_out_of_memory();

// ---- UTF-8 -----------------------------------------------------------------

struct Utf8Error {
  size_t valid_up_to;               // length of the valid prefix
  std::optional<size_t> error_len;  // bad sequence length; none when the input ends inside one
};
// None when `s` is valid UTF-8 (no overlongs, surrogates or code points above
// U+10FFFF).
std::optional<Utf8Error> utf8_check(std::string_view s);

}  // namespace tq
