// Path ids to places among the few paths a query touches: open addressing, grown by doubling.
#pragma once
#include <cstdint>
#include <vector>

namespace store {

class PlaceMap {
 public:
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;

  PlaceMap() : _keys(1024, 0), _values(1024, 0) {}
  // The place of `n`, or `fresh` (which is then stored) when it has none yet.
  std::uint32_t find_or_add(std::uint32_t n, std::uint32_t fresh, bool* added) {
    if ((_size + 1) * 4 > _keys.size() * 3) grow();
    std::size_t s = slot(n);
    if (_keys[s] == n + 1) {
      *added = false;
      return _values[s];
    }
    _keys[s] = n + 1;
    _values[s] = fresh;
    ++_size;
    *added = true;
    return fresh;
  }
  // The place of `n`, NONE when it has none.
  std::uint32_t find(std::uint32_t n) const {
    std::size_t s = slot(n);
    return _keys[s] == n + 1 ? _values[s] : NONE;
  }

 private:
  std::size_t slot(std::uint32_t n) const {
    std::size_t mask = _keys.size() - 1;
    std::size_t s = (std::uint64_t(n) * 0x9E3779B97F4A7C15ull >> 20) & mask;
    while (_keys[s] != 0 && _keys[s] != n + 1) s = (s + 1) & mask;
    return s;
  }
  void grow() {
    std::vector<std::uint32_t> keys(_keys.size() * 2, 0), values(_keys.size() * 2, 0);
    keys.swap(_keys);
    values.swap(_values);
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i]) {
        std::size_t s = slot(keys[i] - 1);
        _keys[s] = keys[i];
        _values[s] = values[i];
      }
  }
  std::vector<std::uint32_t> _keys, _values;  // key 0: free; a path n is stored as n + 1
  std::size_t _size = 0;
};

}  // namespace store
