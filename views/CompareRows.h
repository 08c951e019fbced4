// A comparison tree's rows: a pinned baseline's figures per frame beside the selection's, their change, and which rows only one of them has.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "views/CompareTree.h"
#include "views/TreeRows.h"

// Ranges differ in length, so every figure shown is per frame of its range; the raw totals are in
// the row's tooltip. A row only the selection has is marked "new", one only the baseline has
// "gone" (the rows below it, which are so too, only by the colour); the tooltip says what the mark
// means. Rows both have keep the colours of the plain trees.
class CompareRows : public TreeRows {
 public:
  // Calls: ms a frame of the tree's primary figure (a sampler tick is a millisecond), its change and
  // the change's share. Memory: KB a frame, its change, and the change in objects a frame.
  // Activities: total ms a frame, its change and the change's share.
  enum class Kind { Calls, Memory, Activities };
  static constexpr std::uint32_t BOTH = 0xCCCCCC, NEW = 0xE6B45A, GONE = 0x8C9BAB;  // BOTH: activities
  static constexpr const char* NEW_MARK = "[new] ";
  static constexpr const char* GONE_MARK = "[gone] ";

  CompareRows(std::shared_ptr<CompareTree> tree, Kind kind, CollapsedRows& collapsed);

  // A figure as shown, rounded to `decimals`, so that no "-0.00" stands for a change too small to
  // show; `sign` puts "+" before a change.
  static std::string figure(double v, int decimals, bool sign);

  std::size_t child_count(Node n) override { return _tree->child_count(n); }
  Node child(Node n, std::size_t k) override { return _tree->child(n, k); }
  bool has_children(Node n) const override { return _tree->has_children(n); }
  RowKey key(Node n) const override { return RowKey{_tree->key(n), 0xC0C0u + std::uint64_t(_kind)}; }
  Row row(Node n) const override;
  std::vector<std::string> tip(Node n) const override;
  std::array<double, COLUMNS> columns(double inner_width) const override;

  CompareTree& tree() const { return *_tree; }
  Kind kind() const { return _kind; }

 private:
  // The primary figure of one side per frame in the unit shown.
  double shown(Node n, bool now) const;
  std::string side_line(Node n, bool now) const;

  std::shared_ptr<CompareTree> _tree;
  Kind _kind;
  int _decimals;
  double _scale;  // from the figure's unit to the unit shown
};
