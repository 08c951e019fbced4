// What one frame of a generated stream holds, as the profiler should see it once decoded.
#pragma once
#include <cstdint>

namespace feed {

// Why a frame ran long, when it did.
enum class SlowCause : std::uint8_t { NONE, GC_PAUSE, ALLOCATION_BURST, LONG_HANDLER, SWF_PARSE };

struct FrameExpectation {
  std::int32_t id = 0;           // frame number within the connection, from 0
  std::int64_t offset = 0;       // sum of the totals of all earlier frames, microseconds
  std::int64_t total = 0;        // sum of the deltas of the frame, its closing .enter included
  std::int32_t timed = 0;        // timed messages (those with a delta), .enter included
  std::int32_t samples = 0;      // .sampler.sample messages
  std::int64_t ticks = 0;        // their numticks, summed
  std::int64_t as_time = 0;      // microseconds of ActionScript, as the profiler's "as" category counts it
  std::int32_t new_objects = 0;  // .memory.newObject messages
  std::int32_t leaked_objects = 0;  // of them, of the types that are never deleted
  std::int32_t deleted_objects = 0;
  std::int32_t updated_objects = 0;
  std::int32_t method_names = 0;  // names announced by .sampler.methodNameMap
  std::int32_t stacks = 0;        // stacks defined by .memory.stackIdMap
  std::int32_t mem_keys = 0;      // distinct .mem.* keys
  std::int32_t traces = 0;
  bool has_cpu = false;
  SlowCause slow = SlowCause::NONE;
};

}  // namespace feed
