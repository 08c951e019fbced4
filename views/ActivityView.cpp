/*
 * Shows a session's activity spans as a zoomable chart of nested boxes when one frame is selected,
 * and as a sortable table when a range is. show takes the selection and find text and fills either
 * _spans or _rows; _chart_frame, set only in chart mode, then tells the other methods which of the
 * two applies. Mouse handlers change the zoom, sort order or open rows and call draw, which
 * rebuilds the display from that state. The session is kept by address, so it has to stay in place
 * until clear or the next show.
 */
#include "views/ActivityView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "display/Stage.h"
#include "ingest/Categories.h"
#include "store/Search.h"
#include "views/FilteredRows.h"
#include "views/Util.h"

using namespace display;

namespace {
constexpr int LABEL_SIZE = 11;
constexpr std::uint32_t HEAD_COLOR = 0xDDDDDD, TEXT_COLOR = 0xCCCCCC, NUMBER_COLOR = 0xAAAAAA, FRAME_COLOR = 0x88BBEE;
constexpr double CHART_TOP = 20;           // below the chart's caption
constexpr double NUMBER_W = 90;            // a column of figures
constexpr double MIN_VIEW_US = 1;          // the deepest zoom: a microsecond across the chart
// Indexed by Column, like the cells under the heads, so the order here must follow that enum.
constexpr const char* HEADS[ActivityView::COLUMNS] = {"Activity", "Count", "Total (ms)", "Self (ms)", "Mean (ms)",
                                                      "Max (ms)"};

// Microseconds as milliseconds with three decimals.
std::string ms(double us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", us / 1000.0);
  return b;
}

std::uint32_t color_of(std::string_view name) {
  return ingest::TIMING_CATEGORIES[store::activity_category(name)].color;
}
}  // namespace

// Built in two steps because init calls shared_from_this, which works only once a shared_ptr owns
// the view.
std::shared_ptr<ActivityView> ActivityView::create(std::shared_ptr<Pane> pane) {
  auto v = std::shared_ptr<ActivityView>(new ActivityView(std::move(pane)));
  v->init();
  return v;
}

ActivityView::ActivityView(std::shared_ptr<Pane> pane) : _pane(std::move(pane)) {}

void ActivityView::init() {
  if (auto pane = _pane.lock()) pane->get_cont()->addChild(std::static_pointer_cast<DisplayObject>(shared_from_this()));
  _chart = Sprite::create();
  // The listeners hold this weakly and lock it on each event, so they don't keep the view alive,
  // and an event that comes after it is gone does nothing.
  std::weak_ptr<ActivityView*> self = _self;
  auto on = [self](void (ActivityView::*f)(MouseEvent&)) {
    return Listener([self, f](Event& e) {
      if (auto me = self.lock()) ((*me)->*f)(e.as<MouseEvent>());
    });
  };
  // Directly on the chart, not through AEL: the chart is taken off the stage while the table shows.
  _chart->addEventListener(MouseEvent::MOUSE_WHEEL, on(&ActivityView::handle_wheel));
  _chart->addEventListener(MouseEvent::MOUSE_DOWN, on(&ActivityView::handle_down));
  _chart->addEventListener(MouseEvent::MOUSE_MOVE, on(&ActivityView::handle_move));
  _chart->addEventListener(MouseEvent::MOUSE_OUT, Listener([self](Event&) {
                             if (auto me = self.lock(); me && (*me)->tooltip) (*me)->tooltip->hide();
                           }));
  // Kept as a member so that the same listener can be added on mouse down and removed on mouse up.
  // Each event pans by the distance since the previous one: from stageX 100 to 110 and then 115,
  // the steps are 10 and 5.
  _stage_move = Listener([self](Event& e) {
    auto me = self.lock();
    if (!me || !(*me)->_dragging) return;
    ActivityView& v = **me;
    auto& m = e.as<MouseEvent>();
    v.pan(m.stageX - v._drag_x);
    v._drag_x = m.stageX;
  });
  _stage_up = Listener([self](Event&) {
    auto me = self.lock();
    if (!me) return;
    ActivityView& v = **me;
    v._dragging = false;
    // Uses the stage remembered at mouse down, since the view may have left it during the drag.
    if (auto st = v._drag_stage.lock()) {
      st->removeEventListener(MouseEvent::MOUSE_MOVE, v._stage_move);
      st->removeEventListener(MouseEvent::MOUSE_UP, v._stage_up);
    }
    v._drag_stage.reset();
  });
}

// Never less than 50, even when the pane is gone, so the divisions by this width elsewhere can't
// meet zero.
double ActivityView::width_px() const {
  auto pane = _pane.lock();
  return std::max(50.0, pane ? pane->innerWidth() : 0.0);
}

// Turns a time in the frame into a chart position: with 0 to 1000 us in view over 500 px, 250 us
// lies at 125. Times out of view give positions below 0 or beyond the width, and draw_chart clips
// them.
double ActivityView::x_of(double us) const { return (us - _view0) / (_view1 - _view0) * width_px(); }

// Sort order and find text survive this. Without a session, draw and relayout show nothing until
// the next show.
void ActivityView::clear() {
  _session = nullptr;
  _session_key.clear();
  _chart_frame.reset();
  _spans.clear();
  _rows.clear();
  _open.clear();
  Util::remove_children(*this);
  graphics().clear();
  if (tooltip) tooltip->hide();
}

void ActivityView::relayout() {
  if (_session) draw();
}

void ActivityView::show(const store::FLMSession& s, store::FrameRange r, bool selection_changed,
                        const std::string& find) {
  // True when the data itself is another set. A changed find text alone keeps the zoom and the
  // open rows but starts the matches over. A changed range alone doesn't scroll the table back to
  // the top.
  const bool other = selection_changed || _session_key != s.inst_id || !(r == _range);
  const bool other_find = find != _find;
  _find = find;
  if (other || other_find) _match_at = 0;
  if (selection_changed || _session_key != s.inst_id || other_find) {
    // Another selection starts at the top of the table.
    if (auto pane = _pane.lock()) {
      display::Rectangle rect = pane->scroll_rect();
      if (rect.y != 0) {
        rect.y = 0;
        pane->cont->scrollRect(rect);
      }
    }
  }
  _session = &s;
  _session_key = s.inst_id;
  _range = r;
  if (r.first == r.last) {
    // Must be worked out before _chart_frame is overwritten. It keeps the zoom when the same frame
    // is shown again, as after a change of the find text.
    const bool same = _chart_frame == r.first && !other;
    _chart_frame = r.first;
    s.activities().frame(r.first, _spans);
    _frame_us = s.frame(r.first).duration.total;
    // The extent is what can be scrolled and zoomed over: the frame, widened to spans that start
    // before it or end after it. A frame of 16000 us with a span from -200 to 17000 gives -200 to
    // 17000. It is at least 1 us wide, which the divisions in x_of and the clamp in zoom rely on.
    _extent0 = 0;
    _extent1 = double(std::max<std::int64_t>(1, _frame_us));
    for (const auto& a : _spans) {
      _extent0 = std::min(_extent0, double(a.start));
      _extent1 = std::max(_extent1, double(a.end()));
    }
    if (!same) {
      _view0 = _extent0;
      _view1 = _extent1;
    }
    _rows.clear();
  } else {
    _chart_frame.reset();
    _spans.clear();
    _rows = s.activities().table(r);
    // Rows are matched by name only, whereas span_matches also looks at a span's value text.
    if (!_find.empty())
      std::erase_if(_rows, [&](const store::ActivityRow& row) {
        return !store::contains_folded(s.activities().name(row.name), _find);
      });
    if (other) _open.clear();
    sort_rows();
  }
  if (tooltip) tooltip->hide();
  draw();
}

// In table mode show has already dropped the rows that don't match, so the rows left are the
// matches. In chart mode spans outside the zoomed view count too.
std::size_t ActivityView::match_count() const {
  if (_find.empty()) return 0;
  if (!_chart_frame) return _rows.size();
  return std::size_t(std::count_if(_spans.begin(), _spans.end(), [&](const auto& a) { return span_matches(a); }));
}

bool ActivityView::span_matches(const store::ActivitySpan& span) const {
  if (_find.empty() || !_session) return false;
  const auto& acts = _session->activities();
  return store::contains_folded(acts.name(span.name), _find) || store::contains_folded(acts.value_text(span), _find);
}

// Steps through the table's rows in a ring; the chart has no current match. With 5 rows, forward
// from 4 gives 0 and back from 0 gives 4. Adding n before taking 1 off keeps the unsigned index
// from wrapping.
void ActivityView::step_match(int direction) {
  if (_chart_frame || _find.empty() || _rows.empty()) return;
  const std::size_t n = _rows.size();
  _match_at = direction > 0 ? (_match_at + 1) % n : (_match_at + n - 1) % n;
  // Must come before the scrolling, because draw_table refills _row_y and the new rows decide the
  // height.
  draw();
  auto pane = _pane.lock();
  if (!pane || _match_at >= _row_y.size()) return;
  // Scrolled so that the row stands a third of the way down the pane.
  const double y = _row_y[_match_at];
  display::Rectangle r = pane->scroll_rect();
  const double max_y = std::max(0.0, height() - pane->innerHeight());
  // Scrolls only if the row isn't wholly in view. In a pane 300 px high, a row at 900 puts the top
  // at 800, or less where the content ends sooner.
  if (y < r.y || y + ROW_H > r.y + pane->innerHeight()) {
    r.y = std::clamp(y - pane->innerHeight() / 3, 0.0, max_y);
    pane->cont->scrollRect(r);
    pane->invalidate_scrollbars();
  }
}

// Heads and rows are made anew on each call, with their listeners. _chart is one lasting sprite
// that is taken off and added again, so the listeners from init stay on it.
void ActivityView::draw() {
  Util::remove_children(*this);
  graphics().clear();
  if (!_session) return;
  if (_chart_frame) draw_chart();
  else draw_table();
  if (auto pane = _pane.lock()) pane->invalidate_scrollbars();
}

void ActivityView::draw_chart() {
  const auto& acts = _session->activities();
  const double w = width_px();
  // Frames count from 0 inside and from 1 on screen, here and in the table.
  std::string caption = "Frame " + Util::add_commas(std::int64_t(*_chart_frame) + 1) + "  " + ms(double(_frame_us)) +
                        " ms";
  if (_spans.empty()) caption += "  (no activity spans)";
  else caption += "  (wheel zooms, drag pans)";
  auto head = Util::make_label(caption, LABEL_SIZE, HEAD_COLOR);
  head->mouseEnabled(false);
  addChild(head);

  std::uint32_t deepest = 0;
  for (const auto& a : _spans) deepest = std::max(deepest, a.depth);
  // Depths start at 0, so a deepest span at depth 2 needs three rows. With no spans one empty row
  // remains.
  const double h = CHART_TOP + (double(deepest) + 1) * ROW_H + 4;
  Graphics& g = _chart->graphics();
  g.clear();
  Util::remove_children(*_chart);
  // The whole area takes the mouse, so that the wheel and a drag work between boxes too.
  g.beginFill(0x000000, 0.15);
  g.drawRect(0, CHART_TOP - 2, w, h - CHART_TOP + 2);
  g.endFill();
  // The frame's own length as a faint band under the boxes.
  const double f0 = std::max(0.0, x_of(0)), f1 = std::min(w, x_of(double(_frame_us)));
  if (f1 > f0) {
    g.beginFill(0xFFFFFF, 0.05);
    g.drawRect(f0, CHART_TOP - 2, f1 - f0, h - CHART_TOP + 2);
    g.endFill();
  }
  for (const auto& a : _spans) {
    double x0 = x_of(double(a.start)), x1 = x_of(double(a.end()));
    // Spans wholly out of view are left out and the others are cut at the chart's edges, so a
    // label starts at the visible part of its box.
    if (x1 < 0 || x0 > w) continue;
    x0 = std::max(x0, 0.0);
    x1 = std::min(x1, w);
    const double bw = std::max(1.0, x1 - x0);
    const double y = CHART_TOP + double(a.depth) * ROW_H;
    const std::string& name = acts.name(a.name);
    const bool found = span_matches(a);
    g.lineStyle(found ? 2 : 1, found ? FilteredRows::MATCH_COLOR : 0x222222);
    g.beginFill(color_of(name));
    g.drawRect(x0, y, bw, ROW_H - 1);
    g.endFill();
    g.lineStyle();
    // Labels give way in steps as boxes narrow: name and value, then the name alone, then none.
    // Under 24 px no label is even built, which spares measuring text for the many small boxes of
    // a busy frame.
    if (bw < 24) continue;
    std::string text = name;
    std::string value = acts.value_text(a);
    if (!value.empty()) text += " " + value;
    auto label = Util::make_label(text, LABEL_SIZE, 0xFFFFFF);
    if (label->textWidth() + 6 > bw) {
      label = Util::make_label(name, LABEL_SIZE, 0xFFFFFF);
      if (label->textWidth() + 6 > bw) continue;
    }
    label->mouseEnabled(false);
    label->x(x0 + 2);
    label->y(y);
    _chart->addChild(label);
  }
  addChild(_chart);
}

// Reverses the layout of draw_chart: y gives the depth and x the time. Returning early above
// CHART_TOP also keeps the cast to an unsigned depth from seeing a negative number.
std::vector<std::string> ActivityView::hover_at(double x, double y) const {
  if (!_chart_frame || !_session || y < CHART_TOP) return {};
  const std::uint32_t depth = static_cast<std::uint32_t>((y - CHART_TOP) / ROW_H);
  const double us = _view0 + x / width_px() * (_view1 - _view0);
  // Boxes narrower than a pixel are drawn a pixel wide: they answer across that pixel.
  const double slack = (_view1 - _view0) / width_px();
  const store::ActivitySpan* hit = nullptr;
  for (const auto& a : _spans)
    if (a.depth == depth && us >= double(a.start) - slack && us <= double(a.end()) + slack) {
      hit = &a;
      // A span that truly contains the time ends the search. One that is only within the slack is
      // kept as a candidate, since a later span at this depth may contain the time and should win.
      if (us >= double(a.start) && us <= double(a.end())) break;
    }
  if (!hit) return {};
  const auto& acts = _session->activities();
  std::vector<std::string> lines = {acts.name(hit->name)};
  std::string value = acts.value_text(*hit);
  if (!value.empty()) lines.push_back("Value: " + value);
  lines.push_back("Duration: " + ms(double(hit->dur)) + " ms");
  lines.push_back("Self: " + ms(double(hit->self)) + " ms");
  lines.push_back("Starts at " + ms(double(hit->start)) + " ms");
  return lines;
}

// Zooms about x, so the time under the pointer stays put unless an edge is reached. With 0 to 1000
// us in view, factor 1.25 at 500 us gives a span of 800 and a view from 100 to 900.
void ActivityView::zoom(double factor, double x) {
  if (!_chart_frame || factor <= 0) return;
  const double at = _view0 + x / width_px() * (_view1 - _view0);
  // std::clamp needs its lower bound not to exceed the upper one; the extent of at least 1 us from
  // show ensures that.
  double span = std::clamp((_view1 - _view0) / factor, MIN_VIEW_US, _extent1 - _extent0);
  double v0 = at - (at - _view0) / (_view1 - _view0) * span;
  v0 = std::clamp(v0, _extent0, _extent1 - span);
  _view0 = v0;
  _view1 = v0 + span;
  draw();
}

// Dragging right brings earlier times into view: at 500 px for 1000 us, a dx of 50 moves the view
// back by 100 us. The span keeps its length, and at an edge nothing is redrawn.
void ActivityView::pan(double dx) {
  if (!_chart_frame) return;
  const double span = _view1 - _view0;
  double v0 = std::clamp(_view0 - dx / width_px() * span, _extent0, _extent1 - span);
  if (v0 == _view0) return;
  _view0 = v0;
  _view1 = v0 + span;
  draw();
}

void ActivityView::handle_wheel(MouseEvent& e) {
  // The wheel zooms the chart instead of scrolling the pane.
  e.stopPropagation();
  // The factors are each other's inverse, so one step in and one out restore the span unless a
  // limit was hit.
  zoom(e.delta > 0 ? 1.25 : 0.8, _chart->mouseX());
}

void ActivityView::handle_down(MouseEvent& e) {
  Stage* st = stage();
  if (!st) return;
  _dragging = true;
  _drag_x = e.stageX;
  // Listened for on the stage rather than the chart, so that a drag goes on, and ends, with the
  // pointer outside the chart.
  st->addEventListener(MouseEvent::MOUSE_MOVE, _stage_move);
  st->addEventListener(MouseEvent::MOUSE_UP, _stage_up);
  _drag_stage = st->weak_from_this();
}

void ActivityView::handle_move(MouseEvent& e) {
  if (!tooltip || _dragging) return;
  // The boxes are looked up in the chart's own coordinates, while the tooltip is placed in those
  // of the stage.
  auto lines = hover_at(_chart->mouseX(), _chart->mouseY());
  if (lines.empty()) tooltip->hide();
  else tooltip->show(lines, e.stageX, e.stageY);
}

// -- The table.

void ActivityView::sort_by(Column c) {
  // Compares with the old column, so _sort is set only afterwards. The same column again turns the
  // order round; a new one starts with the largest figures first, or with names from A.
  if (c == _sort) _descending = !_descending;
  else _descending = c != NAME;
  _sort = c;
  sort_rows();
  draw();
}

void ActivityView::sort_rows() {
  if (!_session) return;
  const auto& acts = _session->activities();
  auto key = [this](const store::ActivityRow& r) -> double {
    switch (_sort) {
      case COUNT: return double(r.count);
      case TOTAL: return double(r.total);
      case SELF: return double(r.self);
      case MEAN: return r.mean();
      case MAX: return double(r.max);
      default: return 0;
    }
  };
  // Rows with equal figures go by ascending name in either direction. The comparisons must stay
  // strict, as std::stable_sort requires.
  std::stable_sort(_rows.begin(), _rows.end(), [&](const store::ActivityRow& a, const store::ActivityRow& b) {
    if (_sort != NAME) {
      double ka = key(a), kb = key(b);
      if (ka != kb) return _descending ? ka > kb : ka < kb;
      return acts.name(a.name) < acts.name(b.name);
    }
    return _descending ? acts.name(a.name) > acts.name(b.name) : acts.name(a.name) < acts.name(b.name);
  });
}

// _open holds name ids, not row numbers, so a row stays open when sorting or the find text moves
// it.
void ActivityView::toggle_row(std::size_t row) {
  if (row >= _rows.size()) return;
  const std::uint32_t name = _rows[row].name;
  auto it = std::find(_open.begin(), _open.end(), name);
  if (it != _open.end()) _open.erase(it);
  else _open.push_back(name);
  draw();
}

// Needs _session to be set; draw and table_lines check that before they get here.
std::string ActivityView::cell(const store::ActivityRow& r, Column c) const {
  switch (c) {
    case NAME: return _session->activities().name(r.name);
    case COUNT: return Util::add_commas(r.count);
    case TOTAL: return ms(double(r.total));
    case SELF: return ms(double(r.self));
    case MEAN: return ms(r.mean());
    case MAX: return ms(double(r.max));
    default: return {};
  }
}

// The table as text, built with the same cell and longest_frames calls as draw_table: tabs between
// columns, and the longest frames under each open row. Empty in chart mode.
std::vector<std::string> ActivityView::table_lines() const {
  std::vector<std::string> out;
  if (!_session || _chart_frame) return out;
  for (const auto& r : _rows) {
    std::string line;
    for (int c = 0; c < COLUMNS; ++c) line += (c ? "\t" : "") + cell(r, Column(c));
    out.push_back(line);
    if (std::find(_open.begin(), _open.end(), r.name) == _open.end()) continue;
    for (auto [frame, us] : _session->activities().longest_frames(r.name, _range, LONGEST_FRAMES))
      out.push_back("\tframe " + Util::add_commas(std::int64_t(frame) + 1) + "\t" + ms(double(us)) + " ms");
  }
  return out;
}

void ActivityView::draw_table() {
  const double w = width_px();
  std::weak_ptr<ActivityView*> self = _self;
  // Figures stand right-aligned in columns at the right; the name takes what is left.
  auto column_right = [&](int c) { return w - 10 - double(COLUMNS - 1 - c) * NUMBER_W; };
  auto place = [&](const std::shared_ptr<TextField>& t, int c, double y) {
    // Taking off the text's own width lines figures up at their right edge. With w at 800 and six
    // columns, Max ends at 790 and Count at 430.
    t->x(c == NAME ? 0 : column_right(c) - t->width());
    t->y(y);
  };
  for (int c = 0; c < COLUMNS; ++c) {
    std::string text = HEADS[c];
    if (c == _sort) text += _descending ? " v" : " ^";
    auto label = Util::make_label(text, LABEL_SIZE, HEAD_COLOR);
    label->mouseEnabled(false);
    auto button = Sprite::create();
    button->name("head" + std::to_string(c));
    button->buttonMode(true);
    // An invisible fill gives the button an area to click, as its label ignores the mouse.
    button->graphics().beginFill(0x000000, 0);
    button->graphics().drawRect(0, 0, label->width(), label->height());
    button->graphics().endFill();
    button->addChild(label);
    place(label, c, 0);
    // place works in the view's coordinates, but the label is a child of the button. Its x
    // therefore moves to the button, and the label goes back to 0.
    button->x(label->x());
    label->x(0);
    button->addEventListener(MouseEvent::CLICK, Listener([self, c](Event&) {
                               if (auto me = self.lock()) (*me)->sort_by(Column(c));
                             }));
    addChild(button);
  }
  // Holds one top edge for each row, in the order of _rows, for step_match. It can't be worked out
  // from the index, since open rows push later ones down.
  _row_y.clear();
  if (_rows.empty()) {
    auto none = Util::make_label(_find.empty() ? "No activity spans in the selection"
                                               : "No activity in the selection is named so",
                                 LABEL_SIZE, NUMBER_COLOR);
    none->y(ROW_H + 4);
    addChild(none);
    return;
  }
  double y = ROW_H + 2;
  const auto& acts = _session->activities();
  for (std::size_t i = 0; i < _rows.size(); ++i) {
    const auto& r = _rows[i];
    const bool open = std::find(_open.begin(), _open.end(), r.name) != _open.end();
    auto row = Sprite::create();
    row->name("row" + std::to_string(i));
    row->buttonMode(true);
    row->y(y);
    _row_y.push_back(y);
    row->graphics().beginFill(i % 2 ? 0xFFFFFF : 0x000000, i % 2 ? 0.03 : 0.0);
    row->graphics().drawRect(0, 0, w, ROW_H);
    row->graphics().endFill();
    if (!_find.empty() && i == _match_at) {
      // The row Enter went to, framed as in the trees.
      row->graphics().beginFill(FilteredRows::MATCH_COLOR, 0.18);
      row->graphics().lineStyle(1, FilteredRows::MATCH_COLOR, 0.7);
      row->graphics().drawRect(0, 0, std::max(10.0, w - 2), ROW_H);
      row->graphics().endFill();
      row->graphics().lineStyle();
    }
    // A swatch of the activity's category before its name.
    row->graphics().beginFill(color_of(acts.name(r.name)));
    row->graphics().drawRect(2, 4, 8, ROW_H - 8);
    row->graphics().endFill();
    for (int c = 0; c < COLUMNS; ++c) {
      std::string text = cell(r, Column(c));
      if (c == NAME) text = (open ? "- " : "+ ") + text;
      // With a find text every row kept matches: its name is marked as the trees mark theirs.
      const std::uint32_t color = c != NAME ? NUMBER_COLOR : _find.empty() ? TEXT_COLOR : FilteredRows::MATCH_COLOR;
      auto label = Util::make_label(text, LABEL_SIZE, color);
      label->mouseEnabled(false);
      place(label, c, 0);
      // Moves the name clear of the swatch, which covers 2 to 10.
      if (c == NAME) label->x(14);
      row->addChild(label);
    }
    // The captured index stays right because sorting or refilling _rows is followed by a draw that
    // replaces these sprites.
    row->addEventListener(MouseEvent::CLICK, Listener([self, i](Event&) {
                            if (auto me = self.lock()) (*me)->toggle_row(i);
                          }));
    addChild(row);
    y += ROW_H;
    if (!open) continue;
    for (auto [frame, us] : acts.longest_frames(r.name, _range, LONGEST_FRAMES)) {
      auto line = Sprite::create();
      line->buttonMode(true);
      line->y(y);
      auto label = Util::make_label("frame " + Util::add_commas(std::int64_t(frame) + 1) + "   " + ms(double(us)) +
                                        " ms",
                                    LABEL_SIZE, FRAME_COLOR);
      label->mouseEnabled(false);
      label->x(34);
      line->graphics().beginFill(0x000000, 0);
      line->graphics().drawRect(0, 0, w, ROW_H);
      line->graphics().endFill();
      line->addChild(label);
      const std::size_t k = frame;
      line->addEventListener(MouseEvent::CLICK, Listener([self, k](Event& e) {
                               e.stopPropagation();
                               // Passes the frame's number counted from 0, one less than the label
                               // shows, and does nothing when no callback is set.
                               if (auto me = self.lock(); me && (*me)->select_frame) (*me)->select_frame(k);
                             }));
      addChild(line);
      y += ROW_H;
    }
  }
}
