// A detail-tree row's identity that holds across rebuilds of the same session's trees.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

// Two words, so that an allocation line (type, stack id, line) fits exactly beside a call path's key.
struct RowKey {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
  bool operator==(const RowKey&) const = default;

  struct Hash {
    std::size_t operator()(const RowKey& k) const {
      std::uint64_t h = k.hi * 0x9E3779B97F4A7C15ull ^ (k.lo + 0xBF58476D1CE4E5B9ull + (k.hi << 6) + (k.hi >> 2));
      return static_cast<std::size_t>(h ^ (h >> 31));
    }
  };
};
