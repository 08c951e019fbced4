/*
 * Appends AMF3 values to one byte buffer: a marker byte, then a body of variable-length headers,
 * text and big-endian numbers. Strings, traits and complex values are numbered in the order they
 * first go out, so that later values can refer back to them. The reader of the stream counts
 * along, which is why the tables outlive take_bytes and one writer has to serve a stream from its
 * start. The begin_ methods write just a header; the caller must follow with the promised number
 * of values.
 */
#include "tools/feed/Amf3Writer.h"

#include <stdexcept>

#include "sys/BigEndian.h"

namespace feed {

std::vector<std::uint8_t> Amf3Writer::take_bytes() {
  std::vector<std::uint8_t> out;
  out.swap(_bytes);
  return out;
}

void Amf3Writer::write_raw(const void* data, std::size_t n) {
  auto p = static_cast<const std::uint8_t*>(data);
  _bytes.insert(_bytes.end(), p, p + n);
}

void Amf3Writer::write_u29(std::uint32_t value) {
  // Keeps the low 29 bits, which is also how negative integers go out: -1 becomes 0x1FFFFFFF and
  // is written as FF FF FF FF.
  value &= 0x1FFFFFFF;
  if (value < 0x80) {
    _bytes.push_back(std::uint8_t(value));
  } else if (value < 0x4000) {
    // The high bit says that another byte follows. 200 is written as 81 48: 1 * 128 + 72.
    _bytes.push_back(std::uint8_t(0x80 | (value >> 7)));
    _bytes.push_back(std::uint8_t(value & 0x7F));
  } else if (value < 0x200000) {
    _bytes.push_back(std::uint8_t(0x80 | (value >> 14)));
    _bytes.push_back(std::uint8_t(0x80 | ((value >> 7) & 0x7F)));
    _bytes.push_back(std::uint8_t(value & 0x7F));
  } else {
    // The fourth byte carries a full 8 bits, so the first three carry bits 28..8.
    _bytes.push_back(std::uint8_t(0x80 | (value >> 22)));
    _bytes.push_back(std::uint8_t(0x80 | ((value >> 15) & 0x7F)));
    _bytes.push_back(std::uint8_t(0x80 | ((value >> 8) & 0x7F)));
    _bytes.push_back(std::uint8_t(value & 0xFF));
  }
}

void Amf3Writer::write_inline_header(std::uint32_t count_or_length) {
  // The limit is 28 bits because the shift below needs one of the 29; a larger value would lose
  // its top bits in write_u29.
  if (count_or_length > (0x0FFFFFFFu))
    throw std::length_error("AMF3 length too large: " + std::to_string(count_or_length));
  // A low bit of 1 means the content follows, 0 a reference to the table. A length of 5 is written
  // as 0x0B.
  write_u29((count_or_length << 1) | 1);
}

void Amf3Writer::write_int(std::int64_t value) {
  if (value < INT29_MIN || value > INT29_MAX) {
    write_double(double(value));
    return;
  }
  _bytes.push_back(INTEGER_MARKER);
  write_u29(std::uint32_t(value));
}

void Amf3Writer::write_double(double value) {
  _bytes.push_back(DOUBLE_MARKER);
  std::uint8_t b[8];
  sys::store_be_double(b, value);
  write_raw(b, 8);
}

void Amf3Writer::write_string_body(std::string_view text) {
  // The empty string is never entered in the table and is always sent inline.
  if (text.empty()) {
    _bytes.push_back(0x01);
    return;
  }
  auto found = _strings.find(text);
  if (found != _strings.end()) {
    write_u29(found->second << 1);
    return;
  }
  write_inline_header(std::uint32_t(text.size()));
  write_raw(text.data(), text.size());
  // The index is the table's size before the insertion, so the first string gets 0.
  _strings.emplace(std::string(text), std::uint32_t(_strings.size()));
}

void Amf3Writer::write_string(std::string_view text) {
  _bytes.push_back(STRING_MARKER);
  write_string_body(text);
}

void Amf3Writer::write_date(double millis_since_epoch) {
  _bytes.push_back(DATE_MARKER);
  // Just the inline flag, as a date has no length.
  write_u29(1);
  std::uint8_t b[8];
  sys::store_be_double(b, millis_since_epoch);
  write_raw(b, 8);
  // Counted although nothing is stored: the reader numbers this value too, and later references
  // would be off by one without it.
  ++_object_count;
}

void Amf3Writer::write_byte_array(const std::vector<std::uint8_t>& data) {
  _bytes.push_back(BYTE_ARRAY_MARKER);
  write_inline_header(std::uint32_t(data.size()));
  write_raw(data.data(), data.size());
  ++_object_count;
}

void Amf3Writer::write_vector_int(const std::vector<std::int32_t>& items, bool fixed) {
  _bytes.push_back(VECTOR_INT_MARKER);
  write_inline_header(std::uint32_t(items.size()));
  _bytes.push_back(fixed ? 1 : 0);
  ++_object_count;
  for (std::int32_t v : items) {
    std::uint8_t b[4];
    sys::store_be32(b, std::uint32_t(v));
    write_raw(b, 4);
  }
}

void Amf3Writer::write_vector_uint(const std::vector<std::uint32_t>& items, bool fixed) {
  _bytes.push_back(VECTOR_UINT_MARKER);
  write_inline_header(std::uint32_t(items.size()));
  _bytes.push_back(fixed ? 1 : 0);
  ++_object_count;
  for (std::uint32_t v : items) {
    std::uint8_t b[4];
    sys::store_be32(b, v);
    write_raw(b, 4);
  }
}

void Amf3Writer::write_vector_double(const std::vector<double>& items, bool fixed) {
  _bytes.push_back(VECTOR_DOUBLE_MARKER);
  write_inline_header(std::uint32_t(items.size()));
  _bytes.push_back(fixed ? 1 : 0);
  ++_object_count;
  for (double v : items) {
    std::uint8_t b[8];
    sys::store_be_double(b, v);
    write_raw(b, 8);
  }
}

void Amf3Writer::begin_vector_object(std::uint32_t count, std::string_view type_name, bool fixed) {
  _bytes.push_back(VECTOR_OBJECT_MARKER);
  write_inline_header(count);
  _bytes.push_back(fixed ? 1 : 0);
  // Counted before the caller writes the items, so a container has a lower index than the complex
  // values inside it.
  ++_object_count;
  write_string_body(type_name);
}

void Amf3Writer::begin_array(std::uint32_t count) {
  _bytes.push_back(ARRAY_MARKER);
  write_inline_header(count);
  // Dense arrays only: the associative part is empty at once.
  _bytes.push_back(0x01);
  ++_object_count;
}

void Amf3Writer::begin_object(std::string_view class_name, const std::vector<std::string>& sealed_members,
                              bool dynamic) {
  _bytes.push_back(OBJECT_MARKER);
  // The traits are identified by everything that makes up their definition.
  std::string& key = _traits_key;
  // Zero bytes separate the parts, so that members "ab", "c" and "a", "bc" give different keys.
  // The d or s keeps dynamic and sealed forms of one class apart.
  key.assign(class_name);
  key.push_back('\0');
  key.push_back(dynamic ? 'd' : 's');
  for (const auto& m : sealed_members) {
    key.push_back('\0');
    key += m;
  }
  auto found = _traits.find(std::string_view(key));
  if (found != _traits.end()) {
    // Bits: 0 = inline object, 1 = traits reference, then the traits index.
    write_u29((found->second << 2) | 0x01);
  } else {
    if (sealed_members.size() > 0x00FFFFFFu) throw std::length_error("too many sealed members");
    // Two sealed members on a dynamic class give 2 * 16 + 8 + 3 = 0x2B.
    std::uint32_t header = (std::uint32_t(sealed_members.size()) << 4) | (dynamic ? 0x08u : 0u) | 0x03u;
    write_u29(header);
    write_string_body(class_name);
    for (const auto& m : sealed_members) write_string_body(m);
    _traits.emplace(key, std::uint32_t(_traits.size()));
  }
  ++_object_count;
}

void Amf3Writer::write_member_name(std::string_view name) {
  // An empty name is encoded as 0x01, the byte that ends the dynamic members, so it would close
  // the object early.
  if (name.empty()) throw std::invalid_argument("a dynamic member needs a name");
  write_string_body(name);
}

void Amf3Writer::write_object_reference(std::uint8_t marker, std::uint32_t index) {
  // Checked before the marker is written, so a refused reference leaves the buffer unchanged.
  if (index >= _object_count) throw std::out_of_range("object reference beyond the table: " + std::to_string(index));
  _bytes.push_back(marker);
  write_u29(index << 1);
}

}  // namespace feed
