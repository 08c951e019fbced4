/*
 * Turns a call tree into a flat list of boxes and draws them with their names. show() takes the
 * tree and finds the zoomed node again by its key, then draw() calls layout() and fills _boxes,
 * which hit testing, hover and clicks read afterwards. A click changes the zoom through zoom_to(),
 * which draws everything anew. Node indices belong to the tree held at the moment; only the key
 * carries the zoom from one tree to the next.
 */
#include "views/FlameGraph.h"

#include <algorithm>
#include <cmath>

#include "display/AEL.h"
#include "display/MouseEvent.h"
#include "display/Stage.h"
#include "store/Search.h"
#include "views/SampleTreeRows.h"
#include "views/Util.h"

using store::CallTree;

namespace {

constexpr std::uint32_t ROOT_COLOR = 0x5A5A5A;
constexpr int LABEL_SIZE = 11;

// The nodes from the root down to the first node `hit` accepts, depth first; empty when none.
template <class F>
std::vector<CallTree::Index> path_to(CallTree& tree, F&& hit) {
  struct Step {
    CallTree::Index node;
    std::size_t next;
  };
  // The stack is at all times the path from the root to the node being visited, so a hit only has
  // to copy it out. An explicit stack also keeps deep recursion in the profiled program from using
  // up this one's call stack.
  std::vector<Step> stack{{CallTree::ROOT, 0}};
  while (!stack.empty()) {
    Step& top = stack.back();
    // next is 0 only on the first visit, so a node is not tested again when the walk returns to it
    // from a child.
    if (top.next == 0 && hit(top.node)) {
      std::vector<CallTree::Index> out;
      for (const Step& s : stack) out.push_back(s.node);
      return out;
    }
    if (top.next < tree.child_count(top.node)) {
      // next moves on before the push, because push_back may move the vector's storage and leave
      // top dangling.
      CallTree::Index c = tree.child(top.node, top.next++);
      stack.push_back({c, 0});
    } else {
      stack.pop_back();
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<FlameGraph> FlameGraph::create() {
  auto g = std::shared_ptr<FlameGraph>(new FlameGraph());
  g->init();
  return g;
}

void FlameGraph::init() {
  _shape = display::Shape::create();
  addChild(_shape);
  _labels = display::Sprite::create();
  _labels->mouseEnabled(false);
  _labels->mouseChildren(false);
  addChild(_labels);
  std::weak_ptr<FlameGraph> weak = std::static_pointer_cast<FlameGraph>(shared_from_this());
  display::AEL::add(std::static_pointer_cast<display::Sprite>(shared_from_this()), display::MouseEvent::CLICK,
                    display::Listener([weak](display::Event&) {
                      if (auto me = weak.lock()) me->handle_click();
                    }));
  display::AEL::add(std::static_pointer_cast<display::Sprite>(shared_from_this()), display::MouseEvent::MOUSE_MOVE,
                    display::Listener([weak](display::Event&) {
                      if (auto me = weak.lock()) me->hover();
                    }));
  display::AEL::add(std::static_pointer_cast<display::Sprite>(shared_from_this()), display::MouseEvent::MOUSE_OUT,
                    display::Listener([weak](display::Event&) {
                      if (auto me = weak.lock(); me && me->tooltip && me->_tip_mine) {
                        me->tooltip->hide();
                        me->_tip_mine = false;
                      }
                    }));
}

// "a.b::C/run()" gives "a.b", "a.b.C/run()" gives "a.b" as well, and "Main/run()", with no dot
// before the slash, gives "Main".
std::string FlameGraph::package_of(const std::string& name) {
  if (auto at = name.find("::"); at != std::string::npos) return name.substr(0, at);
  // "Class/method()" or "pkg.Class.method": the part before the last dot of the part before "/".
  std::string head = name.substr(0, name.find('/'));
  if (auto dot = head.rfind('.'); dot != std::string::npos) return head.substr(0, dot);
  return head;
}

std::uint32_t FlameGraph::package_color(const std::string& name) {
  // The FNV-1a hash in wrapping 32-bit arithmetic. Its result is fixed by the bytes alone, which
  // std::hash does not promise, so a package keeps its colour between runs and builds.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : package_of(name)) h = (h ^ c) * 16777619u;
  // Warm hues (red to yellow-green), mid saturation: the names on them stay readable.
  const double hue = double(h % 1000) / 1000.0 * 90.0, sat = 0.45 + double((h >> 10) % 100) / 100.0 * 0.25;
  const double val = 0.72 + double((h >> 17) % 100) / 100.0 * 0.16;
  // HSV to RGB, where c is the chroma, x the second strongest channel and m the amount added to
  // all three. A hue of 30 gives x = c / 2, an orange.
  const double c = val * sat, x = c * (1 - std::fabs(std::fmod(hue / 60.0, 2) - 1)), m = val - c;
  double r = c, g = x, b = 0;
  // The hue stays below 90, so only the first two of the six hue sectors occur and blue is the
  // weakest channel throughout.
  if (hue >= 60) r = x, g = c;
  auto byte = [](double v) { return std::uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return byte(r + m) << 16 | byte(g + m) << 8 | byte(b + m);
}

// Places the callers of the zoomed node first, one full-width row each, then walks the zoomed
// subtree with a stack. For the path root, A, B with B zoomed, the root and A take rows 0 and 1,
// and B starts at row 2.
std::vector<FlameGraph::Box> FlameGraph::layout(CallTree& tree, CallTree::Index zoom, double width, std::size_t rows) {
  std::vector<Box> out;
  if (rows == 0 || width <= 0) return out;
  std::vector<CallTree::Index> path = path_to(tree, [&](CallTree::Index n) { return n == zoom; });
  // A zoom node that cannot be reached from the root falls back to the whole tree.
  if (path.empty()) path = {CallTree::ROOT};
  for (std::size_t d = 0; d + 1 < path.size() && d < rows; ++d)
    out.push_back({0, double(d) * ROW_HEIGHT, width, path[d], int(d), true});
  const int base = int(path.size() - 1);
  // The callers alone fill the rows, so the zoomed node has no room.
  if (std::size_t(base) >= rows) return out;
  const std::int64_t total = tree.total(path.back());
  // Without ticks there is no scale to divide by; the node still gets one full-width box.
  if (total <= 0) {
    out.push_back({0, double(base) * ROW_HEIGHT, width, path.back(), base, false});
    return out;
  }
  // Pixels per tick. With a width of 100 and a total of 1000 this is 0.1, so a child of 5 ticks is
  // 0.5 wide and kept, while one of 4 ticks is 0.4 wide and left out with everything below it.
  const double scale = width / double(total);
  struct Step {
    CallTree::Index node;
    double x;
    int depth;
  };
  std::vector<Step> stack{{path.back(), 0, base}};
  while (!stack.empty()) {
    Step s = stack.back();
    stack.pop_back();
    const double w = s.node == path.back() ? width : double(tree.total(s.node)) * scale;
    out.push_back({s.x, double(s.depth) * ROW_HEIGHT, w, s.node, s.depth, false});
    if (std::size_t(s.depth + 1) >= rows) continue;
    // Children go on the stack right to left, so that the leftmost is laid out first.
    std::vector<Step> kids;
    // Children are packed from the parent's left edge. Space left over at the right stands for
    // ticks that no drawn child accounts for.
    double cx = s.x;
    for (std::size_t k = 0; k < tree.child_count(s.node); ++k) {
      CallTree::Index c = tree.child(s.node, k);
      const double cw = double(tree.total(c)) * scale;
      if (cw < MIN_BOX_WIDTH) break;  // children come largest first
      kids.push_back({c, cx, s.depth + 1});
      cx += cw;
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

void FlameGraph::show(const store::FLMSession& session, CallTree tree, std::int64_t as_time, double width,
                      double height, const std::string& find) {
  // Only the address is kept, so the session must outlive its use here, until clear() or the next
  // show().
  _session = &session;
  _tree.emplace(std::move(tree));
  _as_time = as_time;
  _width = width;
  _height = height;
  _find = find;
  // The old index means nothing in the new tree. If the key is not found the root is shown, but
  // _zoomed and _zoom_key stay, so the zoom comes back once a later tree has that path again.
  _zoom = CallTree::ROOT;
  if (_zoomed) {
    auto path = path_to(*_tree, [&](CallTree::Index n) { return _tree->key(n) == _zoom_key; });
    if (!path.empty()) _zoom = path.back();
  }
  draw();
}

// Leaves _zoomed and _zoom_key alone, so the next show() can return to the same call path.
void FlameGraph::clear() {
  _tree.reset();
  _session = nullptr;
  _boxes.clear();
  _match_count = 0;
  _shape->graphics().clear();
  Util::remove_children(*_labels);
  if (tooltip && _tip_mine) tooltip->hide();
  _tip_mine = false;
}

void FlameGraph::zoom_to(CallTree::Index node) {
  if (!_tree) return;
  _zoom = node;
  _zoomed = node != CallTree::ROOT;
  _zoom_key = _zoomed ? _tree->key(node) : 0;
  draw();
}

std::string FlameGraph::name_of(CallTree::Index node) const {
  if (!_tree || !_session) return {};
  if (node == CallTree::ROOT) return "all (" + Util::add_commas(_tree->total_ticks()) + " ticks)";
  return _session->method_label(_tree->method(node));
}

std::vector<std::string> FlameGraph::figures(CallTree::Index node) const {
  if (!_tree) return {};
  const std::int64_t total = _tree->total(node), self = node == CallTree::ROOT ? 0 : _tree->self(node);
  return {name_of(node),
          "Total: " + Util::add_commas(total) + " ticks (" + SampleTreeRows::percent(total, _as_time) + ")",
          "Self: " + Util::add_commas(self) + " ticks (" + SampleTreeRows::percent(self, _as_time) + ")"};
}

void FlameGraph::draw() {
  Util::remove_children(*_labels);
  auto& g = _shape->graphics();
  g.clear();
  _boxes.clear();
  _match_count = 0;
  if (!_tree) return;
  // Whole rows only, but at least one: a height of 100 gives 5 rows of 17, and a height of 10
  // still gives 1.
  const std::size_t rows = std::size_t(std::max(1.0, std::floor(_height / ROW_HEIGHT)));
  _boxes = layout(*_tree, _zoom, _width, rows);
  // The whole area takes the pointer, so that hover and clicks reach the sprite between boxes.
  g.beginFill(0x000000, 0);
  g.drawRect(0, 0, _width, _height);
  g.endFill();
  for (const Box& b : _boxes) {
    const std::string name = name_of(b.node);
    const std::uint32_t color = b.node == CallTree::ROOT ? ROOT_COLOR : package_color(name);
    // Tested against the full name, so a box too narrow for a label can match too.
    const bool match = !_find.empty() && b.node != CallTree::ROOT && store::contains_folded(name, _find);
    _match_count += match;
    g.beginFill(color, b.above ? 0.55 : 1);
    if (match) g.lineStyle(2, MATCH_COLOR);
    else g.lineStyle(1, 0x2A2A2A);
    // One pixel less than the box's share leaves a gap between neighbours; the lower bound keeps
    // the thinnest boxes from getting no width or a negative one.
    g.drawRect(b.x, b.y, std::max(b.w - 1, 0.5), ROW_HEIGHT - 1);
    g.endFill();
    if (b.w < MIN_LABEL_WIDTH) continue;
    auto label = Util::make_label(name, LABEL_SIZE, b.node == CallTree::ROOT ? 0xEEEEEE : 0x1A1A1A, int(b.w - 4));
    label->x(b.x + 2);
    label->y(b.y);
    _labels->addChild(label);
  }
}

// Tests the full share of each box, including the gap pixel that draw() leaves. The pointer goes
// into _boxes and is valid only until the next draw() or clear().
const FlameGraph::Box* FlameGraph::box_at(double x, double y) const {
  for (const Box& b : _boxes)
    if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + ROW_HEIGHT) return &b;
  return nullptr;
}

void FlameGraph::handle_click() {
  const Box* b = box_at(mouseX(), mouseY());
  if (!b) return;
  // The zoomed box itself, or the root: one step out (the root: all the way).
  if (b->node == _zoom && _zoom != CallTree::ROOT) {
    auto path = path_to(*_tree, [&](CallTree::Index n) { return n == _zoom; });
    // The entry before the last is the caller: with the path root, A, B, a click on B zooms to A.
    zoom_to(path.size() >= 2 ? path[path.size() - 2] : CallTree::ROOT);
    return;
  }
  zoom_to(b->node);
}

void FlameGraph::hover() {
  if (!tooltip) return;
  const Box* b = box_at(mouseX(), mouseY());
  display::Stage* st = stage();
  if (!b || !st) {
    // Hides the tip only if this graph put it up, so a tip shown by another view stays.
    if (_tip_mine) tooltip->hide();
    _tip_mine = false;
    return;
  }
  // The box was found in this sprite's coordinates, but the tip is placed in the stage's.
  tooltip->show(figures(b->node), st->mouseX(), st->mouseY());
  _tip_mine = true;
}
