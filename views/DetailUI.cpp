#include "views/DetailUI.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <tuple>

#include "display/AEL.h"
#include "display/ColorTransform.h"
#include "display/MouseEvent.h"
#include "display/Scheduler.h"
#include "display/Stage.h"
#include "store/AllocTree.h"
#include "store/CallTree.h"
#include "views/SampleTreeRows.h"
#include "views/Util.h"

using namespace display;

namespace {
constexpr std::uint32_t TOGGLE_ON = 0xEEEEEE, TOGGLE_OFF = 0x777777;
}  // namespace

DetailUI::DetailUI(std::shared_ptr<Pane> detail_pane_, std::shared_ptr<Pane> sample_pane_,
                   std::shared_ptr<Pane> alloc_pane_, std::shared_ptr<SelectionController> sel_ctrl_)
    : detail_pane(std::move(detail_pane_)), sample_pane(std::move(sample_pane_)),
      alloc_pane(std::move(alloc_pane_)), sel_ctrl(std::move(sel_ctrl_)) {
  auto cont = detail_pane->get_cont();
  pcont = make_tab("Profiler");
  cont->addChild(pcont);
  acont = make_tab("Memory");
  acont->x(pcont->x() + pcont->width() + 5);
  cont->addChild(acont);
  xcont = make_tab("Activities");
  xcont->x(acont->x() + acont->width() + 5);
  cont->addChild(xcont);
  activity_pane = Pane::create(false, false, true);
  activity_pane->outline = 2.0;
  activity_pane->outline_alpha = 0.75;
  activity_pane->visible(false);
  cont->addChild(activity_pane);
  activity_view = ActivityView::create(activity_pane);
  _tabs = {{pcont, sample_pane}, {acont, alloc_pane}, {xcont, activity_pane}};

  // The blanks stand the captions over their columns.
  plbl = Util::make_label("Self Time (ms)              Total Time (ms)", 12);
  cont->addChild(plbl);
  albl = Util::make_label("Number                          Size (KB)", 12);
  cont->addChild(albl);

  std::weak_ptr<DetailUI*> self = _self;
  Listener on_tab([self](Event& e) {
    if (auto me = self.lock()) (*me)->select(dynamic_cast<DisplayObject*>(e.target()));
  });
  for (const Tab& t : _tabs) display::AEL::add(t.tab, MouseEvent::CLICK, on_tab);

  top_down_btn = make_toggle("Top-down", [](DetailUI& ui) { ui.set_bottom_up(false); });
  bottom_up_btn = make_toggle("Bottom-up", [](DetailUI& ui) { ui.set_bottom_up(true); });
  top_down_btn->x(xcont->x() + xcont->width() + 14);
  bottom_up_btn->x(top_down_btn->x() + top_down_btn->width() + 6);
  allocated_btn = make_toggle("Allocated", [](DetailUI& ui) { ui.set_still_alive(false); });
  alive_btn = make_toggle("Still alive", [](DetailUI& ui) { ui.set_still_alive(true); });
  allocated_btn->x(top_down_btn->x());
  alive_btn->x(allocated_btn->x() + allocated_btn->width() + 6);
  for (auto& b : {top_down_btn, bottom_up_btn, allocated_btn, alive_btn}) {
    b->y(std::max(0.0, (pcont->height() - b->height()) / 2));
    cont->addChild(b);
  }
  growth = Sprite::create();
  growth->x(alive_btn->x() + alive_btn->width() + 14);
  growth->y(1);
  cont->addChild(growth);
  display::AEL::add(growth, MouseEvent::MOUSE_MOVE, Listener([self](Event&) {
             auto me = self.lock();
             if (!me || !(*me)->tooltip) return;
             DetailUI& ui = **me;
             auto lines = ui.growth_at(ui.growth->mouseX(), ui.growth->mouseY());
             if (lines.empty()) ui.tooltip->hide();
             else if (auto st = ui.growth->stage()) ui.tooltip->show(lines, st->mouseX(), st->mouseY());
           }));
  display::AEL::add(growth, MouseEvent::MOUSE_OUT, Listener([self](Event&) {
             if (auto me = self.lock(); me && (*me)->tooltip) (*me)->tooltip->hide();
           }));

  sample_tree = TreeView::create(sample_pane);
  alloc_tree = TreeView::create(alloc_pane);
  // A click on one of the frames the activity table lists selects that frame.
  activity_view->select_frame = [self](std::size_t k) {
    auto me = self.lock();
    if (!me) return;
    DetailUI& ui = **me;
    ui.sel_ctrl->start_sel = ui.sel_ctrl->end_sel = static_cast<int>(k) + 1;
    ui.sel_ctrl->redraw();
  };

  select(pcont.get());
  if (Util::stage)
    display::AEL::add(Util::stage, KeyboardEvent::KEY_DOWN, Listener([self](Event& e) {
               if (auto me = self.lock()) (*me)->handle_key(e.as<KeyboardEvent>());
             }));
  sel_ctrl->detail_mode = [this]() { return tree_mode(); };
  sel_ctrl->fill_detail = [this](const store::FLMSession* s, std::optional<store::FrameRange> r, bool changed) {
    fill(s, r, changed);
  };
}

DetailUI::~DetailUI() {
  if (sel_ctrl) {
    sel_ctrl->fill_detail = nullptr;
    sel_ctrl->detail_mode = nullptr;
  }
}

std::shared_ptr<Sprite> DetailUI::make_tab(const std::string& text) {
  auto label = Util::make_label(text, 12);
  label->filters({Util::TEXT_SHADOW});
  label->mouseEnabled(false);
  auto tab = Sprite::create();
  double w = label->width() * 1.4, h = label->height();
  Graphics& g = tab->graphics();
  Util::gray_gradient(g, w, h);
  g.lineStyle(1, 0x555555);
  g.drawRect(0, 0, w, h);
  label->x(label->width() * 0.2);
  tab->addChild(label);
  return tab;
}

std::shared_ptr<Sprite> DetailUI::make_toggle(const std::string& text, std::function<void(DetailUI&)> action) {
  auto label = Util::make_label(text, 11, TOGGLE_OFF);
  label->mouseEnabled(false);
  auto b = Sprite::create();
  b->graphics().beginFill(0x000000, 0);  // the whole box takes the click, not only the letters
  b->graphics().drawRect(0, 0, label->width(), label->height());
  b->graphics().endFill();
  b->buttonMode(true);
  b->addChild(label);
  std::weak_ptr<DetailUI*> self = _self;
  display::AEL::add(b, MouseEvent::CLICK, Listener([self, action](Event&) {
             if (auto me = self.lock()) action(**me);
           }));
  return b;
}

void DetailUI::handle_key(KeyboardEvent& e) {
  if (e.keyCode == 9) select(_tabs[(static_cast<std::size_t>(get_sel_index()) + 1) % _tabs.size()].tab.get());
}

int DetailUI::get_sel_index() const {
  for (std::size_t k = 0; k < _tabs.size(); ++k)
    if (_tabs[k].pane->visible()) return static_cast<int>(k);
  return 0;
}

int DetailUI::set_sel_index(int v) {
  select(_tabs[v > 0 && std::size_t(v) < _tabs.size() ? std::size_t(v) : 0].tab.get());
  return v;
}

void DetailUI::select(const DisplayObject* tab) {
  const ColorTransform chosen(1, 1.02, 1.04, 1, 0, 0, 0, 0);
  const ColorTransform other(0.5, 0.5, 0.5, 1, 10, 10, 10, 0);
  for (const Tab& t : _tabs) {
    t.tab->transform().colorTransform(tab == t.tab.get() ? chosen : other);
    t.pane->visible(tab == t.tab.get());
    t.tab->getChildAt(0)->alpha(1);
  }
  plbl->visible(sample_pane->visible());
  albl->visible(alloc_pane->visible());
  if (!sample_pane->visible()) sample_tree->hide_tooltip();
  if (!alloc_pane->visible()) alloc_tree->hide_tooltip();
  if (!activity_pane->visible() && activity_view->tooltip) activity_view->tooltip->hide();
  show_toggle();
  sel_ctrl->redraw();
}

void DetailUI::show_toggle() {
  bool calls = sample_pane->visible(), memory = alloc_pane->visible();
  for (auto& [b, shown, on] : {std::tuple{top_down_btn, calls, !_bottom_up}, std::tuple{bottom_up_btn, calls, _bottom_up},
                               std::tuple{allocated_btn, memory, !_alive}, std::tuple{alive_btn, memory, _alive}}) {
    b->visible(shown);
    std::static_pointer_cast<TextField>(b->getChildAt(0))->textColor(on ? TOGGLE_ON : TOGGLE_OFF);
  }
  growth->visible(memory && _alive);
  if (!growth->visible() && tooltip) tooltip->hide();
}

void DetailUI::set_still_alive(bool v) {
  if (v == _alive) return;
  _alive = v;
  show_toggle();
  sel_ctrl->redraw();
}

namespace {
// Colours of the growth graph's lines, largest type first.
constexpr std::uint32_t GROWTH_COLORS[] = {0xFF8844, 0x44CCFF, 0xDDDD44, 0xCC66FF};
constexpr std::size_t GROWTH_TYPES = std::size(GROWTH_COLORS);
constexpr double GROWTH_W = 180, GROWTH_H = 17;
}  // namespace

void DetailUI::draw_growth(const store::FLMSession& s) {
  const double now = display::Scheduler::instance().now_ms() / 1000.0;
  if (_growth.session == s.inst_id && _growth.frames == s.frame_count()) return;
  // A live session grows every frame: the graph follows it a few times a second, not each frame.
  if (_growth.session == s.inst_id && now - _growth.drawn_at < 0.5) return;
  _growth.session = s.inst_id;
  _growth.frames = s.frame_count();
  _growth.drawn_at = now;
  const std::size_t bucket = std::max<std::size_t>(1, (s.frame_count() + std::size_t(GROWTH_W) - 1) / std::size_t(GROWTH_W));
  _growth.figures = store::LiveGrowth::of(s, bucket, GROWTH_TYPES);
  _growth.top = 0;
  _growth.names.clear();
  for (const auto& t : _growth.figures.types) {
    _growth.top = std::max(_growth.top, t.peak);
    _growth.names.push_back(s.alloc_type(t.type));
  }
  Graphics& g = growth->graphics();
  g.clear();
  g.beginFill(0x000000, 0.35);
  g.drawRect(0, 0, GROWTH_W, GROWTH_H);
  g.endFill();
  if (_growth.top <= 0) return;
  for (std::size_t k = _growth.figures.types.size(); k-- > 0;) {
    const auto& bytes = _growth.figures.types[k].bytes;
    g.lineStyle(1, GROWTH_COLORS[k]);
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      double x = double(b) + 0.5, y = GROWTH_H - 1 - double(bytes[b]) / double(_growth.top) * (GROWTH_H - 2);
      if (b == 0) g.moveTo(x, y);
      else g.lineTo(x, y);
    }
  }
}

std::vector<std::string> DetailUI::growth_at(double x, double y) const {
  if (_growth.top <= 0 || x < 0 || x >= GROWTH_W || _growth.figures.types.empty()) return {};
  const std::size_t b = static_cast<std::size_t>(x);
  // The line nearest the pointer at that column.
  const store::LiveGrowth::TypeSeries* best = nullptr;
  double nearest = 1e9;
  for (const auto& t : _growth.figures.types) {
    if (b >= t.bytes.size()) continue;
    double ly = GROWTH_H - 1 - double(t.bytes[b]) / double(_growth.top) * (GROWTH_H - 2);
    if (std::abs(ly - y) < nearest) nearest = std::abs(ly - y), best = &t;
  }
  if (!best) return {};
  const std::size_t k = static_cast<std::size_t>(best - _growth.figures.types.data());
  const std::size_t last = std::min(_growth.frames, (b + 1) * _growth.figures.bucket_frames);
  return {AllocTreeRows::display_name(_growth.names[k]),
          Util::add_commas(AllocTreeRows::kilobytes(best->bytes[b])) + " KB alive at frame " +
              Util::add_commas(static_cast<std::int64_t>(last))};
}

void DetailUI::set_bottom_up(bool v) {
  if (v == _bottom_up) return;
  _bottom_up = v;
  show_toggle();
  sel_ctrl->redraw();
}

int DetailUI::tree_mode() const {
  if (activity_pane->visible()) return ACTIVITIES;
  if (!sample_pane->visible()) return _alive ? ALIVE : MEMORY;
  return _bottom_up ? BOTTOM_UP : TOP_DOWN;
}

void DetailUI::resize() {
  double iw = detail_pane->innerWidth();
  plbl->x(iw - plbl->width() - 30);
  albl->x(iw - albl->width() - 30);
  // Names in the trees end where the headers begin.
  sample_tree->name_right(plbl->x() - sample_pane->x() - sample_pane->cont->x());
  alloc_tree->name_right(albl->x() - alloc_pane->x() - alloc_pane->cont->x());
  activity_pane->width(sample_pane->width());
  activity_pane->height(sample_pane->height());
  activity_pane->x(sample_pane->x());
  activity_pane->y(sample_pane->y());
  activity_view->relayout();
}

void DetailUI::fill(const store::FLMSession* s, std::optional<store::FrameRange> range, bool selection_changed) {
  sample_tree->tooltip = tooltip;
  alloc_tree->tooltip = tooltip;
  activity_view->tooltip = tooltip;
  if (!s || !range) {
    sample_tree->clear();
    alloc_tree->clear();
    activity_view->clear();
    _sample_session.clear();
    _alloc_session.clear();
    _sample_mode = -1;
    return;
  }
  SessionState& state = _sessions[s->inst_id];
  // The activity view reads its session whenever it draws (a resize, a click): out of view it lets
  // go, so that it never holds a session closed meanwhile.
  if (!activity_pane->visible()) activity_view->clear();
  if (sample_pane->visible()) {
    int mode = tree_mode();
    bool to_top = selection_changed || _sample_session != s->inst_id || _sample_mode != mode;
    _sample_session = s->inst_id;
    _sample_mode = mode;
    auto tree = _bottom_up ? store::CallTree::bottom_up(*s, *range) : store::CallTree::top_down(*s, *range);
    std::int64_t as = s->sums(*range).time.as;
    sample_tree->show(std::make_unique<SampleTreeRows>(*s, std::move(tree), as,
                                                       _bottom_up ? state.bottom_up : state.top_down),
                      to_top);
  } else if (alloc_pane->visible()) {
    bool to_top = selection_changed || _alloc_session != s->inst_id || _alloc_alive != _alive;
    _alloc_session = s->inst_id;
    _alloc_alive = _alive;
    if (_alive) draw_growth(*s);
    alloc_tree->show(std::make_unique<AllocTreeRows>(
                         *s, _alive ? store::AllocTree::alive(*s, *range) : store::AllocTree::of(*s, *range),
                         _alive ? state.alive : state.alloc, state.reported),
                     to_top);
  } else if (activity_pane->visible()) {
    activity_view->show(*s, *range, selection_changed);
  }
}
