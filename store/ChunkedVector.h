// An append-only vector in fixed blocks: growing never copies what it holds, so a long session's
// memory rises smoothly instead of doubling at each reallocation.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

namespace store {

template <class T, std::size_t BLOCK_SHIFT = 12>
class ChunkedVector {
 public:
  static constexpr std::size_t BLOCK = std::size_t(1) << BLOCK_SHIFT;

  void push_back(const T& v) {
    if ((_size & (BLOCK - 1)) == 0) _blocks.emplace_back(new T[BLOCK]);
    _blocks[_size >> BLOCK_SHIFT][_size & (BLOCK - 1)] = v;
    ++_size;
  }
  T& operator[](std::size_t k) { return _blocks[k >> BLOCK_SHIFT][k & (BLOCK - 1)]; }
  const T& operator[](std::size_t k) const { return _blocks[k >> BLOCK_SHIFT][k & (BLOCK - 1)]; }
  T& back() { return (*this)[_size - 1]; }
  std::size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  // The elements of block b (BLOCK of them, fewer in the last block), for loops that walk far.
  const T* block(std::size_t b) const { return _blocks[b].get(); }
  std::size_t block_count() const { return _blocks.size(); }
  std::size_t bytes() const { return _blocks.size() * BLOCK * sizeof(T) + _blocks.capacity() * sizeof(void*); }

 private:
  std::vector<std::unique_ptr<T[]>> _blocks;
  std::size_t _size = 0;
};

}  // namespace store
