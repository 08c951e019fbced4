// Bump allocator for the values of one message: reset between messages, so steady state never mallocs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace amf {

class Arena {
 public:
  explicit Arena(std::size_t block = 64 * 1024) : _block(block) {}

  template <class T>
  T* alloc(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    std::size_t bytes = n * sizeof(T);
    std::size_t at = (_used + alignof(T) - 1) & ~(alignof(T) - 1);
    if (_cur >= _blocks.size() || at + bytes > _blocks[_cur].size) {
      next_block(bytes + alignof(T));
      at = (_used + alignof(T) - 1) & ~(alignof(T) - 1);
    }
    _used = at + bytes;
    return reinterpret_cast<T*>(_blocks[_cur].data.get() + at);
  }

  // Forgets everything allocated; keeps the first block and drops big one-off blocks.
  void reset() {
    if (_blocks.size() > 1) _blocks.resize(1);
    _cur = 0;
    _used = 0;
  }

  std::size_t capacity() const {
    std::size_t n = 0;
    for (auto& b : _blocks) n += b.size;
    return n;
  }

 private:
  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
  };
  void next_block(std::size_t need) {
    if (_cur + 1 < _blocks.size() && _blocks[_cur + 1].size >= need && !_blocks.empty()) {
      ++_cur;
    } else if (_blocks.empty() && need <= _block) {
      _blocks.push_back({std::unique_ptr<std::uint8_t[]>(new std::uint8_t[_block]), _block});
      _cur = 0;
    } else {
      std::size_t size = need > _block ? need : _block;
      _blocks.push_back({std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]), size});
      _cur = _blocks.size() - 1;
    }
    _used = 0;
  }

  std::size_t _block;
  std::vector<Block> _blocks;
  std::size_t _cur = 0;
  std::size_t _used = 0;
};

}  // namespace amf
