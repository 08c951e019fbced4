// A small seeded random generator whose output is the same with every compiler and library.
#pragma once
#include <cstdint>

namespace feed {

class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : _state(seed) {}

  std::uint64_t next() {
    std::uint64_t z = (_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // A number in [lo, hi], both included; lo when the range is empty.
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    if (hi <= lo) return lo;
    return lo + std::int64_t(next() % std::uint64_t(hi - lo + 1));
  }
  // A fraction in [0, 1).
  double fraction() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }
  bool chance(double p) { return fraction() < p; }

 private:
  std::uint64_t _state;
};

}  // namespace feed
