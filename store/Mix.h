// A 64-bit finaliser for the store's open-addressed tables: keys such as consecutive ids,
// addresses or packed pairs come out with their low bits spread, so a mask picks the slot.
#pragma once
#include <cstdint>

namespace store {

inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace store
