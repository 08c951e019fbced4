// What a detail tree shows, node by node, for the tree view that draws the rows in view.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "views/CollapsedRows.h"
#include "views/RowKey.h"

// Node 0 is the root, which has no row: its children are the tree's first level. Nodes are
// numbered by the model; the view asks for children only of rows it opens, so a model may work
// them out on demand.
class TreeRows {
 public:
  using Node = std::uint32_t;
  static constexpr Node ROOT = 0;
  static constexpr std::size_t COLUMNS = 4;

  // What one row shows: a name at its left and four numbers, right-aligned on the columns.
  struct Row {
    std::string name;
    std::uint32_t color = 0;
    std::array<std::string, COLUMNS> numbers;
  };

  // `collapsed` is the session's state for this kind of tree; it outlives the model.
  explicit TreeRows(CollapsedRows& collapsed) : _collapsed(&collapsed) {}
  virtual ~TreeRows() = default;

  virtual std::size_t child_count(Node n) = 0;
  virtual Node child(Node n, std::size_t k) = 0;
  // Whether the row has rows below it (and so a collapse button), worked out or not.
  virtual bool has_children(Node n) const = 0;
  virtual RowKey key(Node n) const = 0;
  virtual Row row(Node n) const = 0;
  // What hovering the row says beyond its name (its first line is the whole name); empty: a row
  // says only a name cut off at the columns.
  virtual std::vector<std::string> tip(Node) const { return {}; }
  // Right edges of the number columns, left to right, in the pane's content coordinates.
  virtual std::array<double, COLUMNS> columns(double inner_width) const = 0;
  // A tree narrower than this (in a window under about 800 pixels) packs its numbers closer and
  // its headers say less, so that the names keep their room.
  static constexpr double NARROW = 576;

  // The collapsed state, kept by key in the session's view state.
  bool collapsed(Node n) const { return _collapsed->collapsed(key(n)); }
  void set_collapsed(Node n, bool c) { _collapsed->set(key(n), c); }

 private:
  CollapsedRows* _collapsed;
};
