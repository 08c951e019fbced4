#include "ingest/JsonText.h"

#include <algorithm>

#include "ingest/AmfJson.h"

namespace ingest {

void JsonText::grow(std::size_t n) {
  std::size_t cap = std::max<std::size_t>({256, _cap * 2, _size + n});
  auto data = std::unique_ptr<char[]>(new char[cap]);
  if (_size) std::memcpy(data.get(), _data.get(), _size);
  _data = std::move(data);
  _cap = cap;
}

namespace {
constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;
// True when one of the eight bytes of w is a control character, a quote, a backslash or not ASCII.
inline bool needs_care(std::uint64_t w) {
  std::uint64_t quote = w ^ (ONES * '"');
  std::uint64_t backslash = w ^ (ONES * '\\');
  std::uint64_t below_space = (w - ONES * 0x20) & ~w;
  std::uint64_t is_quote = (quote - ONES) & ~quote;
  std::uint64_t is_backslash = (backslash - ONES) & ~backslash;
  return ((below_space | is_quote | is_backslash) & HIGHS) | (w & HIGHS);
}
inline bool byte_needs_care(unsigned char c) { return c < 0x20 || c >= 0x80 || c == '"' || c == '\\'; }
}  // namespace

bool JsonText::plain(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + k, 8);
    if (needs_care(w)) break;
  }
  for (; k < n; ++k)
    if (byte_needs_care(p[k])) return false;
  return true;
}

void JsonText::text(std::string_view s) {
  if (!plain(s)) {
    escaped_text(s);
    return;
  }
  std::size_t n = s.size();
  reserve(n + 2);
  char* out = _data.get() + _size;
  out[0] = '"';
  if (n <= 16) {
    // Short texts (most names) byte by byte: cheaper than a library call for a few bytes.
    for (std::size_t i = 0; i < n; ++i) out[1 + i] = s[i];
  } else {
    std::memcpy(out + 1, s.data(), n);
  }
  out[n + 1] = '"';
  _size += n + 2;
}

void JsonText::other_number(double d) {
  if (!std::isfinite(d)) {
    raw("null");
    return;
  }
  reserve(32);
  char* p = _data.get() + _size;
  // Large whole numbers in exponent form: as plain digits they would read back as integers
  // beyond the 64-bit range, which JSON readers refuse.
  auto r = std::fabs(d) >= 1e15 ? std::to_chars(p, p + 32, d, std::chars_format::scientific)
                                : std::to_chars(p, p + 32, d);
  _size = static_cast<std::size_t>(r.ptr - _data.get());
}

void JsonText::escaped_text(std::string_view s) {
  JsonBuffer buf;
  JsonWriter w(buf);
  write_json_text(w, s);
  raw({buf.GetString(), buf.GetSize()});
}

void JsonText::value(const amf::Value& v) {
  switch (v.kind) {
    case amf::Kind::Null: raw("null"); break;
    case amf::Kind::Bool: raw(v.b ? "true" : "false"); break;
    case amf::Kind::Int: integer(v.i); break;
    case amf::Kind::Double:
    case amf::Kind::Date: number(v.d); break;
    case amf::Kind::Text: table_text(v.as_text(), v.framed & amf::Value::FRAMED_TEXT); break;
    case amf::Kind::Bytes:
      put('[');
      for (std::uint32_t k = 0; k < v.size; ++k) {
        if (k) put(',');
        integer(v.bytes[k]);
      }
      put(']');
      break;
    case amf::Kind::List: {
      put('[');
      // Call stacks are lists of integers: room for all of them at once, then no checks.
      std::uint32_t k = 0;
      reserve(std::size_t(v.size) * 12 + 1);
      char* p = _data.get() + _size;
      for (; k < v.size && v.items[k].kind == amf::Kind::Int; ++k) {
        if (k) *p++ = ',';
        p += write_i32(p, v.items[k].i);
      }
      _size = static_cast<std::size_t>(p - _data.get());
      for (; k < v.size; ++k) {
        if (k) put(',');
        value(v.items[k]);
      }
      put(']');
      break;
    }
    case amf::Kind::Map:
      put('{');
      for (std::uint32_t k = 0; k < v.size; ++k) {
        const amf::Member& m = v.members[k];
        key(m.key, m.value.framed & amf::Value::FRAMED_KEY, k == 0);
        if (m.value.kind == amf::Kind::Int) int32(m.value.i);
        else value(m.value);
      }
      put('}');
      break;
  }
}

}  // namespace ingest
