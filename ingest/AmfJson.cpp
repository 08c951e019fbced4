/*
 * Writes text into JSON as valid UTF-8 and renders decoded values as readable text. The JSON path
 * checks the bytes first and hands a text to the rapidjson writer unchanged when they are valid,
 * else it builds a repaired copy. The readable form grows one string by recursion and puts no
 * quotes or escapes around texts, so it cannot be parsed back reliably.
 */
#include "ingest/AmfJson.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace ingest {
namespace {

// Length of the valid UTF-8 sequence at p, or 0 when the bytes there are not one.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  // Must come before the loop below: a sequence cut off by the end of the text would otherwise be
  // read past it.
  if (n < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0 in two bytes, although 0 fits in one.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return 0;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

void write_json_text(JsonWriter& w, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t k = 0;
  // Most texts are ASCII: check eight bytes at a time.
  for (; k + 8 <= n; k += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + k, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (k < n && p[k] < 0x80) ++k;
  bool valid = true;
  for (std::size_t i = k; i < n;) {
    std::size_t len = utf8_sequence(p + i, n - i);
    if (!len) { valid = false; break; }
    i += len;
  }
  if (valid) {
    w.String(s.data(), static_cast<rapidjson::SizeType>(n));
    return;
  }
  std::string fixed;
  fixed.reserve(n + 8);
  for (std::size_t i = 0; i < n;) {
    std::size_t len = utf8_sequence(p + i, n - i);
    if (len) {
      fixed.append(s.data() + i, len);
      i += len;
    } else {
      fixed.append("\xEF\xBF\xBD");
      // Steps one byte, not a whole sequence, so nothing readable after a bad byte is lost: E2 82
      // 41 gives two U+FFFD and then A.
      ++i;
    }
  }
  w.String(fixed.data(), static_cast<rapidjson::SizeType>(fixed.size()));
}

namespace {
void append_number(std::string& out, double d) {
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d > 0 ? "Infinity" : "-Infinity"; return; }
  char buf[32];
  // Shortest digits that read back as the same double, so 12.0 prints as 12; the longest such form
  // fits in 32 bytes.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void append_text(std::string& out, const amf::Value& v) {
  switch (v.kind) {
    case amf::Kind::Null: out += "null"; break;
    case amf::Kind::Bool: out += v.b ? "true" : "false"; break;
    case amf::Kind::Int: out += std::to_string(v.i); break;
    case amf::Kind::Double:
    case amf::Kind::Date: append_number(out, v.d); break;
    case amf::Kind::Text: out.append(v.as_text()); break;
    case amf::Kind::Bytes: out += "[ByteArray " + std::to_string(v.size) + " bytes]"; break;
    case amf::Kind::List:
      out += '[';
      for (std::uint32_t k = 0; k < v.size; ++k) {
        if (k) out += ',';
        append_text(out, v.items[k]);
      }
      out += ']';
      break;
    case amf::Kind::Map:
      out += '{';
      for (std::uint32_t k = 0; k < v.size; ++k) {
        if (k) out += ", ";
        out.append(v.members[k].key);
        out += " => ";
        append_text(out, v.members[k].value);
      }
      out += '}';
      break;
  }
}
}  // namespace

std::string to_text(const amf::Value& v) {
  std::string out;
  append_text(out, v);
  return out;
}

}  // namespace ingest
