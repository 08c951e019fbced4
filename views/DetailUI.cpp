/*
 * Drives the detail panel: four tabs (sampled calls, memory, activities, log), their toggles and
 * column headers, the find bar and the small growth graph. Clicks and keys change a few flags and
 * then call redraw on the selection controller, which is given fill as its way to pass in the
 * session and frame range to show. fill picks the view from the visible pane and those flags, and
 * hands over to fill_comparison while a baseline is pinned. The find text filters rows, lists
 * matching frames and sets the find bar's status line.
 */
#include "views/DetailUI.h"

#include <algorithm>
#include <climits>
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
#include "views/CompareRows.h"
#include "views/CompareTree.h"
#include "views/FilteredRows.h"
#include "views/SampleTreeRows.h"
#include "views/Util.h"

using namespace display;

namespace {
constexpr std::uint32_t TOGGLE_ON = 0xEEEEEE, TOGGLE_OFF = 0x777777;
constexpr unsigned KEY_F = 70, KEY_F3 = 114;
// A live session's frames are searched again at most this often.
constexpr double FIND_AGAIN_SECONDS = 0.5;
// Colours of the growth graph's lines, largest type first.
constexpr std::uint32_t GROWTH_COLORS[] = {0xFF8844, 0x44CCFF, 0xDDDD44, 0xCC66FF};
// draw_growth asks for this many types and colours each by its place, so a colour added to the
// list adds a line to the graph.
constexpr std::size_t GROWTH_TYPES = std::size(GROWTH_COLORS);
constexpr double GROWTH_W = 180, GROWTH_H = 17;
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
  activity_compare = TreeView::create(activity_pane);
  activity_compare->visible(false);
  lcont = make_tab("Log");
  lcont->x(xcont->x() + xcont->width() + 5);
  cont->addChild(lcont);
  log_pane = Pane::create(false, false, true);
  log_pane->outline = sample_pane->outline;
  log_pane->outline_alpha = sample_pane->outline_alpha;
  log_pane->visible(false);
  cont->addChild(log_pane);
  // This order is the tab index used by get_sel_index, set_sel_index and the Tab key.
  _tabs = {{pcont, sample_pane}, {acont, alloc_pane}, {xcont, activity_pane}, {lcont, log_pane}};

  // The blanks stand the captions over their columns.
  plbl = Util::make_label(SAMPLE_HEADERS, 12);
  cont->addChild(plbl);
  albl = Util::make_label(ALLOC_HEADERS, 12);
  cont->addChild(albl);
  llbl = Util::make_label("", 12);
  cont->addChild(llbl);
  xlbl = Util::make_label(CALL_COMPARE_HEADERS, 12);
  xlbl->visible(false);
  cont->addChild(xlbl);

  // Listeners hold this weak handle and not `this`, so an event that comes after the panel is gone
  // finds lock() empty and does nothing.
  std::weak_ptr<DetailUI*> self = _self;
  Listener on_tab([self](Event& e) {
    if (auto me = self.lock()) (*me)->select(dynamic_cast<DisplayObject*>(e.target()));
  });
  for (const Tab& t : _tabs) display::AEL::add(t.tab, MouseEvent::CLICK, on_tab);

  // In a narrow window only the chosen toggle of a tab shows, and a click on it goes to the next.
  auto calls_toggle = [](std::function<void(DetailUI&)> choose) {
    // When compact, the function passed in is ignored and the state decides: top-down goes to
    // bottom-up, bottom-up to flame, and flame back to top-down, since set_bottom_up also leaves
    // the flame graph.
    return [choose](DetailUI& ui) {
      if (!ui._compact_calls) return choose(ui);
      if (ui._flame) ui.set_bottom_up(false);
      else if (ui._bottom_up) ui.set_flame(true);
      else ui.set_bottom_up(true);
    };
  };
  auto memory_toggle = [](bool alive) {
    return [alive](DetailUI& ui) { ui.set_still_alive(ui._compact_memory ? !ui._alive : alive); };
  };
  top_down_btn = make_toggle("Top-down", calls_toggle([](DetailUI& ui) { ui.set_bottom_up(false); }));
  bottom_up_btn = make_toggle("Bottom-up", calls_toggle([](DetailUI& ui) { ui.set_bottom_up(true); }));
  flame_btn = make_toggle("Flame", calls_toggle([](DetailUI& ui) { ui.set_flame(true); }));
  top_down_btn->x(lcont->x() + lcont->width() + 14);
  bottom_up_btn->x(top_down_btn->x() + top_down_btn->width() + 6);
  flame_btn->x(bottom_up_btn->x() + bottom_up_btn->width() + 6);
  allocated_btn = make_toggle("Allocated", memory_toggle(false));
  alive_btn = make_toggle("Still alive", memory_toggle(true));
  allocated_btn->x(top_down_btn->x());
  alive_btn->x(allocated_btn->x() + allocated_btn->width() + 6);
  // The places for the wide layout are kept apart, because show_toggle moves the buttons when
  // space is short. Entries 0 to 2 are the call toggles, 3 and 4 the memory ones.
  for (auto& b : {top_down_btn, bottom_up_btn, flame_btn, allocated_btn, alive_btn}) _toggle_x.push_back(b->x());
  for (auto& b : {top_down_btn, bottom_up_btn, flame_btn, allocated_btn, alive_btn}) {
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
  flame = FlameGraph::create();
  flame->visible(false);
  alloc_tree = TreeView::create(alloc_pane);
  log_view = LogView::create(log_pane);
  log_view->on_select = [self](std::size_t frame) {
    auto me = self.lock();
    if (!me) return;
    DetailUI& ui = **me;
    if (ui.on_select_frame) {
      ui.on_select_frame(frame);
      return;
    }
    // Log frames count from 0 and the selection from 1, so frame 0 selects 1. The cap keeps the
    // value within the int that the selection is given.
    const int n = static_cast<int>(std::min<std::size_t>(frame + 1, INT_MAX));
    ui.sel_ctrl->start_sel = n;
    ui.sel_ctrl->end_sel = n;
    ui.sel_ctrl->redraw();
  };

  find_bar = FindBar::create();
  cont->addChild(find_bar);
  find_bar->on_change = [self](const std::string& text) {
    if (auto me = self.lock()) (*me)->set_find_text(text);
  };
  find_bar->on_step = [self](int d) {
    if (auto me = self.lock()) (*me)->step_match(d);
  };
  find_bar->on_frame = [self](int d) {
    if (auto me = self.lock()) (*me)->step_frame(d);
  };
  _match_mark = Shape::create();
  // A click on one of the frames the activity table lists selects that frame.
  activity_view->select_frame = [self](std::size_t k) {
    auto me = self.lock();
    if (!me) return;
    DetailUI& ui = **me;
    ui.sel_ctrl->start_sel = ui.sel_ctrl->end_sel = static_cast<int>(k) + 1;
    ui.sel_ctrl->redraw();
  };

  // Needs the toggles, labels, views and find bar made above, because select touches them. It also
  // runs before fill_detail is set below, so its redraw does not yet reach this panel's fill.
  select(pcont.get());
  if (Util::stage)
    display::AEL::add(Util::stage, KeyboardEvent::KEY_DOWN, Listener([self](Event& e) {
               if (auto me = self.lock()) (*me)->handle_key(e.as<KeyboardEvent>());
             }));
  // A new find text makes another tree of the same mode: the rebuild is asked for through it.
  sel_ctrl->detail_mode = [this]() { return tree_mode() + 8 * int(_find_edits % 0x1000000); };
  sel_ctrl->fill_detail = [this](const store::FLMSession* s, std::optional<store::FrameRange> r, bool changed) {
    fill(s, r, changed);
  };
}

DetailUI::~DetailUI() {
  // Both callbacks hold a plain `this`, unlike the listeners. The controller is shared and can
  // outlive the panel, and a callback left behind would then run on a destroyed object.
  if (sel_ctrl) {
    sel_ctrl->fill_detail = nullptr;
    sel_ctrl->detail_mode = nullptr;
  }
}

std::shared_ptr<Sprite> DetailUI::make_tab(const std::string& text) {
  auto label = Util::make_label(text, 12);
  label->filters({Util::TEXT_SHADOW});
  // With the label out of the way of the mouse, the click's target is the tab itself, which select
  // compares with the tabs by pointer.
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
  // show_toggle fetches child 0 as a TextField without a check, so the label must stay the first
  // child.
  b->addChild(label);
  std::weak_ptr<DetailUI*> self = _self;
  display::AEL::add(b, MouseEvent::CLICK, Listener([self, action](Event&) {
             if (auto me = self.lock()) action(**me);
           }));
  return b;
}

void DetailUI::handle_key(KeyboardEvent& e) {
  // Key code 9 is Tab: it goes to the next tab and wraps from the last to the first.
  if (e.keyCode == 9) {
    select(_tabs[(static_cast<std::size_t>(get_sel_index()) + 1) % _tabs.size()].tab.get());
  } else if (e.keyCode == KEY_F && e.ctrlKey && !e.shiftKey && !e.altKey) {
    find_bar->open();
  } else if (e.keyCode == KEY_F3 && !e.ctrlKey && !e.altKey) {
    step_frame(e.shiftKey ? -1 : 1);
  }
}

void DetailUI::set_find_text(const std::string& text) {
  // Compared after case folding, so a change of case alone starts no new search.
  std::string folded = store::fold_case(text);
  if (folded == _find_text) return;
  _find_text = std::move(folded);
  // The count goes into the number detail_mode returns: with count 3 and mode 1 that is 1 + 8 * 3
  // = 25. Modes must therefore stay below 8, or two different states could share a number.
  ++_find_edits;
  _find_collapsed = CollapsedRows(false);
  _match_rows.clear();
  _match_at = 0;
  ++_found.version;
  if (_find_text.empty()) find_bar->set_status("", true);
  sel_ctrl->redraw();
}

// Gives the frames that match the find text, cached by session, text and frame count. On a growing
// session the list can lag by up to FIND_AGAIN_SECONDS. The reference is to the cache itself, so a
// later call can change what it shows.
const std::vector<std::uint32_t>& DetailUI::found_frames(const store::FLMSession& s) {
  if (_find_text.empty()) {
    if (!_found.list.empty() || !_found.text.empty()) {
      _found = Found{{}, {}, 0, -1, {}, _found.version + 1};
    }
    return _found.list;
  }
  const double now = display::Scheduler::instance().now_ms() / 1000.0;
  const bool same = _found.session == s.inst_id && _found.text == _find_text;
  if (same && (_found.frames == s.frame_count() || now - _found.searched_at < FIND_AGAIN_SECONDS)) return _found.list;
  // A frame's records never change once stored, so a grown session is searched in its new frames
  // only (with names and paths as they stand now: new frames may bring new ones).
  const std::size_t from = same && _found.frames <= s.frame_count() ? _found.frames : 0;
  // A search of 1000 frames, met again at 1200, covers frames 1000 to 1199 and is appended.
  // Another session, another text or fewer frames than before starts over from 0.
  if (from == 0) _found.list.clear();
  _found.session = s.inst_id;
  _found.text = _find_text;
  _found.frames = s.frame_count();
  _found.searched_at = now;
  if (from < s.frame_count()) {
    auto more = store::FrameSearch(s, _find_text).frames(store::FrameRange{from, s.frame_count() - 1});
    // Appending keeps the list ascending, which the binary searches in step_frame need.
    _found.list.insert(_found.list.end(), more.begin(), more.end());
  }
  ++_found.version;
  return _found.list;
}

// Moves the selection to the next or previous matching frame and wraps at the ends. Returns false,
// with the selection untouched, when there is no session, no find text or no match.
bool DetailUI::step_frame(int direction) {
  store::FLMSession* s = sel_ctrl->get_active_session ? sel_ctrl->get_active_session() : nullptr;
  if (!s || _find_text.empty()) return false;
  const auto& frames = found_frames(*s);
  if (frames.empty()) return false;
  // The selection counts frames from 1; with none, the search starts before the first frame.
  const std::int64_t at = sel_ctrl->start_sel > 0 ? sel_ctrl->start_sel - 1 : -1;
  std::uint32_t to;
  // With matches 4, 9 and 20 and frame 9 selected, forward gives 20 and backward 4; forward from
  // 20 wraps to 4. The comparison is made in 64-bit signed numbers so that the -1 for no selection
  // stays below frame 0.
  if (direction > 0) {
    auto it = std::upper_bound(frames.begin(), frames.end(), at, [](std::int64_t a, std::uint32_t f) { return a < std::int64_t(f); });
    to = it == frames.end() ? frames.front() : *it;
  } else {
    auto it = std::lower_bound(frames.begin(), frames.end(), at, [](std::uint32_t f, std::int64_t a) { return std::int64_t(f) < a; });
    to = it == frames.begin() ? frames.back() : *(it - 1);
  }
  sel_ctrl->start_sel = sel_ctrl->end_sel = int(to) + 1;
  if (show_frame) show_frame(to);
  sel_ctrl->redraw();
  return true;
}

// Collects which of the view's listed rows match, then writes the status and moves the mark. It
// reads view.rows(), so it must run after the view was given its rows. `to_first` goes back to the
// first match; otherwise the place is kept as long as it exists.
void DetailUI::show_matches(TreeView& view, bool to_first) {
  _match_rows.clear();
  auto* filtered = dynamic_cast<FilteredRows*>(view.rows());
  if (!filtered) return;
  // These are positions among the rows as listed now, not node numbers: multiplied by the row
  // height they give the row's place in the pane, and they go stale when a row opens or closes.
  for (std::size_t i = 0; i < view.row_count(); ++i)
    if (filtered->matches(view.node_at(i))) _match_rows.push_back(i);
  if (to_first || _match_at >= _match_rows.size()) _match_at = 0;
  std::string status = _match_rows.empty() ? "no row" : std::to_string(_match_at + 1) + " of " +
                                                            std::to_string(_match_rows.size()) + " rows";
  if (filtered->truncated()) status += " (first rows only)";
  if (store::FLMSession* s = sel_ctrl->get_active_session ? sel_ctrl->get_active_session() : nullptr) {
    const std::size_t n = found_frames(*s).size();
    status += ", " + Util::add_commas(std::int64_t(n)) + (n == 1 ? " frame (F3)" : " frames (F3)");
  }
  find_bar->set_status(status, !_match_rows.empty());
  mark_match();
}

void DetailUI::step_match(int direction) {
  // The activity view steps through matches of its own. For the log tab _match_rows is left empty,
  // so past the test below the pane in view is the calls or the memory one.
  if (activity_pane->visible()) {
    activity_view->step_match(direction);
    if (store::FLMSession* s = sel_ctrl->get_active_session ? sel_ctrl->get_active_session() : nullptr)
      show_activity_matches(*s);
    return;
  }
  if (_match_rows.empty()) return;
  const std::size_t n = _match_rows.size();
  // Adding n before taking 1 keeps the unsigned value from wrapping: from match 0 of 5, backward
  // gives (0 + 5 - 1) % 5 = 4.
  _match_at = direction > 0 ? (_match_at + 1) % n : (_match_at + n - 1) % n;
  TreeView& view = sample_pane->visible() ? *sample_tree : *alloc_tree;
  Pane& pane = sample_pane->visible() ? *sample_pane : *alloc_pane;
  // Scrolled so that the row stands a third of the way down the pane.
  const double y = double(_match_rows[_match_at]) * view.row_height();
  display::Rectangle r = pane.scroll_rect();
  const double max_y = std::max(0.0, double(view.row_count()) * view.row_height() - pane.innerHeight());
  // A row already wholly in view is left where it is. Otherwise, in a pane 300 high, a row at 1600
  // scrolls to 1500, within the limits of the content.
  if (y < r.y || y + view.row_height() > r.y + pane.innerHeight()) {
    r.y = std::clamp(y - pane.innerHeight() / 3, 0.0, max_y);
    pane.cont->scrollRect(r);
    pane.invalidate_scrollbars();
  }
  show_matches(view, false);
}

// Puts the highlight on the current match. It is taken from its old parent first, as that can be
// the other tree's pane, and added to the pane's content, so it scrolls with the rows.
void DetailUI::mark_match() {
  if (_match_mark->parent()) _match_mark->parent()->removeChild(_match_mark.get());
  _match_mark->graphics().clear();
  if (_match_rows.empty()) return;
  TreeView& view = sample_pane->visible() ? *sample_tree : *alloc_tree;
  Pane& pane = sample_pane->visible() ? *sample_pane : *alloc_pane;
  auto& g = _match_mark->graphics();
  g.beginFill(FilteredRows::MATCH_COLOR, 0.18);
  g.lineStyle(1, FilteredRows::MATCH_COLOR, 0.7);
  g.drawRect(0, double(_match_rows[_match_at]) * view.row_height(), std::max(10.0, pane.innerWidth() - 2),
             view.row_height());
  g.endFill();
  pane.cont->addChild(_match_mark);
}

int DetailUI::get_sel_index() const {
  for (std::size_t k = 0; k < _tabs.size(); ++k)
    if (_tabs[k].pane->visible()) return static_cast<int>(k);
  return 0;
}

int DetailUI::set_sel_index(int v) {
  // A negative or too large index chooses the first tab. The value returned is the one passed in,
  // not the tab chosen.
  select(_tabs[v > 0 && std::size_t(v) < _tabs.size() ? std::size_t(v) : 0].tab.get());
  return v;
}

void DetailUI::select(const DisplayObject* tab) {
  const ColorTransform chosen(1, 1.02, 1.04, 1, 0, 0, 0, 0);
  const ColorTransform other(0.5, 0.5, 0.5, 1, 10, 10, 10, 0);
  // Visibility comes first, because the captions below, show_toggle and tree_mode read the chosen
  // tab from it.
  for (const Tab& t : _tabs) {
    t.tab->transform().colorTransform(tab == t.tab.get() ? chosen : other);
    t.pane->visible(tab == t.tab.get());
    t.tab->getChildAt(0)->alpha(1);
  }
  plbl->visible(sample_pane->visible());
  albl->visible(alloc_pane->visible());
  llbl->visible(log_pane->visible());
  xlbl->visible(activity_pane->visible() && _comparing);
  if (!activity_pane->visible()) activity_compare->hide_tooltip();
  if (!sample_pane->visible()) sample_tree->hide_tooltip();
  if (!alloc_pane->visible()) alloc_tree->hide_tooltip();
  if (!activity_pane->visible() && activity_view->tooltip) activity_view->tooltip->hide();
  show_toggle();
  sel_ctrl->redraw();
}

void DetailUI::show_toggle() {
  bool calls = sample_pane->visible(), memory = alloc_pane->visible();
  std::size_t k = 0;
  // The order of this list has to match _toggle_x, which k walks alongside. In each group exactly
  // one entry is on, so a compact group shows one button, at place 0 or 3.
  for (auto& [b, shown, on, compact] :
       {std::tuple{top_down_btn, calls, !_bottom_up && !_flame, _compact_calls},
        std::tuple{bottom_up_btn, calls, _bottom_up && !_flame, _compact_calls},
        std::tuple{flame_btn, calls, _flame, _compact_calls}, std::tuple{allocated_btn, memory, !_alive, _compact_memory},
        std::tuple{alive_btn, memory, _alive, _compact_memory}}) {
    // Narrow: the chosen one alone, where the first of them stands.
    b->visible(shown && (on || !compact));
    b->x(compact ? _toggle_x[k < 3 ? 0 : 3] : _toggle_x[k]);
    std::static_pointer_cast<TextField>(b->getChildAt(0))->textColor(on ? TOGGLE_ON : TOGGLE_OFF);
    ++k;
  }
  growth->visible(memory && _alive && _growth_fits);
  plbl->visible(calls && (!_flame || _comparing));  // the flame graph's figures are in its hover
  place_find_bar();
  if (!growth->visible() && tooltip) tooltip->hide();
}

void DetailUI::set_still_alive(bool v) {
  if (v == _alive) return;
  _alive = v;
  show_toggle();
  sel_ctrl->redraw();
}


void DetailUI::place_find_bar() {
  // Right of the toggles (and of the growth graph while it shows), where the headers leave room.
  double x = std::max(flame_btn->x() + flame_btn->width(), alive_btn->x() + alive_btn->width()) + 20;
  if (growth->visible()) x = growth->x() + GROWTH_W + 16;
  // Kept inside the right edge: in a panel 500 wide, a bar of 200 starts at 296 at most. If the
  // panel is narrower than the bar, the bar starts at 0 and runs over on the right.
  find_bar->x(std::max(0.0, std::min(x, detail_pane->innerWidth() - find_bar->width() - 4)));
  find_bar->y(0);
}

void DetailUI::draw_growth(const store::FLMSession& s) {
  const double now = display::Scheduler::instance().now_ms() / 1000.0;
  if (_growth.session == s.inst_id && _growth.frames == s.frame_count()) return;
  // A live session grows every frame: the graph follows it a few times a second, not each frame.
  if (_growth.session == s.inst_id && now - _growth.drawn_at < 0.5) return;
  _growth.session = s.inst_id;
  _growth.frames = s.frame_count();
  _growth.drawn_at = now;
  // Rounded up, so the buckets fit the columns: 180 frames give 1 frame per bucket, 1000 frames
  // give 1179 / 180 = 6.
  const std::size_t bucket = std::max<std::size_t>(1, (s.frame_count() + std::size_t(GROWTH_W) - 1) / std::size_t(GROWTH_W));
  _growth.figures = store::LiveGrowth::of(s, bucket, GROWTH_TYPES);
  _growth.top = 0;
  _growth.names.clear();
  for (const auto& t : _growth.figures.types) {
    _growth.top = std::max(_growth.top, t.peak);
    _growth.names.push_back(s.alloc_type(t.type));
  }
  Graphics& g = growth->graphics();
  // Cleared and given its background before the test below, so a session with nothing alive shows
  // an empty box instead of the last graph.
  g.clear();
  g.beginFill(0x000000, 0.35);
  g.drawRect(0, 0, GROWTH_W, GROWTH_H);
  g.endFill();
  if (_growth.top <= 0) return;
  // From the last type to the first, so that the largest is drawn over the others.
  for (std::size_t k = _growth.figures.types.size(); k-- > 0;) {
    const auto& bytes = _growth.figures.types[k].bytes;
    g.lineStyle(1, GROWTH_COLORS[k]);
    for (std::size_t b = 0; b < bytes.size(); ++b) {
      // Zero bytes lie at 16 and the peak at 1, inside the box of 17; the half puts the point in
      // the middle of its column. growth_at repeats this formula for its hit test, so the two must
      // change together.
      double x = double(b) + 0.5, y = GROWTH_H - 1 - double(bytes[b]) / double(_growth.top) * (GROWTH_H - 2);
      if (b == 0) g.moveTo(x, y);
      else g.lineTo(x, y);
    }
  }
}

std::vector<std::string> DetailUI::growth_at(double x, double y) const {
  if (_growth.top <= 0 || x < 0 || x >= GROWTH_W || _growth.figures.types.empty()) return {};
  // One column is one bucket, so the x position is the bucket's index. The range check above keeps
  // it below the width, and a shorter series is skipped in the loop.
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
  // The bucket's last frame, counted from 1: with 6 frames per bucket, column 10 ends at frame 66.
  // The last bucket may be cut short by the frame count.
  const std::size_t last = std::min(_growth.frames, (b + 1) * _growth.figures.bucket_frames);
  return {AllocTreeRows::display_name(_growth.names[k]),
          Util::add_commas(AllocTreeRows::kilobytes(best->bytes[b])) + " KB alive at frame " +
              Util::add_commas(static_cast<std::int64_t>(last))};
}

void DetailUI::set_flame(bool v) {
  if (v == _flame) return;
  // _bottom_up is left as it was, so with the flame graph showing it can still be true; tree_mode
  // and fill therefore test _flame first.
  _flame = v;
  show_toggle();
  sel_ctrl->redraw();
}

void DetailUI::set_bottom_up(bool v) {
  // While the flame graph shows, the same value is still a change, since the click has to lead
  // back to the tree.
  if (v == _bottom_up && !_flame) return;
  _bottom_up = v;
  _flame = false;
  show_toggle();
  sel_ctrl->redraw();
}

int DetailUI::tree_mode() const {
  if (log_pane->visible()) return LOG;
  if (activity_pane->visible()) return ACTIVITIES;
  if (!sample_pane->visible()) return _alive ? ALIVE : MEMORY;
  if (_flame) return FLAME;
  return _bottom_up ? BOTTOM_UP : TOP_DOWN;
}

// Places what depends on the panel's size. The captions go before the trees' name widths and the
// compact flags, which are measured against the captions' left edges; show_toggle comes last to
// apply those flags and place the find bar again.
void DetailUI::resize() {
  double iw = detail_pane->innerWidth();
  place_find_bar();
  // A narrow tree packs its columns closer: the headers say less, over the same columns.
  bool narrow = sample_pane->innerWidth() < TreeRows::NARROW;
  // (The allocation tree's columns stay where they are, and its tab has no toggles beside it.)
  const char* ptext = narrow ? SAMPLE_HEADERS_SHORT : SAMPLE_HEADERS;
  // Beside a pinned baseline the headers are the comparison's own.
  if (!_comparing && plbl->text() != ptext) {
    plbl->text(ptext);
    plbl->width(plbl->textWidth() + 4);
  }
  plbl->x(iw - plbl->width() - (narrow ? 22 : 30));
  albl->x(iw - albl->width() - 30);
  llbl->x(iw - llbl->width() - 30);
  xlbl->x(iw - xlbl->width() - 30);
  // Over the same place as the trees, which the window lays out before this.
  log_pane->width(sample_pane->width());
  log_pane->height(sample_pane->height());
  log_pane->x(sample_pane->x());
  log_pane->y(sample_pane->y());
  // Names in the trees end where the headers begin.
  sample_tree->name_right(plbl->x() - sample_pane->x() - sample_pane->cont->x());
  alloc_tree->name_right(albl->x() - alloc_pane->x() - alloc_pane->cont->x());
  activity_pane->width(sample_pane->width());
  activity_pane->height(sample_pane->height());
  activity_pane->x(sample_pane->x());
  activity_pane->y(sample_pane->y());
  activity_view->relayout();
  activity_compare->name_right(xlbl->x() - activity_pane->x() - activity_pane->cont->x());
  // Toggles side by side where they leave the column headers free; else the chosen one alone.
  _compact_calls = _toggle_x[2] + flame_btn->width() + 4 > plbl->x();
  // Measured from the saved places and not from the button's x(), which a compact layout has
  // already moved; otherwise the answer would depend on the last one.
  _compact_memory = _toggle_x[4] + alive_btn->width() + 4 > albl->x();
  // The growth graph only where it leaves the column headers free (a narrow window goes without).
  _growth_fits = !_compact_memory && growth->x() + GROWTH_W + 8 <= albl->x();
  show_toggle();
}

void DetailUI::fill(const store::FLMSession* s, std::optional<store::FrameRange> range, bool selection_changed) {
  sample_tree->tooltip = tooltip;
  alloc_tree->tooltip = tooltip;
  activity_view->tooltip = tooltip;
  activity_compare->tooltip = tooltip;
  // With nothing to show, the remembered sessions are cleared as well, so the next fill counts as
  // a new session and starts at its top.
  if (!s || !range) {
    sample_tree->clear();
    alloc_tree->clear();
    log_view->clear();
    show_log_count(nullptr);
    flame->clear();
    if (flame->parent()) flame->parent()->removeChild(flame.get());
    activity_view->clear();
    activity_compare->clear();
    _compare_session.clear();
    _sample_session.clear();
    _alloc_session.clear();
    _log_session.clear();
    _sample_mode = -1;
    _match_rows.clear();
    mark_match();
    return;
  }
  // View state is kept per session, with a separate entry for each kind of tree, so switching
  // sessions or toggles brings back the state left there.
  SessionState& state = _sessions[s->inst_id];
  // The activity view reads its session whenever it draws (a resize, a click): out of view it lets
  // go, so that it never holds a session closed meanwhile.
  if (!activity_pane->visible()) activity_view->clear();
  // Worked out once per fill, before the branches: a new find text sends the view to the top,
  // while the refills that follow leave the scroll alone.
  const bool find_changed = _filled_edits != _find_edits;
  _filled_edits = _find_edits;
  if (log_pane->visible()) {
    bool to_top = selection_changed || _log_session != s->inst_id;
    _log_session = s->inst_id;
    log_view->show(s, range, to_top);
    show_log_count(s);
    if (!_find_text.empty()) {
      // The log has no rows of its own to find: the field's line counts the frames found.
      _match_rows.clear();
      mark_match();
      const std::size_t frames = found_frames(*s).size();
      find_bar->set_status(Util::add_commas(std::int64_t(frames)) + (frames == 1 ? " frame (F3)" : " frames (F3)"),
                           frames > 0);
    }
    return;
  }
  const bool comparing = sel_ctrl->baseline().has_value();
  // Runs before the rows are filled: on a change it clears comparison rows and moves the captions
  // that the trees' names end at.
  set_headers(comparing);
  if (!comparing && (activity_compare->visible() || activity_compare->rows())) {
    activity_compare->clear();
    activity_compare->visible(false);
    activity_view->visible(true);
  }
  if (comparing) {
    fill_comparison(*s, *range, selection_changed || find_changed);
    return;
  }
  _compare_session.clear();
  if (sample_pane->visible()) {
    int mode = tree_mode();
    // Back to the top for a new selection, find text, session or mode; a plain refill of a growing
    // session keeps the scroll.
    bool to_top = selection_changed || find_changed || _sample_session != s->inst_id || _sample_mode != mode;
    _sample_session = s->inst_id;
    _sample_mode = mode;
    flame->tooltip = tooltip;
    flame->visible(_flame);
    // In the pane's content only while it shows: the rows' pane holds nothing else then.
    if (_flame && !flame->parent()) sample_pane->get_cont()->addChild(flame);
    if (!_flame && flame->parent()) flame->parent()->removeChild(flame.get());
    if (_flame) {
      // The flame graph stands in the pane's top-left corner, unscrolled, instead of the rows.
      sample_tree->clear();
      display::Rectangle r = sample_pane->scroll_rect();
      if (r.y != 0) {
        r.y = 0;
        sample_pane->cont->scrollRect(r);
        sample_pane->invalidate_scrollbars();
      }
      _match_rows.clear();
      mark_match();
      flame->show(*s, store::CallTree::top_down(*s, *range), s->sums(*range).time.as,
                  std::max(10.0, sample_pane->innerWidth() - 4), std::max(10.0, sample_pane->innerHeight()), _find_text);
      if (!_find_text.empty()) {
        const std::size_t n = flame->match_count(), frames = found_frames(*s).size();
        find_bar->set_status(std::to_string(n) + (n == 1 ? " box, " : " boxes, ") +
                                 Util::add_commas(std::int64_t(frames)) + (frames == 1 ? " frame (F3)" : " frames (F3)"),
                             n > 0);
      }
      return;
    }
    flame->clear();
    auto tree = _bottom_up ? store::CallTree::bottom_up(*s, *range) : store::CallTree::top_down(*s, *range);
    std::int64_t as = s->sums(*range).time.as;
    std::unique_ptr<TreeRows> rows =
        std::make_unique<SampleTreeRows>(*s, std::move(tree), as, _bottom_up ? state.bottom_up : state.top_down);
    // The filter takes ownership of the plain rows and stands in for them as TreeRows, so the view
    // is shown either in the same way. Its collapsed state is its own and is reset with each new
    // text.
    if (!_find_text.empty()) rows = std::make_unique<FilteredRows>(std::move(rows), _find_text, _find_collapsed);
    sample_tree->show(std::move(rows), to_top);
    show_matches(*sample_tree, to_top);
  } else if (alloc_pane->visible()) {
    bool to_top = selection_changed || find_changed || _alloc_session != s->inst_id || _alloc_alive != _alive;
    _alloc_session = s->inst_id;
    _alloc_alive = _alive;
    if (_alive) draw_growth(*s);
    std::unique_ptr<TreeRows> rows = std::make_unique<AllocTreeRows>(
        *s, _alive ? store::AllocTree::alive(*s, *range) : store::AllocTree::of(*s, *range),
        _alive ? state.alive : state.alloc, state.reported);
    if (!_find_text.empty()) rows = std::make_unique<FilteredRows>(std::move(rows), _find_text, _find_collapsed);
    alloc_tree->show(std::move(rows), to_top);
    show_matches(*alloc_tree, to_top);
  } else if (activity_pane->visible()) {
    activity_view->show(*s, *range, selection_changed, _find_text);
    _match_rows.clear();
    mark_match();
    show_activity_matches(*s);
  }
}

void DetailUI::show_activity_matches(const store::FLMSession& s) {
  if (_find_text.empty()) return;
  const std::size_t n = activity_view->match_count(), frames = found_frames(s).size();
  std::string status;
  // The chart's status gives a count alone; the table's adds the current place, which counts from
  // 0 and is shown from 1.
  if (activity_view->chart_shown()) status = std::to_string(n) + (n == 1 ? " span" : " spans");
  else if (n == 0) status = "no row";
  else status = std::to_string(activity_view->current_match() + 1) + " of " + std::to_string(n) + " rows";
  status += ", " + Util::add_commas(std::int64_t(frames)) + (frames == 1 ? " frame (F3)" : " frames (F3)");
  find_bar->set_status(status, n > 0);
}

void DetailUI::set_headers(bool comparing) {
  if (comparing == _comparing) return;
  // Set before resize() runs below, which leaves the caption's text alone while comparing and
  // picks the short or long one by itself when not.
  _comparing = comparing;
  // A label is as wide as the text it was made with: the new text gets the width of its own.
  auto retitle = [](display::TextField& l, const std::string& text) {
    l.text(text);
    l.width(Util::make_label(text, 12)->width());
  };
  retitle(*plbl, comparing ? CALL_COMPARE_HEADERS : SAMPLE_HEADERS);
  retitle(*albl, comparing ? ALLOC_COMPARE_HEADERS : ALLOC_HEADERS);
  xlbl->visible(comparing && activity_pane->visible());
  if (!comparing) {
    // Nothing holds on to the baseline's session once unpinned.
    activity_compare->hide_tooltip();
    // Filtered rows go too, since they may wrap comparison rows; fill gives the visible pane new
    // rows after this returns.
    for (auto* t : {sample_tree.get(), alloc_tree.get(), activity_compare.get()})
      if (dynamic_cast<CompareRows*>(t->rows()) || dynamic_cast<FilteredRows*>(t->rows())) t->clear();
    _baseline_sides = {};
  }
  resize();
}

std::shared_ptr<CompareTree::Source> DetailUI::baseline_side(int mode) {
  const auto& b = sel_ctrl->baseline();
  if (!b || !b->source) return nullptr;
  // The baseline's range is fixed, so its side is built once per mode and reused at each refill; a
  // new serial means another baseline and drops the lot.
  if (_baseline_sides.serial != sel_ctrl->baseline_serial()) _baseline_sides = {sel_ctrl->baseline_serial(), {}};
  auto& side = _baseline_sides.by_mode[mode];
  if (side) return side;
  const store::FLMSession& s = *b->source;
  switch (mode) {
    case TOP_DOWN:
    // The call tree goes on reading its session as rows open, so it gets the owning pointer. The
    // other two read theirs only while being made.
    case BOTTOM_UP: side = CompareTree::calls(s, b->range, mode == BOTTOM_UP, b->source); break;
    case MEMORY:
    case ALIVE: side = CompareTree::allocations(s, b->range, mode == ALIVE); break;
    case ACTIVITIES: side = CompareTree::activities(s, b->range); break;
    // Other modes get a null side, which CompareTree takes as a tree with no rows.
    default: break;
  }
  return side;
}

void DetailUI::fill_comparison(const store::FLMSession& s, store::FrameRange range, bool changed) {
  SessionState& state = _sessions[s.inst_id];
  // The flame graph has no comparison of its own: beside a baseline it reads as the top-down tree.
  int mode = tree_mode();
  if (mode == FLAME) mode = TOP_DOWN;
  const bool to_top = changed || _compare_session != s.inst_id || _compare_mode != mode;
  _compare_session = s.inst_id;
  _compare_mode = mode;
  // The plain trees start at the top again once unpinned.
  _sample_session.clear();
  _alloc_session.clear();
  auto filtered = [&](std::unique_ptr<TreeRows> rows) {
    if (!_find_text.empty()) rows = std::make_unique<FilteredRows>(std::move(rows), _find_text, _find_collapsed);
    return rows;
  };
  if (sample_pane->visible()) {
    flame->clear();
    if (flame->parent()) flame->parent()->removeChild(flame.get());
    plbl->visible(true);
    const bool up = mode == BOTTOM_UP;
    // Top-down rows by their total time, bottom-up ones by the time in the function at their head.
    auto tree = std::make_shared<CompareTree>(baseline_side(mode), CompareTree::calls(s, range, up), up ? 0 : 1);
    sample_tree->show(filtered(std::make_unique<CompareRows>(tree, CompareRows::Kind::Calls,
                                                             up ? state.compare_bottom_up : state.compare_top_down)),
                      to_top);
    show_matches(*sample_tree, to_top);
  } else if (alloc_pane->visible()) {
    const bool alive = mode == ALIVE;
    if (alive) draw_growth(s);
    // Figure 1 is bytes, so the rows are ordered by memory and not by object count. The current
    // range's side is built anew at each fill; the baseline's comes from the cache.
    auto tree = std::make_shared<CompareTree>(baseline_side(mode), CompareTree::allocations(s, range, alive), 1);
    alloc_tree->show(filtered(std::make_unique<CompareRows>(tree, CompareRows::Kind::Memory,
                                                            alive ? state.compare_alive : state.compare_alloc)),
                     to_top);
    show_matches(*alloc_tree, to_top);
  } else if (activity_pane->visible()) {
    activity_view->clear();
    activity_view->visible(false);
    activity_compare->visible(true);
    xlbl->visible(true);
    // Figure 0 is total time. The plain view is emptied and hidden first, since both stand in the
    // same pane.
    auto tree = std::make_shared<CompareTree>(baseline_side(ACTIVITIES), CompareTree::activities(s, range), 0);
    activity_compare->show(
        std::make_unique<CompareRows>(tree, CompareRows::Kind::Activities, state.compare_activities), to_top);
  }
}

void DetailUI::show_log_count(const store::FLMSession* s) {
  std::string text;
  if (s) {
    const std::size_t n = log_view->line_count();
    text = Util::add_commas(static_cast<std::int64_t>(n)) + (n == 1 ? " line" : " lines");
    if (s->trace_log().dropped() > 0)
      text += "  (the log keeps the newest " + Util::add_commas(static_cast<std::int64_t>(s->trace_log().max_lines())) +
              "; " + Util::add_commas(static_cast<std::int64_t>(s->trace_log().dropped())) + " older dropped)";
  }
  // An unchanged text needs no new width or place; a new window width is handled by resize.
  if (llbl->text() == text) return;
  llbl->text(text);
  llbl->width(llbl->textWidth() + 4);  // a label is as wide as its text
  llbl->x(detail_pane->innerWidth() - llbl->width() - 30);
}
