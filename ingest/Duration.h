// Time of a frame per activity category, in microseconds.
#pragma once
#include <cstdint>

namespace ingest {

// Sums are 64-bit so that no stream, however odd, can overflow them.
struct Duration {
  std::int64_t total = 0, as = 0, gc = 0, other = 0, net = 0, rend = 0, swf = 0, unknown = 0;
};

}  // namespace ingest
