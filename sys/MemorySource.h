// Bytes already in memory as a byte stream (benchmarks and tools replay captures from memory).
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "sys/ByteSource.h"

namespace sys {

// Does not own the bytes; they must outlive the source.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(const std::vector<std::uint8_t>& data) : _data(data.data()), _size(data.size()) {}
  MemorySource(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
  std::size_t read_some(std::uint8_t* dst, std::size_t max) override {
    std::size_t n = std::min(max, _size - _at);
    std::copy_n(_data + _at, n, dst);
    _at += n;
    return n;
  }

 private:
  const std::uint8_t* _data;
  std::size_t _size;
  std::size_t _at = 0;
};

}  // namespace sys
