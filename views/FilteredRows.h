// A detail tree cut down to the rows whose name contains a text, and the rows above them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "views/TreeRows.h"

// The whole tree below the root is read once, when made (a bottom-up tree works out its callers
// as it is read), up to a number of rows: a deeply recursive bottom-up tree could otherwise stall
// the window; rows past that are not searched, and truncated() says so. A matching row keeps its
// rows below as the filter found them (those that match or lead to a match).
class FilteredRows : public TreeRows {
 public:
  static constexpr std::uint32_t MATCH_COLOR = 0xFFD24A;
  static constexpr std::size_t MOST_ROWS_READ = 200000;

  // `folded` is the text in lower case (store::fold_case); `collapsed` is the filtered view's own
  // state, so that the rows the user collapsed in the full tree do not hide matches.
  FilteredRows(std::unique_ptr<TreeRows> inner, std::string folded, CollapsedRows& collapsed,
               std::size_t most_rows = MOST_ROWS_READ);

  std::size_t child_count(Node n) override;
  Node child(Node n, std::size_t k) override;
  bool has_children(Node n) const override;
  RowKey key(Node n) const override { return _inner->key(n); }
  Row row(Node n) const override;
  std::vector<std::string> tip(Node n) const override { return _inner->tip(n); }
  std::array<double, COLUMNS> columns(double inner_width) const override { return _inner->columns(inner_width); }

  bool matches(Node n) const { return _matched.count(n) > 0; }
  std::size_t match_count() const { return _matched.size(); }
  bool truncated() const { return _truncated; }
  TreeRows& inner() const { return *_inner; }

 private:
  std::unique_ptr<TreeRows> _inner;
  std::string _folded;
  std::unordered_map<Node, std::vector<Node>> _kept;  // the kept children of each kept row
  std::unordered_set<Node> _matched;
  bool _truncated = false;
};
