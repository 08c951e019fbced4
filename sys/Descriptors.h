// The process's file descriptors: how many it may hold open at once.
#pragma once
#include <cstdint>

namespace sys {

class Descriptors {
 public:
  // Raises the soft limit on open descriptors to the hard one (the system's default soft limit,
  // often 1,024, is what a few hundred silent connections and their captures exhaust), at most to
  // `cap`. Returns the soft limit in force afterwards; logs when it changed or could not be raised.
  // Call once at start, before any thread opens files or sockets.
  static std::uint64_t raise_soft_limit(std::uint64_t cap = std::uint64_t(1) << 20);
};

}  // namespace sys
