#include "views/FilteredRows.h"

#include "store/Search.h"

FilteredRows::FilteredRows(std::unique_ptr<TreeRows> inner, std::string folded, CollapsedRows& collapsed,
                           std::size_t most_rows)
    : TreeRows(collapsed), _inner(std::move(inner)), _folded(std::move(folded)) {
  // Depth first without recursion (call paths can be deep): a row is kept once all its children
  // have been seen, when it matches or one of them was kept; its parent then takes it, in order.
  struct Step {
    Node node;
    std::size_t next = 0;
    std::vector<Node> kept;
  };
  std::vector<Step> path;
  path.push_back({ROOT, 0, {}});
  std::size_t read = 0;
  while (!path.empty()) {
    Step& top = path.back();
    if (top.next < _inner->child_count(top.node) && read < most_rows) {
      Node c = _inner->child(top.node, top.next++);
      ++read;
      path.push_back({c, 0, {}});
      continue;
    }
    if (top.next < _inner->child_count(top.node)) _truncated = true;
    Step done = std::move(path.back());
    path.pop_back();
    const bool match = done.node != ROOT && store::contains_folded(_inner->row(done.node).name, _folded);
    if (match) _matched.insert(done.node);
    const bool keep = match || !done.kept.empty();
    if (keep || done.node == ROOT) _kept[done.node] = std::move(done.kept);
    if (keep && !path.empty()) path.back().kept.push_back(done.node);
  }
}

std::size_t FilteredRows::child_count(Node n) {
  auto it = _kept.find(n);
  return it == _kept.end() ? 0 : it->second.size();
}

TreeRows::Node FilteredRows::child(Node n, std::size_t k) { return _kept.at(n)[k]; }

bool FilteredRows::has_children(Node n) const {
  auto it = _kept.find(n);
  return it != _kept.end() && !it->second.empty();
}

TreeRows::Row FilteredRows::row(Node n) const {
  Row r = _inner->row(n);
  if (matches(n)) r.color = MATCH_COLOR;
  return r;
}
