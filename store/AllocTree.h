// What a range of frames allocated: count and bytes per object type, and under each type per call stack.
#pragma once
#include <cstdint>
#include <vector>

#include "store/FrameRange.h"

namespace store {

class FLMSession;

// Built from the session's allocation sites (type, stack id), each visited once per range. Types
// are sorted by size, largest first; the stacks under a type by size too. Ties go by name (the
// type's; a stack's innermost method, then its id), so the order is stable.
struct AllocTree {
  struct Stack {
    std::int64_t stackid = 0;  // as the player sent it: stack n is the session's stack_map(n - 1)
    std::int64_t size = 0;     // bytes
    std::int64_t num = 0;
  };
  struct Type {
    std::uint32_t type = 0;  // index into the session's alloc_type()
    std::int64_t size = 0;
    std::int64_t num = 0;
    std::vector<Stack> stacks;
  };

  std::vector<Type> types;
  std::int64_t total_size = 0;
  std::int64_t total_num = 0;

  // What the range allocated.
  static AllocTree of(const FLMSession& session, FrameRange range);
  // What the range allocated that is still alive at its last frame (not deleted by then), with the
  // sizes and stacks the objects have at that frame.
  static AllocTree alive(const FLMSession& session, FrameRange range);

 private:
  static AllocTree grouped(const FLMSession& session, const std::vector<Stack>& sites);
};

// The live bytes of the types that hold the most, across a whole session, one figure per bucket of
// frames (what lived at the bucket's last frame): steady growth shows at a glance.
struct LiveGrowth {
  struct TypeSeries {
    std::uint32_t type = 0;           // index into the session's alloc_type()
    std::vector<std::int64_t> bytes;  // per bucket
    std::int64_t peak = 0;
    std::int64_t last = 0;  // at the session's last frame
  };
  std::size_t bucket_frames = 1;
  std::vector<TypeSeries> types;  // by live bytes at the last frame, largest first

  static LiveGrowth of(const FLMSession& session, std::size_t bucket_frames, std::size_t top);
};

}  // namespace store
