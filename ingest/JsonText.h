// A growable buffer that JSON is written into, fast, for the records on the hot path.
#pragma once
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "ingest/amf/Value.h"

namespace ingest {

// Numbers and plain texts are written directly; a text that needs escapes or holds non-ASCII
// bytes goes through the JSON library's writer (which also turns invalid UTF-8 into U+FFFD).
// Commas and brackets are the caller's: the records' structure is fixed.
class JsonText {
 public:
  JsonText() = default;
  JsonText(JsonText&&) noexcept = default;
  JsonText& operator=(JsonText&&) noexcept = default;

  const char* data() const { return _data.get(); }
  std::size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  void clear() { _size = 0; }
  std::string str() const { return std::string(data(), size()); }
  // Never a null pointer, even before the first write: the text may be copied with memcpy.
  std::string_view view() const { return _data ? std::string_view(data(), size()) : std::string_view("", 0); }

  // Makes room for n more bytes.
  void reserve(std::size_t n) {
    if (_cap - _size < n) grow(n);
  }
  void put(char c) {
    reserve(1);
    _data[_size++] = c;
  }
  void raw(std::string_view s) {
    reserve(s.size());
    std::memcpy(_data.get() + _size, s.data(), s.size());
    _size += s.size();
  }
  void integer(std::int64_t v) {
    reserve(24);
    char* p = _data.get() + _size;
    if (v >= 0 && v < 4294967296) {
      _size += write_u32(p, static_cast<std::uint32_t>(v));
      return;
    }
    _size = static_cast<std::size_t>(std::to_chars(p, p + 24, v).ptr - _data.get());
  }
  // A double that is not finite is written as null: JSON has no NaN or infinity.
  [[gnu::always_inline]] void number(double d) {
    reserve(32);
    // Players send object ids and times as doubles that hold whole numbers: those are written
    // as the digits the shortest form has, without its general search.
    if (std::size_t n = whole_number(_data.get() + _size, d)) [[likely]] {
      _size += n;
      return;
    }
    other_number(d);
  }
  void text(std::string_view s);
  // True when every byte is printable ASCII other than the quote and the backslash: the text is
  // then its own JSON form between quotes.
  static bool plain(std::string_view s);
  // A text from the decoder's string table: copied as it is stored when framed (see amf::Value).
  void table_text(std::string_view s, bool framed) {
    if (framed) this->framed(s.data() - 1, s.size() + 2);
    else text(s);
  }
  // A member's key with its colon, after a comma unless it is the object's first.
  void key(std::string_view k, bool framed, bool first) {
    if (framed) {
      // `,"key":`, without its comma for the first member
      if (first) this->framed(k.data() - 1, k.size() + 3);
      else this->framed(k.data() - 2, k.size() + 4);
      return;
    }
    if (!first) put(',');
    text(k);
    put(':');
  }
  [[gnu::always_inline]] void int32(std::int32_t i) {
    reserve(12);
    _size += write_i32(_data.get() + _size, i);
  }
  // n big-endian 32-bit integers, comma-separated.
  void ints_be32(const std::uint8_t* p, std::size_t n) {
    reserve(n * 12);
    char* out = _data.get() + _size;
    for (std::size_t k = 0; k < n; ++k, p += 4) {
      if (k) *out++ = ',';
      std::uint32_t u = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
      out += write_i32(out, static_cast<std::int32_t>(u));
    }
    _size = static_cast<std::size_t>(out - _data.get());
  }
  // Drops what was written after the first n bytes.
  void truncate(std::size_t n) {
    if (n < _size) _size = n;
  }
  // Any decoded value: maps as objects, lists as arrays, byte arrays as arrays of byte values,
  // dates as milliseconds since the epoch.
  void value(const amf::Value& v);

 private:
  void grow(std::size_t n);
  // Copies n bytes that are followed by at least 16 readable bytes (a framed text, see
  // amf::Value): short runs as one fixed-size move.
  void framed(const char* from, std::size_t n) {
    reserve(n + 16);
    char* out = _data.get() + _size;
    if (n <= 16) std::memcpy(out, from, 16);
    else std::memcpy(out, from, n);
    _size += n;
  }
  void escaped_text(std::string_view s);
  // A double that is no whole number below 1e15 (other than zero): the shortest form.
  void other_number(double d);
  // Writes d when it is a whole number below 1e15 other than zero, exactly as the shortest form
  // (std::to_chars) writes it, and gives the length; else writes nothing that counts and gives 0.
  // The shortest form takes plain digits unless the exponent form is shorter: a number with n
  // digits of which the last t are zeros has the exponent form "d.ddde+NN", n - t significant
  // digits (without the point when only one) and four more characters.
  [[gnu::always_inline]] static std::size_t whole_number(char* p, double d) {
    if (!(std::fabs(d) < 1e15)) return 0;
    const auto i = static_cast<std::int64_t>(d);
    if (static_cast<double>(i) != d || i == 0) return 0;
    std::size_t sign = 0;
    std::uint64_t v = static_cast<std::uint64_t>(i);
    if (i < 0) {
      *p = '-';
      sign = 1;
      v = std::uint64_t(0) - v;
    }
    std::size_t n = write_u64(p + sign, v);
    if (v % 10 == 0) {
      std::size_t t = 0;
      while (v % 10 == 0) {
        v /= 10;
        ++t;
      }
      const std::size_t significant = n - t;
      if (n > (significant == 1 ? 1 : significant + 1) + 4) return 0;
    }
    return sign + n;
  }
  // v below 1e16.
  [[gnu::always_inline]] static std::size_t write_u64(char* p, std::uint64_t v) {
    if (v <= 0xFFFFFFFFu) return write_u32(p, static_cast<std::uint32_t>(v));
    const auto top = static_cast<std::uint32_t>(v / 100000000), rest = static_cast<std::uint32_t>(v % 100000000);
    std::size_t n = write_u32(p, top);
    write_four(p + n, rest / 10000);
    write_four(p + n + 4, rest % 10000);
    return n + 8;
  }
  [[gnu::always_inline]] static std::size_t write_i32(char* p, std::int32_t i) {
    if (i >= 0) return write_u32(p, static_cast<std::uint32_t>(i));
    *p = '-';
    return 1 + write_u32(p + 1, std::uint32_t(0) - static_cast<std::uint32_t>(i));
  }
  // Two digits at a time, from a table: most numbers here are small ids, counts and times.
  // Numbers of five digits and more are split in halves first, so that the digit pairs do not
  // wait on one another's divisions.
  static constexpr char DIGITS[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  [[gnu::always_inline]] static void pair(char* p, std::uint32_t v) { std::memcpy(p, DIGITS + 2 * v, 2); }
  // v below 10000, without leading zeros.
  [[gnu::always_inline]] static std::size_t write_small(char* p, std::uint32_t v) {
    if (v < 10) {
      *p = static_cast<char>('0' + v);
      return 1;
    }
    if (v < 100) {
      pair(p, v);
      return 2;
    }
    std::uint32_t hi = v / 100, lo = v % 100;
    if (v < 1000) {
      *p = static_cast<char>('0' + hi);
      pair(p + 1, lo);
      return 3;
    }
    pair(p, hi);
    pair(p + 2, lo);
    return 4;
  }
  // v below 10000 as exactly four digits.
  [[gnu::always_inline]] static void write_four(char* p, std::uint32_t v) {
    pair(p, v / 100);
    pair(p + 2, v % 100);
  }
  [[gnu::always_inline]] static std::size_t write_u32(char* p, std::uint32_t v) {
    if (v < 10000) return write_small(p, v);
    if (v < 100000000) {
      std::size_t n = write_small(p, v / 10000);
      write_four(p + n, v % 10000);
      return n + 4;
    }
    std::uint32_t top = v / 100000000, rest = v % 100000000;
    std::size_t n = write_small(p, top);
    write_four(p + n, rest / 10000);
    write_four(p + n + 4, rest % 10000);
    return n + 8;
  }

  std::unique_ptr<char[]> _data;
  std::size_t _size = 0;
  std::size_t _cap = 0;
};

}  // namespace ingest
