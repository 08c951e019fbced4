// A detail tree drawn as rows in a scrolling pane, with display objects only for the rows in view.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "views/Pane.h"
#include "views/Tooltip.h"
#include "views/TreeRows.h"

// The rows a tree shows, given what is collapsed, are a list of (node, depth) in display order;
// a row's place is its position in that list times the row height, and its depth sets its x.
// Only the rows in the pane's visible area (and a few beyond it) get a row sprite with its
// labels and button, made when they scroll into view and let go when they leave it. An invisible
// spacer as tall as every row keeps the pane's scroll range and bars those of the whole tree.
class TreeView : public display::Sprite {
 public:
  static constexpr double INDENT = 15;      // pixels per level; the first level stands at x 15
  // A deep tree in a narrow pane indents less (down to MIN_INDENT a level) so that its deepest
  // rows keep NAME_ROOM pixels for their names.
  static constexpr double MIN_INDENT = 3;
  static constexpr double NAME_ROOM = 120;
  static constexpr std::size_t MARGIN = 8;  // rows kept above and below the visible area
  // Rows a Shift+click opens at most in one go: callers of a bottom-up row are worked out as
  // they are opened, and a deeply recursive function could otherwise stall the window.
  static constexpr std::size_t EXPAND_ALL_LIMIT = 200000;

  static std::shared_ptr<TreeView> create(std::shared_ptr<Pane> pane);

  // Shows a tree, in the pane's content. The scroll position stays (within the new height)
  // unless `to_top`.
  void show(std::unique_ptr<TreeRows> rows, bool to_top);
  void clear();
  // What a click on the collapse button of the row at `index` does: a collapse hides the rows
  // below it, an expand shows the next level only, or every level when `all` (Shift is held).
  void toggle(std::size_t index, bool all = false);

  std::size_t row_count() const { return _visible.size(); }
  TreeRows::Node node_at(std::size_t index) const { return _visible[index].node; }
  int depth_at(std::size_t index) const { return _visible[index].depth; }
  TreeRows* rows() const { return _rows.get(); }
  double row_height() const { return _row_h; }
  // The sprite of the row at `index` while it is in view, else null.
  std::shared_ptr<display::Sprite> row_sprite(std::size_t index) const;
  // Its name label, and whether the name is cut off where the columns begin.
  std::shared_ptr<display::TextField> name_label(std::size_t index) const;
  bool name_cut(std::size_t index) const;
  // Pixels per level as the rows are laid out now.
  double indent() const { return _indent; }

  // Names end at this x of the pane's content (where the column headers begin) and always
  // before the row's first number.
  void name_right(double x);
  // Lays the rows in view out again when the scroll position or the pane's size has changed;
  // runs on every rendered frame, and costs nothing when nothing changed.
  void update();

  std::shared_ptr<Tooltip> tooltip;
  // Hides the tooltip if this tree put it up (it is the window's, and others use it too).
  void hide_tooltip();

 protected:
  explicit TreeView(std::shared_ptr<Pane> pane);

 private:
  struct Visible {
    TreeRows::Node node;
    int depth;
  };
  struct Slot {
    std::shared_ptr<display::Sprite> row;
    std::shared_ptr<display::TextField> name;
    std::array<std::shared_ptr<display::TextField>, TreeRows::COLUMNS> numbers;
    std::shared_ptr<display::Sprite> button;  // null for a row without rows below it
    RowKey key;
    TreeRows::Node node = 0;
    std::size_t index = 0;
    int depth = 0;
    bool banded = false;
    bool shown_collapsed = false;  // where the button points (or is turning to)
    bool cut = false;
    std::uint64_t version = 0;  // of the model whose texts the labels show
    std::string full_name;
  };

  void init();
  void attach();
  // The visible rows below `n` (which stands at `depth`), in display order, appended to `out`.
  void append_below(TreeRows::Node n, int depth, std::vector<Visible>& out);
  void expand_all(TreeRows::Node n);
  void layout();
  void visible_changed();
  double indent_for(double inner_width) const;
  void clamp_scroll(bool to_top);
  Slot make_slot(std::size_t index, double inner_width);
  void fill_texts(Slot& s);
  void place_name(Slot& s, const std::string& text);
  void band(Slot& s, bool banded, double inner_width);
  const Slot* slot_at(std::size_t index) const;
  void handle_click(display::Event& e);
  void hover();

  std::weak_ptr<Pane> _pane;  // the pane holds the tree in its content, not the other way round
  std::shared_ptr<display::Shape> _spacer;
  std::unique_ptr<TreeRows> _rows;
  std::uint64_t _version = 0;
  std::vector<Visible> _visible;
  int _max_depth = 0;  // of the rows in _visible
  double _indent = INDENT;
  std::vector<Slot> _slots;  // the rows in view, in display order
  double _row_h = 0;
  double _name_right = -1;  // below 0: not set
  // What the rows in view were laid out for.
  double _laid_y = -1, _laid_w = -1, _laid_h = -1;
  std::array<double, TreeRows::COLUMNS> _columns{};
  bool _tip_mine = false;
};
