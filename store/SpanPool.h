// Append-only storage for runs of elements that stay contiguous and never move once stored.
#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace store {

// Runs are packed into blocks; a run that does not fit in the current block starts a new one (of
// at least its own size), so each run can be handed out as one span. The handle of a run packs
// its block and offset. Each block ends in PAD zeroed elements past its last run, for readers that
// load a few elements ahead.
template <class T, std::size_t BLOCK = 8192, std::size_t PAD = 0>
class SpanPool {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  std::uint64_t append(const T* items, std::size_t n) {
    if (n == 0) return 0;
    if (_blocks.empty() || _used + n > _blocks.back().size) {
      std::size_t size = n > BLOCK ? n : BLOCK;
      _blocks.push_back({std::unique_ptr<T[]>(PAD ? new T[size + PAD]() : new T[size]), size});
      _used = 0;
    }
    std::memcpy(_blocks.back().data.get() + _used, items, n * sizeof(T));
    std::uint64_t handle = (std::uint64_t(_blocks.size() - 1) << 32) | _used;
    _used += n;
    return handle;
  }
  std::span<const T> get(std::uint64_t handle, std::size_t n) const {
    if (n == 0) return {};
    return {_blocks[handle >> 32].data.get() + (handle & 0xFFFFFFFFu), n};
  }
  // The first element of a run, for readers that know where it ends.
  const T* at(std::uint64_t handle) const { return _blocks[handle >> 32].data.get() + (handle & 0xFFFFFFFFu); }
  std::size_t bytes() const {
    std::size_t b = _blocks.capacity() * sizeof(Block);
    for (auto& blk : _blocks) b += (blk.size + PAD) * sizeof(T);
    return b;
  }

 private:
  struct Block {
    std::unique_ptr<T[]> data;
    std::size_t size;
  };
  std::vector<Block> _blocks;
  std::size_t _used = 0;
};

}  // namespace store
