// Helpers for ingest tests: byte sources that deliver in pieces, and hand-built AMF values.
#pragma once
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/amf/Value.h"
#include "sys/ByteSource.h"

namespace testing_support {

// A folder of its own under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "lumora-test") {
    // mkdtemp needs six X's at the end of its argument and overwrites them in place, so the
    // pattern is a mutable string and holds the real folder name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(_path); }
  // A copy would remove the same folder a second time, and the first to end would take it from the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (_path / name).string(); }

 private:
  std::filesystem::path _path;
};

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}
inline void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The AMF3 variable-length integer.
inline Bytes u29(std::uint32_t v) {
  // Seven bits go in each byte, high bits first, with 0x80 set while more follow: 300 becomes 0x82
  // 0x2C.
  if (v < 0x80) return {std::uint8_t(v)};
  if (v < 0x4000) return {std::uint8_t((v >> 7) | 0x80), std::uint8_t(v & 0x7F)};
  if (v < 0x200000)
    return {std::uint8_t((v >> 14) | 0x80), std::uint8_t(((v >> 7) & 0x7F) | 0x80), std::uint8_t(v & 0x7F)};
  // The fourth byte carries eight bits and no continuation flag, hence shifts of 22, 15 and 8.
  // That makes 29 bits in all; callers must keep v below 2^29, as higher bits are lost.
  return {std::uint8_t((v >> 22) | 0x80), std::uint8_t(((v >> 15) & 0x7F) | 0x80),
          std::uint8_t(((v >> 8) & 0x7F) | 0x80), std::uint8_t(v & 0xFF)};
}

// A few metric messages, each with inline traits and strings (valid, if not compact, AMF3).
class TinyStream {
 public:
  TinyStream& time(std::string_view name, int delta) { return object({"name", "delta"}, name, {delta}); }
  TinyStream& span(std::string_view name, int span, int delta) { return object({"name", "span", "delta"}, name, {span, delta}); }
  TinyStream& value(std::string_view name, std::string_view text) {
    // The count must match the keys written next, and the values must follow in the keys' order.
    header(2);
    str("name");
    str("value");
    bytes.push_back(0x06);
    str(name);
    bytes.push_back(0x06);
    str(text);
    return *this;
  }
  Bytes bytes;

 private:
  void str(std::string_view s) {
    // The low bit set marks an inline string rather than a reference to an earlier one, so "name"
    // gets the prefix 9.
    append(bytes, u29(std::uint32_t(s.size()) << 1 | 1));
    append(bytes, s);
  }
  void header(std::uint32_t members) {
    bytes.push_back(0x0A);
    // The low bits 0011 say inline object, inline traits, no dynamic members; two members give
    // 0x23.
    append(bytes, u29(members << 4 | 0x03));
    bytes.push_back(0x01);
  }
  // The first key takes the name and the others take the integers in order, so keys must hold one
  // more entry than ints.
  TinyStream& object(std::vector<std::string_view> keys, std::string_view name, std::vector<int> ints) {
    header(std::uint32_t(keys.size()));
    for (auto k : keys) str(k);
    bytes.push_back(0x06);
    str(name);
    for (int v : ints) {
      bytes.push_back(0x04);
      // AMF3 integers are 29-bit two's complement; the mask brings a negative into u29's range, so
      // -1 is written as FF FF FF FF.
      append(bytes, u29(std::uint32_t(v) & 0x1FFFFFFF));
    }
    return *this;
  }
};

// Hands out its bytes at most `piece` at a time, then ends.
class MemorySource : public sys::ByteSource {
 public:
  explicit MemorySource(Bytes data, std::size_t piece = 1 << 20) : _data(std::move(data)), _piece(piece) {}
  std::size_t read_some(std::uint8_t* dst, std::size_t max) override {
    // _at never passes the size, so the subtraction cannot wrap; once all is read, n is 0, which
    // signals the end.
    std::size_t n = std::min({max, _piece, _data.size() - _at});
    std::copy_n(_data.data() + _at, n, dst);
    _at += n;
    // The call that finds the end counts too: 5 bytes in pieces of 2 take four reads.
    ++reads;
    return n;
  }
  std::size_t consumed() const { return _at; }
  std::size_t reads = 0;

 private:
  Bytes _data;
  std::size_t _piece;
  std::size_t _at = 0;
};

// Builds values by hand for the reader's message handling; keeps the storage they point into.
class ValueBuilder {
 public:
  amf::Value text(std::string_view s) {
    _texts.emplace_back(s);
    return amf::Value::string(_texts.back());
  }
  amf::Value list(std::vector<amf::Value> items) {
    _lists.push_back(std::move(items));
    return amf::Value::list(_lists.back().data(), static_cast<std::uint32_t>(_lists.back().size()));
  }
  amf::Value bytes(std::string_view s) {
    _texts.emplace_back(s);
    return amf::Value::byte_array(reinterpret_cast<const std::uint8_t*>(_texts.back().data()),
                                  static_cast<std::uint32_t>(s.size()));
  }
  amf::Value map(std::vector<std::pair<std::string, amf::Value>> members) {
    std::vector<amf::Member> m;
    for (auto& [k, v] : members) {
      _texts.push_back(k);
      // The key comes from the stored copy because k ends with this call.
      m.push_back({_texts.back(), v});
    }
    _maps.push_back(std::move(m));
    return amf::Value::map(_maps.back().data(), static_cast<std::uint32_t>(_maps.back().size()));
  }
  // A metric message: name, and optionally delta, span and value.
  amf::Value timed(std::string_view name, int delta, int span = -1) {
    std::vector<std::pair<std::string, amf::Value>> m{{"name", text(name)}, {"delta", amf::Value::integer(delta)}};
    // A span of 0 is still written; only a negative one leaves the key out.
    if (span >= 0) m.push_back({"span", amf::Value::integer(span)});
    return map(std::move(m));
  }
  amf::Value metric(std::string_view name, amf::Value value) {
    return map({{"name", text(name)}, {"value", value}});
  }

 private:
  // Appending to a deque leaves earlier elements where they are, so values already handed out stay
  // valid while the builder lives. A vector would move short strings along with their characters.
  std::deque<std::string> _texts;
  std::deque<std::vector<amf::Value>> _lists;
  std::deque<std::vector<amf::Member>> _maps;
};

}  // namespace testing_support
