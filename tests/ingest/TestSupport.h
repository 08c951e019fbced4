// Helpers for ingest tests: byte sources that deliver in pieces, and hand-built AMF values.
#pragma once
#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/amf/Value.h"
#include "sys/ByteSource.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> list) {
  Bytes b;
  for (int v : list) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}
inline void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Hands out its bytes at most `piece` at a time, then ends.
class MemorySource : public sys::ByteSource {
 public:
  explicit MemorySource(Bytes data, std::size_t piece = 1 << 20) : _data(std::move(data)), _piece(piece) {}
  std::size_t read_some(std::uint8_t* dst, std::size_t max) override {
    std::size_t n = std::min({max, _piece, _data.size() - _at});
    std::copy_n(_data.data() + _at, n, dst);
    _at += n;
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
      m.push_back({_texts.back(), v});
    }
    _maps.push_back(std::move(m));
    return amf::Value::map(_maps.back().data(), static_cast<std::uint32_t>(_maps.back().size()));
  }
  // A metric message: name, and optionally delta, span and value.
  amf::Value timed(std::string_view name, int delta, int span = -1) {
    std::vector<std::pair<std::string, amf::Value>> m{{"name", text(name)}, {"delta", amf::Value::integer(delta)}};
    if (span >= 0) m.push_back({"span", amf::Value::integer(span)});
    return map(std::move(m));
  }
  amf::Value metric(std::string_view name, amf::Value value) {
    return map({{"name", text(name)}, {"value", value}});
  }

 private:
  std::deque<std::string> _texts;
  std::deque<std::vector<amf::Value>> _lists;
  std::deque<std::vector<amf::Member>> _maps;
};

}  // namespace testing_support
