// One decoded AMF3 value: a small tagged view into the decoder's storage, valid until its next read.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace amf {

enum class Kind : std::uint8_t { Null, Bool, Int, Double, Text, Date, Bytes, List, Map };

struct Member;

// Integers and doubles stay distinct kinds; number readers accept both. Lists and maps point
// into the decoder's per-message arena; a reference to an earlier object is decoded again from
// that object's bytes, so two references give equal values rather than one shared object.
struct Value {
  Kind kind = Kind::Null;
  // Texts from the decoder's string table that need no escaping in JSON are stored framed as
  // `,"text":`, so a writer can copy their JSON form instead of scanning them again. FRAMED_TEXT
  // marks such a text value; FRAMED_KEY, on the value of a map member, marks the member's key.
  // PASSED marks a null that stands for a member written as JSON straight from the stream (see
  // the decoder's pass-through member). KEPT_TEXT marks a text whose bytes stay where they are
  // for the whole connection (a string the decoder's table keeps), so its address names it.
  std::uint8_t framed = 0;
  static constexpr std::uint8_t FRAMED_TEXT = 1, FRAMED_KEY = 2, PASSED = 4, KEPT_TEXT = 8;
  std::uint32_t size = 0;  // bytes of a text or byte array, elements of a list or map
  union {
    bool b;
    std::int32_t i;
    double d;  // doubles and dates (milliseconds since 1970-01-01 UTC)
    const char* text;
    const std::uint8_t* bytes;
    const Value* items;
    const Member* members;
  };

  Value() : i(0) {}
  static Value null() { return Value(); }
  static Value boolean(bool v) { Value x; x.kind = Kind::Bool; x.b = v; return x; }
  static Value integer(std::int32_t v) { Value x; x.kind = Kind::Int; x.i = v; return x; }
  static Value number(double v) { Value x; x.kind = Kind::Double; x.d = v; return x; }
  static Value date(double ms) { Value x; x.kind = Kind::Date; x.d = ms; return x; }
  static Value string(std::string_view s) {
    Value x; x.kind = Kind::Text; x.text = s.data(); x.size = std::uint32_t(s.size()); return x;
  }
  static Value byte_array(const std::uint8_t* p, std::uint32_t n) {
    Value x; x.kind = Kind::Bytes; x.bytes = p; x.size = n; return x;
  }
  static Value list(const Value* items, std::uint32_t n) {
    Value x; x.kind = Kind::List; x.items = items; x.size = n; return x;
  }
  static Value map(const Member* members, std::uint32_t n) {
    Value x; x.kind = Kind::Map; x.members = members; x.size = n; return x;
  }

  bool is_null() const { return kind == Kind::Null; }
  bool is_number() const { return kind == Kind::Int || kind == Kind::Double; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_list() const { return kind == Kind::List; }
  bool is_map() const { return kind == Kind::Map; }
  std::string_view as_text() const { return kind == Kind::Text ? std::string_view(text, size) : std::string_view(); }

  // A number as a double: integers widen, anything else is 0.
  double as_double() const {
    if (kind == Kind::Int) return i;
    if (kind == Kind::Double) return d;
    return 0;
  }
  // A number as a 32-bit integer: doubles truncate toward zero and saturate at the int range,
  // a non-finite double or a non-number is 0 (so a bad figure can never overflow a sum).
  std::int32_t as_int() const {
    if (kind == Kind::Int) return i;
    if (kind != Kind::Double || !std::isfinite(d)) return 0;
    if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(d);
  }
  // The same in 64 bits, for figures that may pass the 32-bit range (memory of a large player).
  std::int64_t as_int64() const {
    if (kind == Kind::Int) return i;
    if (kind != Kind::Double || !std::isfinite(d)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }

  const Value* begin() const { return kind == Kind::List ? items : nullptr; }
  const Value* end() const { return kind == Kind::List ? items + size : nullptr; }

  // Member lookup in a map; null when absent or when this is no map.
  inline const Value* get(std::string_view key) const;
};

struct Member {
  std::string_view key;
  Value value;
};

inline const Value* Value::get(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (std::uint32_t k = 0; k < size; ++k) {
    std::string_view m = members[k].key;
    if (m.size() == key.size() && !key.empty() && m[0] == key[0] && m == key) return &members[k].value;
  }
  return nullptr;
}

}  // namespace amf
