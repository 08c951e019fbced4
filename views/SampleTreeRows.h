// The rows of the sampled call tree (top-down or bottom-up): ticks and their share of the ActionScript time.
#pragma once
#include <cstdint>
#include <string>

#include "store/CallTree.h"
#include "store/FLMSession.h"
#include "views/TreeRows.h"

class SampleTreeRows : public TreeRows {
 public:
  static constexpr std::uint32_t NAME_COLOR = 0x66AADD;

  // `as_time` is the range's ActionScript time in microseconds: the percentages' 100.
  SampleTreeRows(const store::FLMSession& session, store::CallTree tree, std::int64_t as_time,
                 CollapsedRows& collapsed);

  // Ticks as a share of the ActionScript time in milliseconds, cut to a whole 0..100, then "%";
  // "0%" when the range has no ActionScript time.
  static std::string percent(std::int64_t ticks, std::int64_t as_time);

  std::size_t child_count(Node n) override;
  Node child(Node n, std::size_t k) override { return _tree.child(n, k); }
  bool has_children(Node n) const override { return _tree.has_children(n); }
  RowKey key(Node n) const override { return {_tree.key(n), _tree.inverted() ? 1u : 0u}; }
  Row row(Node n) const override;
  // Self time, its share, total time, its share.
  std::array<double, COLUMNS> columns(double inner_width) const override;

  const store::CallTree& tree() const { return _tree; }

 private:
  const store::FLMSession* _session;
  store::CallTree _tree;
  std::int64_t _as_time;
};
