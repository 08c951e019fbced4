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

  // Room for n values of T. Every T here has an alignment of at most 16, which blocks have.
  template <class T>
  T* alloc(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    static_assert(alignof(T) <= 16);
    std::size_t bytes = n * sizeof(T);
    std::size_t pad = static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(_ptr)) & (alignof(T) - 1);
    if (static_cast<std::size_t>(_end - _ptr) < bytes + pad) {
      next_block(bytes);
      pad = 0;
    }
    T* at = reinterpret_cast<T*>(_ptr + pad);
    _ptr += pad + bytes;
    return at;
  }

  // Forgets everything allocated; keeps the first block and drops big one-off blocks.
  void reset() {
    if (_blocks.size() > 1) _blocks.resize(1);
    _cur = 0;
    if (_blocks.empty()) {
      _ptr = _end = nullptr;
    } else {
      _ptr = _blocks[0].data.get();
      _end = _ptr + _blocks[0].size;
    }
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
    if (!_blocks.empty() && _ptr != nullptr && _cur + 1 < _blocks.size() && _blocks[_cur + 1].size >= need) {
      ++_cur;
    } else {
      std::size_t size = need > _block ? need : _block;
      // operator new[] gives memory aligned for any fundamental type (16 bytes here).
      _blocks.push_back({std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]), size});
      _cur = _blocks.size() - 1;
    }
    _ptr = _blocks[_cur].data.get();
    _end = _ptr + _blocks[_cur].size;
  }

  std::size_t _block;
  std::vector<Block> _blocks;
  std::size_t _cur = 0;
  std::uint8_t* _ptr = nullptr;
  std::uint8_t* _end = nullptr;
};

}  // namespace amf
