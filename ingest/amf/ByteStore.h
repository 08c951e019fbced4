// Append-only byte storage in fixed chunks: what it hands out never moves, and it can roll back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace amf {

class ByteStore {
 public:
  struct Mark {
    std::size_t chunks = 0;
    std::size_t used = 0;
  };

  static constexpr std::size_t SLACK = 16;

  explicit ByteStore(std::size_t chunk = 256 * 1024) : _chunk(chunk) {}

  // Copies n bytes in, contiguous, and returns where they now live for good.
  const std::uint8_t* append(const std::uint8_t* src, std::size_t n) {
    std::uint8_t* dst = take(n);
    if (n) std::memcpy(dst, src, n);
    return dst;
  }

  // Stores s framed as `,"s":` and returns where s itself now lives (two bytes in).
  const std::uint8_t* append_framed(const std::uint8_t* s, std::size_t n) {
    std::uint8_t* at = take(n + 4);
    at[0] = ',';
    at[1] = '"';
    if (n) std::memcpy(at + 2, s, n);
    at[n + 2] = '"';
    at[n + 3] = ':';
    return at + 2;
  }

  Mark mark() const { return {_chunks.size(), _used}; }
  void rollback(const Mark& m) {
    while (_chunks.size() > m.chunks) {
      _chunks.pop_back();
    }
    if (!_chunks.empty()) _used = m.used;
    else _used = 0;
    _bytes = 0;
    for (std::size_t k = 0; k + 1 < _chunks.size(); ++k) _bytes += _chunks[k].used_at_close;
    _bytes += _used;
  }

  std::size_t bytes() const { return _bytes; }
  std::size_t reserved() const {
    std::size_t n = 0;
    for (auto& c : _chunks) n += c.size;
    return n;
  }

 private:
  // n contiguous bytes at the end of the store.
  std::uint8_t* take(std::size_t n) {
    if (_chunks.empty() || _used + n > _chunks.back().size) {
      if (!_chunks.empty()) _chunks.back().used_at_close = _used;
      // Chunks grow with the store (up to 1 MiB), so a long stream needs few of them.
      std::size_t grown = std::min<std::size_t>(std::max(_chunk, _bytes / 16), 1u << 20);
      std::size_t size = n > grown ? n : grown;
      // SLACK bytes past the end may be read (never used) by fixed-size copies of short runs.
      _chunks.push_back({std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size + SLACK]), size});
      std::memset(_chunks.back().data.get() + size, 0, SLACK);
      _used = 0;
    }
    std::uint8_t* dst = _chunks.back().data.get() + _used;
    _used += n;
    _bytes += n;
    return dst;
  }

  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size;
    std::size_t used_at_close = 0;
  };
  std::size_t _chunk;
  std::vector<Chunk> _chunks;
  std::size_t _used = 0;
  std::size_t _bytes = 0;
};

}  // namespace amf
