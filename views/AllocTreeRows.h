// The rows of the allocation tree: per type, then each call stack that allocated it, one line per stack frame.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "store/AllocTree.h"
#include "store/FLMSession.h"
#include "views/TreeRows.h"

// A type row's children are the first lines of its stacks; each line's only child is the next
// line of the same stack (its caller), so that a stack reads down and to the right.
class AllocTreeRows : public TreeRows {
 public:
  static constexpr std::uint32_t TYPE_COLOR = 0x227788;
  static constexpr std::uint32_t METHOD_COLOR = 0x66AADD;
  // (type, stack id) pairs whose missing call stack has been reported.
  using Reported = std::set<std::pair<std::uint32_t, std::int64_t>>;

  // A stack id the session has no stack for is skipped and reported once per `reported`.
  AllocTreeRows(const store::FLMSession& session, store::AllocTree tree, CollapsedRows& collapsed,
                Reported& reported);

  // "[object Sprite]" reads Sprite, "[class Foo]" Foo, "Foo$" Foo <static>, "A::b" Closure [b (A)].
  static std::string display_name(const std::string& type);
  // A count or a size in KB (bytes / 1024, rounded), "< 1" for 0; a share of a total as " %".
  static std::string count_text(std::int64_t n);
  static std::int64_t kilobytes(std::int64_t bytes);
  static std::string share(std::int64_t part, std::int64_t whole);

  std::size_t child_count(Node n) override { return _nodes[n].child_count; }
  Node child(Node n, std::size_t k) override { return _children[_nodes[n].first_child + k]; }
  bool has_children(Node n) const override { return _nodes[n].child_count > 0; }
  RowKey key(Node n) const override;
  Row row(Node n) const override;
  // Count, its share, size in KB, its share.
  std::array<double, COLUMNS> columns(double inner_width) const override;

  const store::AllocTree& tree() const { return _tree; }

 private:
  struct Info {
    std::int32_t type = -1;   // row in the tree's types (-1: the root)
    std::int32_t stack = -1;  // stack of that type (-1: the type's own row)
    std::int32_t line = -1;   // stack frame of that stack, from the innermost
    std::int32_t method = 0;
    std::uint32_t first_child = 0;
    std::uint32_t child_count = 0;
  };

  const store::FLMSession* _session;
  store::AllocTree _tree;
  std::int64_t _total_kb = 0;
  std::vector<Info> _nodes;
  std::vector<Node> _children;
  std::vector<std::string> _names;  // per type row
};
