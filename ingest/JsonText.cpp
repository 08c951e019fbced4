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

void JsonText::text(std::string_view s) {
  // Plain when every byte is printable ASCII other than the quote and the backslash.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t k = 0; k < n; ++k) {
    unsigned char c = p[k];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      escaped_text(s);
      return;
    }
  }
  reserve(n + 2);
  char* out = _data.get() + _size;
  out[0] = '"';
  std::memcpy(out + 1, s.data(), n);
  out[n + 1] = '"';
  _size += n + 2;
}

void JsonText::escaped_text(std::string_view s) {
  JsonBuffer buf;
  JsonWriter w(buf);
  write_json_text(w, s);
  raw({buf.GetString(), buf.GetSize()});
}

void JsonText::key(std::string_view k) {
  constexpr std::size_t SLOTS = 64;
  if (!_keys) _keys.reset(new KeyCache[SLOTS]);
  KeyCache& c = _keys[(reinterpret_cast<std::uintptr_t>(k.data()) >> 3) % SLOTS];
  if (c.size == k.size()) {
    std::size_t i = 0;
    while (i < k.size() && c.name[i] == k[i]) ++i;
    if (i == k.size()) {
      reserve(sizeof c.quoted);
      std::memcpy(_data.get() + _size, c.quoted, sizeof c.quoted);  // fixed size: a few moves
      _size += c.quoted_size;
      return;
    }
  }
  std::size_t before = _size;
  text(k);
  put(':');
  std::size_t n = _size - before;
  if (k.size() <= sizeof c.name && n <= sizeof c.quoted) {
    std::memcpy(c.name, k.data(), k.size());
    c.size = static_cast<std::uint8_t>(k.size());
    std::memcpy(c.quoted, _data.get() + before, n);
    c.quoted_size = static_cast<std::uint8_t>(n);
  }
}

void JsonText::value(const amf::Value& v) {
  switch (v.kind) {
    case amf::Kind::Null: raw("null"); break;
    case amf::Kind::Bool: raw(v.b ? "true" : "false"); break;
    case amf::Kind::Int: integer(v.i); break;
    case amf::Kind::Double:
    case amf::Kind::Date: number(v.d); break;
    case amf::Kind::Text: text(v.as_text()); break;
    case amf::Kind::Bytes:
      put('[');
      for (std::uint32_t k = 0; k < v.size; ++k) {
        if (k) put(',');
        integer(v.bytes[k]);
      }
      put(']');
      break;
    case amf::Kind::List:
      put('[');
      for (std::uint32_t k = 0; k < v.size; ++k) {
        if (k) put(',');
        const amf::Value& item = v.items[k];
        if (item.kind == amf::Kind::Int) integer(item.i);
        else value(item);
      }
      put(']');
      break;
    case amf::Kind::Map:
      put('{');
      for (std::uint32_t k = 0; k < v.size; ++k) {
        if (k) put(',');
        key(v.members[k].key);
        value(v.members[k].value);
      }
      put('}');
      break;
  }
}

}  // namespace ingest
