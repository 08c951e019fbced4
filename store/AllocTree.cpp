#include "store/AllocTree.h"

#include <algorithm>

#include "store/FLMSession.h"

namespace store {

AllocTree AllocTree::of(const FLMSession& s, FrameRange r) {
  AllocTree tree;
  // One tally per site of the session; sites are few (types times stacks), allocations many.
  std::vector<Stack> sites(s.alloc_site_count());
  s.for_each_alloc(r, [&](std::uint32_t site, std::int64_t size) {
    sites[site].size += size;
    sites[site].num += 1;
    tree.total_size += size;
    tree.total_num += 1;
  });
  std::vector<std::int32_t> type_row(s.alloc_type_count(), -1);
  for (std::uint32_t i = 0; i < sites.size(); ++i) {
    if (sites[i].num == 0) continue;
    const AllocSite& site = s.alloc_site(i);
    std::int32_t& row = type_row[site.type];
    if (row < 0) {
      row = static_cast<std::int32_t>(tree.types.size());
      tree.types.push_back(Type{site.type, 0, 0, {}});
    }
    Type& t = tree.types[static_cast<std::size_t>(row)];
    Stack st = sites[i];
    st.stackid = site.stackid;
    t.size += st.size;
    t.num += st.num;
    t.stacks.push_back(st);
  }
  auto innermost = [&](std::int64_t stackid) -> std::string_view {
    if (stackid < 1 || static_cast<std::uint64_t>(stackid) > s.stack_map_count()) return {};
    CallPathTree::Node n = s.stack_node(static_cast<std::size_t>(stackid - 1));
    return n == CallPathTree::ROOT ? std::string_view() : s.method_name(s.paths().method(n));
  };
  for (Type& t : tree.types)
    std::sort(t.stacks.begin(), t.stacks.end(), [&](const Stack& a, const Stack& b) {
      if (a.size != b.size) return a.size > b.size;
      std::string_view na = innermost(a.stackid), nb = innermost(b.stackid);
      if (na != nb) return na < nb;
      return a.stackid < b.stackid;
    });
  std::sort(tree.types.begin(), tree.types.end(), [&](const Type& a, const Type& b) {
    if (a.size != b.size) return a.size > b.size;
    return s.alloc_type(a.type) < s.alloc_type(b.type);
  });
  return tree;
}

}  // namespace store
