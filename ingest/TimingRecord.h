// One timed metric of the frame being built, kept for the self-time walk of later metrics.
#pragma once
#include <cstdint>

namespace ingest {

// The frame keeps its records in arrival order; the record before one in that list is its `prev`.
struct TimingRecord {
  std::int64_t delta = 0;
  std::int64_t span = 0;
  std::int64_t self_time = 0;
};

}  // namespace ingest
