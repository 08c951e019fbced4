// Allocations of one object type over a selection, with a break-down by call stack.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace store {

struct AllocTally {
  std::int64_t size = 0;
  std::int64_t num = 0;
};

class AllocData {
 public:
  // Key: the allocation's stack id in text form (stack id n is the session's stack n - 1).
  std::map<std::string, AllocTally> per_stack_map;
  std::int64_t total_size = 0;
  std::int64_t total_num = 0;

  // Counts one allocation of `size` bytes made from the stack `stackid`.
  void add(std::int64_t stackid, std::int64_t size) {
    auto& t = per_stack_map[std::to_string(stackid)];
    t.size += size;
    t.num += 1;
    total_size += size;
    total_num += 1;
  }
};

}  // namespace store
