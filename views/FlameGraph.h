// The selection's sampled call tree as a flame graph: one box per call path, as wide as its total time.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "store/CallTree.h"
#include "store/FLMSession.h"
#include "views/Tooltip.h"

// An icicle, drawn from the top: the root (all samples) is the top bar, each callee stands below
// its caller, children left to right in the tree's order (most time first). It reads the same
// top-down tree the Top-down view shows (store::CallTree over the range), so its figures are
// those rows'. Colours are stable per package: a hash of the name's part before "::" (or before
// its last dot). A click on a box zooms into it (it then spans the width, its callers above it
// full width); a click on the root bar or on a caller above goes back out. The zoom is kept by
// the call path's key, so it holds while the selection changes or frames arrive.
class FlameGraph : public display::Sprite {
 public:
  static constexpr double ROW_HEIGHT = 17;
  static constexpr double MIN_LABEL_WIDTH = 36;  // narrower boxes carry no name
  static constexpr double MIN_BOX_WIDTH = 0.5;   // narrower paths are not drawn (nor below them)
  static constexpr std::uint32_t MATCH_COLOR = 0xFFD24A;

  struct Box {
    double x, y, w;
    store::CallTree::Index node;
    int depth;
    bool above;  // a caller of the zoomed node, drawn full width
  };

  static std::shared_ptr<FlameGraph> create();

  // Shows the tree of a range. `as_time` is the range's ActionScript time (the shares' 100);
  // `find` a folded find text whose boxes are outlined (empty: none).
  void show(const store::FLMSession& session, store::CallTree tree, std::int64_t as_time, double width,
            double height, const std::string& find = {});
  void clear();
  // The boxes of a tree laid out over `width` pixels and at most `rows` rows below the top,
  // zoomed into `zoom` (the root for none): what show() draws. Depth first, callers first.
  static std::vector<Box> layout(store::CallTree& tree, store::CallTree::Index zoom, double width, std::size_t rows);
  // A package's colour: the same for every name of the package, in any session.
  static std::uint32_t package_color(const std::string& name);
  static std::string package_of(const std::string& name);

  const std::vector<Box>& boxes() const { return _boxes; }
  // The boxes drawn that hold the find text (outlined).
  std::size_t match_count() const { return _match_count; }
  // The box under a point of this sprite, if any.
  const Box* box_at(double x, double y) const;
  // The node zoomed into (the root when none) and the name shown for a node.
  store::CallTree::Index zoom() const { return _zoom; }
  void zoom_to(store::CallTree::Index node);
  std::string name_of(store::CallTree::Index node) const;
  // What the hover shows for a box: its name, total and self ticks with their shares.
  std::vector<std::string> figures(store::CallTree::Index node) const;

  std::shared_ptr<Tooltip> tooltip;

 protected:
  FlameGraph() = default;

 private:
  void init();
  void draw();
  void handle_click();
  void hover();

  const store::FLMSession* _session = nullptr;
  std::optional<store::CallTree> _tree;
  std::int64_t _as_time = 0;
  double _width = 0, _height = 0;
  std::string _find;
  store::CallTree::Index _zoom = store::CallTree::ROOT;
  std::uint64_t _zoom_key = 0;  // of the zoomed node (0: none), kept across show()
  bool _zoomed = false;
  std::vector<Box> _boxes;
  std::size_t _match_count = 0;
  std::shared_ptr<display::Shape> _shape;
  std::shared_ptr<display::Sprite> _labels;
  bool _tip_mine = false;
};
