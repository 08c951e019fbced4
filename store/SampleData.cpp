/*
 * Merges call trees by recursing over matching child ids, then derives self times from the merged
 * totals.
 */
#include "store/SampleData.h"

namespace store {

void SampleData::ensure_child(std::int32_t id) { children.try_emplace(id); }

void SampleData::calc_self_time() {
  self_time = total_time;
  for (auto& [id, child] : children) {
    self_time -= child.total_time;
    child.calc_self_time();
  }
}

void SampleData::merge_sample_data(SampleData& target, const SampleData& source, bool root) {
  target.total_time += source.total_time;
  for (const auto& [id, child] : source.children) {
    target.ensure_child(id);
    merge_sample_data(target.children.at(id), child, false);
  }
  // Nested calls pass false, because calc_self_time already walks the whole subtree from the root.
  if (root) target.calc_self_time();
}

}  // namespace store
