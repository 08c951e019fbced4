// A node of a sampled call tree: sampler ticks through this method and in it alone.
#pragma once
#include <cstdint>
#include <map>

namespace store {

class SampleData {
 public:
  SampleData() = default;
  virtual ~SampleData() = default;

  bool collapsed = false;
  // Tick sums are 64-bit: a merged selection of a long session adds up many frames.
  std::int64_t total_time = 0;
  std::int64_t self_time = 0;
  std::map<std::int32_t, SampleData> children;  // by method-name id

  virtual void ensure_child(std::int32_t id);
  virtual void calc_self_time();

  // Adds the source tree into the target; self times are then recomputed from the merged totals
  // (once, at the root). The source is left unchanged.
  static void merge_sample_data(SampleData& target, const SampleData& source, bool root = true);
};

}  // namespace store
