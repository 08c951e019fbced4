#include "views/TreeView.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "display/MouseEvent.h"
#include "display/Stage.h"
#include "display/Tweener.h"
#include "views/Util.h"

using namespace display;

namespace {
constexpr std::uint32_t NUMBER_COLOR = 0xEEEEEE;
constexpr int LABEL_SIZE = 12;
constexpr double NAME_GAP = 8;  // between a cut-off name and the row's first number
}  // namespace

std::shared_ptr<TreeView> TreeView::create(std::shared_ptr<Pane> pane) {
  auto t = std::shared_ptr<TreeView>(new TreeView(std::move(pane)));
  t->init();
  return t;
}

TreeView::TreeView(std::shared_ptr<Pane> pane) : _pane(std::move(pane)) {}

void TreeView::init() {
  _name_right = std::nan("");
  _row_h = Util::make_label("0", LABEL_SIZE, NUMBER_COLOR)->height();
  _spacer = Shape::create();
  _spacer->visible(false);
  addChild(_spacer);
  attach();

  // The listeners sit on the tree itself, not on its rows: rows come and go as the pane
  // scrolls, and the tree may be taken off the pane between rebuilds. They are added directly
  // rather than through AEL, which would drop them while the tree is off the stage.
  std::weak_ptr<TreeView> weak = std::static_pointer_cast<TreeView>(shared_from_this());
  addEventListener(MouseEvent::CLICK, Listener([weak](Event& e) {
                     if (auto t = weak.lock()) t->handle_click(e);
                   }));
  addEventListener(MouseEvent::MOUSE_MOVE, Listener([weak](Event&) {
                     if (auto t = weak.lock()) t->hover();
                   }));
  addEventListener(MouseEvent::MOUSE_OUT, Listener([weak](Event&) {
                     if (auto t = weak.lock()) t->hide_tooltip();
                   }));
  addEventListener(Event::ENTER_FRAME, Listener([weak](Event&) {
                     if (auto t = weak.lock()) t->update();
                   }));
}

void TreeView::attach() {
  auto pane = _pane.lock();
  if (pane && parent() != pane->cont.get())
    pane->cont->addChild(std::static_pointer_cast<DisplayObject>(shared_from_this()));
}

void TreeView::append_below(TreeRows::Node n, int depth, std::vector<Visible>& out) {
  // Depth first, in the children's order; a stack of (node, depth) rather than recursion, as
  // call paths can be thousands deep.
  std::vector<Visible> todo;
  auto push_children = [&](TreeRows::Node p, int d) {
    std::size_t c = _rows->child_count(p);
    for (std::size_t k = c; k-- > 0;) todo.push_back({_rows->child(p, k), d + 1});
  };
  push_children(n, depth);
  while (!todo.empty()) {
    Visible v = todo.back();
    todo.pop_back();
    out.push_back(v);
    if (_rows->has_children(v.node) && !_rows->collapsed(v.node)) push_children(v.node, v.depth);
  }
}

void TreeView::expand_all(TreeRows::Node n) {
  std::vector<TreeRows::Node> todo{n};
  std::size_t opened = 0;
  while (!todo.empty() && opened < EXPAND_ALL_LIMIT) {
    TreeRows::Node m = todo.back();
    todo.pop_back();
    if (!_rows->has_children(m)) continue;
    _rows->set_collapsed(m, false);
    std::size_t c = _rows->child_count(m);
    opened += c;
    for (std::size_t k = 0; k < c; ++k) todo.push_back(_rows->child(m, k));
  }
}

void TreeView::show(std::unique_ptr<TreeRows> rows, bool to_top) {
  attach();
  _rows = std::move(rows);
  ++_version;
  _visible.clear();
  if (_rows) append_below(TreeRows::ROOT, 0, _visible);
  visible_changed();
  clamp_scroll(to_top);
  layout();
}

void TreeView::clear() { show(nullptr, true); }

void TreeView::visible_changed() {
  _max_depth = 0;
  for (const Visible& v : _visible) _max_depth = std::max(_max_depth, v.depth);
}

double TreeView::indent_for(double inner_width) const {
  if (_max_depth <= 1 || !_rows) return INDENT;
  // Names end before the first number column, and where the headers begin; the first level
  // stands at INDENT whatever the rest do (its button is left of it).
  double end = _rows->columns(inner_width)[0] - 50;
  if (!std::isnan(_name_right)) end = std::min(end, _name_right);
  double fits = (end - NAME_ROOM - INDENT) / double(_max_depth - 1);
  return std::clamp(std::floor(fits), MIN_INDENT, INDENT);
}

void TreeView::toggle(std::size_t index, bool all) {
  if (!_rows || index >= _visible.size()) return;
  Visible v = _visible[index];
  if (!_rows->has_children(v.node)) return;
  bool collapse = !_rows->collapsed(v.node);
  auto below_end = _visible.begin() + static_cast<std::ptrdiff_t>(index) + 1;
  auto end = below_end;
  while (end != _visible.end() && end->depth > v.depth) ++end;
  _visible.erase(below_end, end);
  if (collapse) {
    _rows->set_collapsed(v.node, true);
  } else {
    if (all) {
      expand_all(v.node);
    } else {
      // One level: the children show, each closed over its own rows.
      _rows->set_collapsed(v.node, false);
      std::size_t c = _rows->child_count(v.node);
      for (std::size_t k = 0; k < c; ++k) {
        TreeRows::Node ch = _rows->child(v.node, k);
        if (_rows->has_children(ch)) _rows->set_collapsed(ch, true);
      }
    }
    std::vector<Visible> below;
    append_below(v.node, v.depth, below);
    // Deeper rows may indent the tree less; a fold leaves it as it is, so rows do not jump.
    for (const Visible& b : below) _max_depth = std::max(_max_depth, b.depth);
    _visible.insert(_visible.begin() + static_cast<std::ptrdiff_t>(index) + 1, below.begin(), below.end());
  }
  for (Slot& s : _slots)
    if (s.index == index && s.button) {
      Tweener::tween(s.button, 0.2, {{"rotation", collapse ? -90.0 : 0.0}});
      s.shown_collapsed = collapse;
    }
  clamp_scroll(false);
  layout();
}

void TreeView::clamp_scroll(bool to_top) {
  double total = double(_visible.size()) * _row_h;
  _spacer->graphics().clear();
  if (total > 0) {
    _spacer->graphics().beginFill(0x000000, 0);
    _spacer->graphics().drawRect(0, 0, 1, total);
    _spacer->graphics().endFill();
  }
  if (auto pane = _pane.lock()) pane->fit_scroll(total, to_top);
}

void TreeView::name_right(double x) {
  if (x == _name_right) return;
  _name_right = x;
  _laid_w = -1;  // every row in view is made again
  layout();
}

void TreeView::update() {
  auto pane = _pane.lock();
  if (!pane || parent() != pane->cont.get()) return;
  Rectangle r = pane->scroll_rect();
  if (r.y != _laid_y || pane->innerWidth() != _laid_w || std::max(0.0, pane->innerHeight()) != _laid_h) layout();
}

void TreeView::layout() {
  auto pane = _pane.lock();
  if (!pane) return;
  double iw = pane->innerWidth(), ih = std::max(0.0, pane->innerHeight());
  double sy = pane->scroll_rect().y;
  std::array<double, TreeRows::COLUMNS> columns{};
  if (_rows) columns = _rows->columns(iw);
  double indent = indent_for(iw);
  if (iw != _laid_w || columns != _columns || indent != _indent) {
    // New column places or indentation: no row in view can be kept.
    for (Slot& s : _slots) removeChild(s.row.get());
    _slots.clear();
    _columns = columns;
    _indent = indent;
  }
  std::size_t n = _visible.size(), first = 0, last = 0;
  if (n > 0 && _row_h > 0) {
    double top = std::floor(sy / _row_h), bottom = std::ceil((sy + ih) / _row_h);
    first = top > double(MARGIN) ? std::size_t(top) - MARGIN : 0;
    last = std::min(n, std::size_t(std::max(0.0, bottom)) + MARGIN);
    if (first > last) first = last;
  }

  // Rows that stay in view keep their sprite (found by key: positions move when rows above
  // collapse, and node numbers change from one rebuild to the next).
  std::unordered_map<RowKey, Slot, RowKey::Hash> old;
  for (Slot& s : _slots)
    if (!old.emplace(s.key, s).second) removeChild(s.row.get());
  _slots.clear();
  for (std::size_t i = first; i < last; ++i) {
    TreeRows::Node node = _visible[i].node;
    RowKey key = _rows->key(node);
    auto it = old.find(key);
    bool keep = it != old.end() && it->second.depth == _visible[i].depth &&
                (it->second.button != nullptr) == _rows->has_children(node);
    Slot s;
    if (keep) {
      s = std::move(it->second);
      old.erase(it);
      s.node = node;
      s.index = i;
      if (s.version != _version) fill_texts(s);
    } else {
      if (it != old.end()) {
        removeChild(it->second.row.get());
        old.erase(it);
      }
      s = make_slot(i, iw);
    }
    s.row->y(double(i) * _row_h);
    band(s, i % 2 == 1, iw);
    if (s.button) {
      bool c = _rows->collapsed(node);
      if (c != s.shown_collapsed) {
        Tweener::stop(s.button.get());
        s.button->rotation(c ? -90 : 0);
        s.shown_collapsed = c;
      }
    }
    _slots.push_back(std::move(s));
  }
  for (auto& [k, s] : old) removeChild(s.row.get());
  _laid_y = sy;
  _laid_w = iw;
  _laid_h = ih;
  if (_tip_mine) hover();
}

TreeView::Slot TreeView::make_slot(std::size_t index, double inner_width) {
  Slot s;
  s.node = _visible[index].node;
  s.depth = _visible[index].depth;
  s.index = index;
  s.key = _rows->key(s.node);
  s.row = Sprite::create();
  s.row->x(INDENT + double(s.depth - 1) * _indent);
  TreeRows::Row r = _rows->row(s.node);
  s.name = Util::make_label(r.name, LABEL_SIZE, r.color);
  s.row->addChild(s.name);
  for (std::size_t k = 0; k < TreeRows::COLUMNS; ++k) {
    s.numbers[k] = Util::make_label(r.numbers[k], LABEL_SIZE, NUMBER_COLOR);
    s.numbers[k]->x(_columns[k] - s.row->x() - s.numbers[k]->width());
    s.row->addChild(s.numbers[k]);
  }
  place_name(s, r.name);
  if (_rows->has_children(s.node)) {
    s.shown_collapsed = _rows->collapsed(s.node);
    // Left of the name, by the row's height (the name's own box may be cut short).
    s.button = Util::make_collapse_button(Rectangle(0, 0, 0, _row_h), s.shown_collapsed);
    s.row->addChild(s.button);
  }
  s.banded = false;
  band(s, index % 2 == 1, inner_width);
  s.version = _version;
  addChild(s.row);
  return s;
}

void TreeView::fill_texts(Slot& s) {
  TreeRows::Row r = _rows->row(s.node);
  for (std::size_t k = 0; k < TreeRows::COLUMNS; ++k) {
    auto& label = s.numbers[k];
    if (label->text() == r.numbers[k]) continue;
    label->text(r.numbers[k]);
    label->width(label->textWidth() + 4);
    label->x(_columns[k] - s.row->x() - label->width());
  }
  if (r.name != s.full_name) s.name->text(r.name);
  place_name(s, r.name);
  s.version = _version;
}

void TreeView::place_name(Slot& s, const std::string& text) {
  s.full_name = text;
  double natural = s.name->textWidth() + 4;
  double room = s.numbers[0]->x() - NAME_GAP;
  if (!std::isnan(_name_right)) room = std::min(room, _name_right - s.row->x());
  s.cut = natural > room;
  s.name->width(s.cut ? std::max(0.0, room) : natural);
}

void TreeView::band(Slot& s, bool banded, double inner_width) {
  // Every row has a hit area across the pane (so that hovering anywhere on it counts); every
  // other one is faintly banded, in display order.
  if (s.banded == banded && !s.row->graphics().empty()) return;
  s.banded = banded;
  Graphics& g = s.row->graphics();
  g.clear();
  g.beginFill(0xFFFFFF, banded ? 0.02 : 0);
  g.drawRect(-s.row->x(), 0, std::max(0.0, inner_width), _row_h);
  g.endFill();
}

std::shared_ptr<Sprite> TreeView::row_sprite(std::size_t index) const {
  const Slot* s = slot_at(index);
  return s ? s->row : nullptr;
}

std::shared_ptr<TextField> TreeView::name_label(std::size_t index) const {
  const Slot* s = slot_at(index);
  return s ? s->name : nullptr;
}

bool TreeView::name_cut(std::size_t index) const {
  const Slot* s = slot_at(index);
  return s && s->cut;
}

const TreeView::Slot* TreeView::slot_at(std::size_t index) const {
  if (_slots.empty() || index < _slots.front().index || index > _slots.back().index) return nullptr;
  const Slot& s = _slots[index - _slots.front().index];
  return s.index == index ? &s : nullptr;
}

void TreeView::handle_click(Event& e) {
  auto* target = dynamic_cast<DisplayObject*>(e.target());
  if (!target || target->name() != "collapse_btn") return;
  for (const Slot& s : _slots)
    if (s.button.get() == target) {
      toggle(s.index, e.as<MouseEvent>().shiftKey);
      return;
    }
}

void TreeView::hover() {
  if (!tooltip) return;
  Stage* st = stage();
  double my = mouseY(), mx = mouseX();
  auto pane = _pane.lock();
  Rectangle view = pane ? pane->scroll_rect() : Rectangle();
  const Slot* s = nullptr;
  if (st && _row_h > 0 && my >= view.y && my < view.y + view.height && mx >= 0 && mx < view.width && my >= 0)
    s = slot_at(std::size_t(my / _row_h));
  std::vector<std::string> lines;
  if (s && _rows) lines = _rows->tip(s->node);
  if (lines.empty() && s && s->cut) lines = {s->full_name};
  if (!lines.empty()) {
    tooltip->show(lines, st->mouseX(), st->mouseY());
    _tip_mine = true;
  } else {
    hide_tooltip();
  }
}

void TreeView::hide_tooltip() {
  if (_tip_mine && tooltip) tooltip->hide();
  _tip_mine = false;
}
