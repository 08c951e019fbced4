// A pinned baseline's per-frame figures beside the selection's, one row per function or type, the largest change first.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/FLMSession.h"
#include "store/FrameRange.h"
#include "views/TreeRows.h"

// Ranges differ in length, so every figure is per frame of its range. A row that only one of the
// two ranges has says so after its name and in its own colour; its other figures read "--".
class CompareRows : public TreeRows {
 public:
  using Figures = std::map<std::string, double>;  // by name, per frame
  struct Item {
    std::string name;
    std::optional<double> base, now;
  };
  static constexpr std::uint32_t BOTH = 0xCCCCCC, ONLY = 0xE6B45A;

  // Self milliseconds per frame of every function the range's samples name (a sampler tick is a
  // millisecond of ActionScript).
  static Figures self_ms(const store::FLMSession& s, store::FrameRange r);
  // KB per frame of every type the range allocated, or of what of it is still alive at its end.
  static Figures kb(const store::FLMSession& s, store::FrameRange r, bool alive);
  // Both sides by name, the largest change first (by name on a tie).
  static std::vector<Item> paired(const Figures& base, const Figures& now);

  CompareRows(std::vector<Item> items, int decimals, CollapsedRows& collapsed);

  std::size_t child_count(Node n) override { return n == ROOT ? _items.size() : 0; }
  Node child(Node, std::size_t k) override { return Node(k + 1); }
  bool has_children(Node) const override { return false; }
  RowKey key(Node n) const override { return RowKey{0xC0C0, n}; }
  Row row(Node n) const override;
  std::array<double, COLUMNS> columns(double inner_width) const override;
  const std::vector<Item>& items() const { return _items; }

 private:
  std::vector<Item> _items;
  int _decimals;
};
