#include "views/SelectionController.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "display/AEL.h"
#include "display/Stage.h"
#include "ingest/Categories.h"
#include "display/TextField.h"
#include "views/Util.h"

using display::Rectangle;

// Views of the category tables, in the forms the views look them up in.
const std::vector<std::string> SelectionController::timing_keys = [] {
  std::vector<std::string> keys;
  for (const auto& c : ingest::TIMING_CATEGORIES) keys.emplace_back(c.key);
  return keys;
}();

const std::map<std::string, SelectionController::Info> SelectionController::timing_info = [] {
  std::map<std::string, Info> info;
  for (const auto& c : ingest::TIMING_CATEGORIES) info[std::string(c.key)] = {std::string(c.name), c.color, ""};
  return info;
}();

const std::vector<std::string> SelectionController::mem_keys(ingest::MEM_KEYS.begin(), ingest::MEM_KEYS.end());

const std::map<std::string, SelectionController::Info> SelectionController::mem_info = [] {
  std::map<std::string, Info> info;
  for (const auto& c : ingest::MEM_CATEGORIES)
    info[std::string(c.key)] = {std::string(c.name), c.color, std::string(c.redirect)};
  return info;
}();

namespace {

const char* const BOLD = "DroidSans-Bold.ttf";
constexpr std::uint32_t CAPTION = 0x777777, VALUE = 0xEEEEEE;

// Floor division for a positive divisor: figures from a peer may be negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

// floor(1000 * cpu) / 10 in its shortest form: 12.5, or 12 for a whole number.
std::string cpu_text(double cpu) {
  double t = std::floor(1000 * cpu);
  if (!std::isfinite(t) || std::abs(t) > 1e15) return "--";
  long long n = static_cast<long long>(t);
  std::string sign = n < 0 ? "-" : "";
  long long a = n < 0 ? -n : n;
  if (a % 10 == 0) return sign + std::to_string(a / 10);
  return sign + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

int clamp_to_int(double v) {
  if (!(v == v)) return 0;
  return static_cast<int>(std::clamp(v, double(INT_MIN), double(INT_MAX)));
}

}  // namespace

std::string SelectionController::mem_row(const std::string& key) {
  auto it = mem_info.find(key);
  if (it == mem_info.end()) return "";
  if (!it->second.redirect.empty()) return mem_row(it->second.redirect);
  return key;
}

std::int64_t SelectionController::timing_value(const ingest::Duration& d, const std::string& key) {
  if (key == "total") return d.total;
  if (key == "as") return d.as;
  if (key == "rend") return d.rend;
  if (key == "net") return d.net;
  if (key == "gc") return d.gc;
  if (key == "other") return d.other;
  if (key == "swf") return d.swf;
  if (key == "unknown") return d.unknown;
  return 0;
}

std::string SelectionController::frame_rate_text(std::int64_t count, std::int64_t total_us) {
  if (total_us <= 0 || count < 0) return "--";
  // count * 10^7 stays far inside 64 bits for any number of frames a session can hold.
  std::int64_t a = count * 1000000 / total_us;
  std::int64_t b = count * 10000000 / total_us - 10 * a;
  return std::to_string(a) + "." + std::to_string(b) + " fps";
}

std::string SelectionController::target_text(std::int64_t frame_us) {
  if (frame_us <= 0) return "--";
  // Whole frames per second from 10 fps up (29.97 reads 30), one decimal below.
  if (frame_us <= 100000) return std::to_string((1000000 + frame_us / 2) / frame_us) + " fps";
  const std::int64_t tenths = (10000000 + frame_us / 2) / frame_us;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " fps";
}

std::string SelectionController::over_budget_text(std::size_t over, std::size_t count, bool has_target) {
  if (!has_target || count == 0) return "--";
  const std::uint64_t permille = std::uint64_t(over) * 1000 / count;
  return std::to_string(over) + " (" + std::to_string(permille / 10) + "." + std::to_string(permille % 10) + " %)";
}

std::string SelectionController::ms_text(std::int64_t us) {
  const std::int64_t tenths = floor_div(us + 50, 100);
  const std::string sign = tenths < 0 ? "-" : "";
  const std::int64_t a = tenths < 0 ? -tenths : tenths;
  return sign + std::to_string(a / 10) + "." + std::to_string(a % 10);
}

SelectionController::SelectionController(std::shared_ptr<Pane> nav_pane_, std::shared_ptr<Pane> timing_pane_,
                                         std::shared_ptr<Pane> memory_pane_, std::shared_ptr<Pane> sample_pane_,
                                         std::shared_ptr<Pane> alloc_pane_, std::shared_ptr<Pane> summary_pane_,
                                         std::shared_ptr<ViewLayout> layout_,
                                         std::function<store::FLMSession*()> get_active_session_)
    : nav_pane(std::move(nav_pane_)), timing_pane(std::move(timing_pane_)), memory_pane(std::move(memory_pane_)),
      sample_pane(std::move(sample_pane_)), alloc_pane(std::move(alloc_pane_)),
      summary_pane(std::move(summary_pane_)), layout(std::move(layout_)),
      get_active_session(std::move(get_active_session_)) {
  invalid = false;
  std::weak_ptr<bool> alive = _alive;
  auto press = display::Listener([this, alive](display::Event& e) {
    if (alive.lock()) handle_select_start(e.as<display::MouseEvent>());
  });
  display::AEL::add(timing_pane, display::MouseEvent::MOUSE_DOWN, press);
  display::AEL::add(memory_pane, display::MouseEvent::MOUSE_DOWN, press);
  if (Util::stage)
    display::AEL::add(Util::stage, display::KeyboardEvent::KEY_DOWN, display::Listener([this, alive](display::Event& e) {
               if (alive.lock()) handle_key(e.as<display::KeyboardEvent>());
             }));
  selection = display::Sprite::create();
  selection->mouseEnabled(false);
  selection->mouseChildren(false);
  memory_pane->addChild(selection);
  if (Util::stage)
    Util::stage->addEventListener(display::Event::ENTER_FRAME, display::Listener([this, alive](display::Event& e) {
                                    if (alive.lock()) handle_enter_frame(e);
                                  }));
  _move_listener = display::Listener([this, alive](display::Event& e) {
    if (alive.lock()) handle_select_move(e.as<display::MouseEvent>());
  });
  _up_listener = display::Listener([this, alive](display::Event& e) {
    if (alive.lock()) handle_select_stop(e.as<display::MouseEvent>());
  });
}

SelectionController::~SelectionController() {
  if (auto st = _drag_stage.lock()) {
    st->removeEventListener(display::MouseEvent::MOUSE_MOVE, _move_listener);
    st->removeEventListener(display::MouseEvent::MOUSE_UP, _up_listener);
  }
}

void SelectionController::handle_key(display::KeyboardEvent& e) {
  bool ctrl = e.ctrlKey, shift = e.shiftKey;
  if (ctrl && !shift) return;  // Ctrl alone belongs to the navigation keys
  store::FLMSession* s = get_active_session();
  if (!s) return;
  int len = static_cast<int>(std::min<std::size_t>(s->frame_count(), INT_MAX));
  bool changed = false;
  switch (e.keyCode) {
    case 39:  // Right
    case 35:  // End
      if (end_sel >= len) break;
      if (!shift) {
        if (start_sel >= len) break;
        start_sel += 1;
      }
      end_sel += 1;
      if (shift && (ctrl || e.keyCode == 35)) end_sel = len;
      changed = true;
      break;
    case 37:  // Left
    case 36:  // Home
      if (start_sel < 2 && !shift) break;
      if (end_sel < 2) break;
      if (!shift) start_sel -= 1;
      end_sel -= 1;
      if (shift && (ctrl || e.keyCode == 36)) start_sel = 1;
      changed = true;
      break;
    case 80:  // P: pin the selection as the baseline, or unpin it (B goes to frames over budget)
      if (ctrl || shift) break;
      // A key typed into a field (a prompt's path) is the field's.
      if (Util::stage && dynamic_cast<display::TextField*>(Util::stage->focus())) break;
      toggle_baseline();
      break;
    case 65:  // A, with Ctrl and Shift
      if (!ctrl) break;
      start_sel = 1;
      end_sel = len;
      changed = true;
      break;
    default:
      break;
  }
  if (changed) redraw();
}

void SelectionController::handle_select_start(display::MouseEvent& e) {
  if (display::Stage* st = selection->stage()) {
    st->addEventListener(display::MouseEvent::MOUSE_MOVE, _move_listener);
    st->addEventListener(display::MouseEvent::MOUSE_UP, _up_listener);
    _drag_stage = st->weak_from_this();
  }
  // Pressed on either graph, the frame is found in the timing graph's coordinates: the two
  // graphs scroll together.
  double x = std::max(layout->frame_width * 0.5, timing_pane->cont->mouseX());
  select_at(x, !e.shiftKey);
}

void SelectionController::handle_select_move(display::MouseEvent&) {
  select_at(std::max(layout->frame_width * 0.5, timing_pane->cont->mouseX()), false);
}

void SelectionController::handle_select_stop(display::MouseEvent&) {
  if (auto st = _drag_stage.lock()) {
    st->removeEventListener(display::MouseEvent::MOUSE_MOVE, _move_listener);
    st->removeEventListener(display::MouseEvent::MOUSE_UP, _up_listener);
  }
  _drag_stage.reset();
}

void SelectionController::select_at(double x, bool set_start) {
  int n = clamp_to_int(layout->frame_at(x));
  if (set_start) start_sel = n;
  end_sel = n;
  for (auto* p : {sample_pane.get(), alloc_pane.get()}) {
    Rectangle r = p->scroll_rect();
    if (r.y != 0) {
      r.y = 0;
      p->cont->scrollRect(r);
    }
  }
  redraw();
}

void SelectionController::redraw() { invalid = true; }

SelectionController::Shown SelectionController::current() const {
  Shown now;
  const store::FLMSession* s = get_active_session ? get_active_session() : nullptr;
  now.session = s;
  now.start_sel = start_sel;
  now.end_sel = end_sel;
  if (s) now.range = store::FrameRange::from_selection(start_sel, end_sel, s->frame_count());
  now.tab = detail_mode ? detail_mode() : sample_pane->visible() ? 0 : alloc_pane->visible() ? 1 : -1;
  now.summary_width = summary_pane->innerWidth();
  now.baseline_serial = _baseline_serial;
  return now;
}

void SelectionController::handle_enter_frame(display::Event&) {
  // The one place that decides what to rebuild. A scroll (or a resize) only asks for the
  // rectangle; the summary and the tree follow the selection, the tab, and new frames that land
  // inside a selection running past the newest frame.
  Shown now = current();
  if (!invalid && now.same_frames(_shown)) return;
  invalid = false;
  draw_selection(now.range);
  if (now == _shown) return;

  bool selection_changed = now.session != _shown.session || now.start_sel != _shown.start_sel ||
                           now.end_sel != _shown.end_sel;
  bool tree_changed = selection_changed || now.range != _shown.range || now.tab != _shown.tab ||
                      now.baseline_serial != _shown.baseline_serial;
  auto cont = summary_pane->get_cont();
  Util::remove_children(*cont);
  cont->graphics().clear();
  if (now.session && now.range) {
    if (_baseline) build_comparison(*now.session, *now.range);
    else build_summary(*now.session, *now.range);
    add_pin_control(_baseline.has_value());
  }
  if (tree_changed && fill_detail) fill_detail(now.session, now.range, selection_changed);
  _shown = now;
}

void SelectionController::draw_selection(const std::optional<store::FrameRange>& range) {
  auto& g = selection->graphics();
  g.clear();
  if (!range) return;
  double h = layout->timing.height, fw = layout->frame_width;
  // Over the bars of the range: frame k's bar starts at k * fw in the graphs' content, which
  // stands PAD into the pane that holds the rectangle.
  double lo = double(range->first), count = double(range->count());
  selection->y(2 - h);
  // The rectangle is drawn in graph coordinates and the scroll rectangle follows the graphs, so
  // a scroll moves it without drawing it again.
  selection->scrollRect(Rectangle(timing_pane->scroll_rect().x, 2 - h, timing_pane->width(), 2 * h - 3));
  g.lineStyle(1, 0xFFFFFF, 0.5);
  g.beginFill(0xFFFFFF, 0.15);
  g.drawRect(memory_pane->cont->x() + fw * lo - 0.5, 2 - h, fw * count, 2 * h - 5);
  g.endFill();
}

void SelectionController::place_selection() {
  if (selection->graphics().empty()) return;
  auto r = selection->scrollRect();
  double sx = timing_pane->scroll_rect().x;
  if (r && r->x != sx) {
    r->x = sx;
    selection->scrollRect(r);
  }
}

void SelectionController::build_summary(const store::FLMSession& session, store::FrameRange range) {
  ++_summary_builds;
  const store::RangeSums sums = session.sums(range);
  const store::FrameFigures first = session.frame(range.first), last = session.frame(range.last);
  const std::int64_t count = static_cast<std::int64_t>(range.count());
  const std::int64_t total = sums.time.total;

  std::int64_t active = 0;
  std::map<std::string, std::int64_t> time;
  for (const auto& k : timing_keys) {
    std::int64_t v = timing_value(sums.time, k);
    time[k] = v;
    active += v;
  }
  // Memory sums per row: a redirected key adds into the row it names; used_sum is every figure
  // that has a row (redirected ones included).
  std::map<std::string, std::int64_t> mem;
  std::int64_t used_sum = 0;
  for (std::size_t m = 0; m < mem_keys.size(); ++m) {
    const std::string& k = mem_keys[m];
    std::int64_t v = sums.mem[m];
    std::string target = k;
    if (auto it = mem_info.find(k); it != mem_info.end()) {
      if (!it->second.redirect.empty()) target = it->second.redirect;
      used_sum += v;
    }
    mem[target] += v;
  }

  auto cont = summary_pane->get_cont();
  auto& g = cont->graphics();
  auto label = [&](const std::string& text, int size, std::uint32_t color, bool bold, double x, double y) {
    auto l = Util::make_label(text, size, color, std::nullopt,
                              bold ? std::optional<std::string>(BOLD) : std::nullopt);
    l->x(x);
    l->y(y);
    cont->addChild(l);
    return l;
  };

  auto l1 = label("Framerate", 12, CAPTION, true, 10, 5);
  double y1 = l1->y(), x1 = l1->x(), w1 = l1->width();
  label(frame_rate_text(count, total), 18, VALUE, false, 10, y1 + 18 - 4);
  auto l3 = label("Target", 12, CAPTION, true, 10, y1 + 36);
  auto l4 = label(target_text(session.target_frame_us(range.last)), 12, VALUE, true, l3->x() + 55, l3->y());
  double col = x1 + w1 * 1.3;
  // A target wider than "--" moves left to stay clear of the column beside it; where room is
  // short it keeps the same gap to either side.
  const double room_left = l3->x() + l3->width(), room_right = col;
  if (l4->x() + l4->width() > room_right - 6)
    l4->x(std::max((room_left + room_right - l4->width()) / 2, room_right - 6 - l4->width()));
  bool many = range.first != range.last;
  auto l5 = label(many ? "Frames" : "Frame", 12, CAPTION, true, col, 5);
  std::string lo = std::to_string(range.first + 1), hi = std::to_string(range.last + 1);
  auto l6 = label(many ? lo + " - " + hi : lo, 12, VALUE, true, l5->x() + 55, 5);
  double x6 = l6->x();
  auto l7 = label("Time", 12, CAPTION, true, col, y1 + 18);
  label(Util::time_format(first.offset) + " - " + Util::time_format(last.offset + last.duration.total), 12, VALUE,
        true, x6, l7->y());
  auto l9 = label("CPU", 12, CAPTION, true, col, y1 + 36);
  label(cpu_text(first.cpu) + " %", 12, VALUE, true, x6, l9->y());

  // Values stand right-aligned on x6 + 30; a unit hangs to the right of that edge.
  double edge = x6 + 30;
  auto value = [&](const std::string& text, double y, double unit_width) {
    auto l = label(text, 12, VALUE, true, 0, y);
    l->x(edge - l->width() + unit_width);
    return l;
  };
  double iw = summary_pane->innerWidth();
  double bar_x = x6 + 35, bar_room = iw - 20 - bar_x;
  // One category row: name, value, a faint band, the colour swatch and a bar for its share.
  auto row = [&](const Info& info, const std::string& text, std::int64_t amount, std::int64_t whole, double y) {
    auto name = label(info.name, 12, info.color, false, 20, y);
    double hn = name->height();
    value(text, y, 0);
    g.beginFill(0xFFFFFF, 0.07);
    g.drawRect(10, y, iw - 20, hn - 1);
    g.beginFill(info.color);
    g.drawRect(10, y, 5, hn - 1);
    if (whole > 0 && amount > 0 && bar_room > 0)
      g.drawRect(bar_x, y, std::min(bar_room, double(amount) * bar_room / double(whole)), hn - 1);
    g.endFill();
    return hn;
  };

  auto l11 = label("Total Frame Time", 12, CAPTION, false, 10, y1 + 72);
  value(Util::add_commas(floor_div(total, 1000)) + " ms", l11->y(), 21);
  auto l13 = label("Active Time", 12, CAPTION, false, 10, l11->y() + l11->height());
  value(Util::add_commas(floor_div(active, 1000)), l13->y(), 0);
  double y = l13->y() + l13->height();
  for (const auto& k : timing_keys)
    y += row(timing_info.at(k), Util::add_commas(floor_div(time[k], 1000)), time[k], active, y);

  auto l15 = label("Average Total Mem", 12, CAPTION, false, 10, y + l13->height());
  value(Util::add_commas(floor_div(mem["total"], count)) + " KB", l15->y(), 19);
  auto l17 = label("Used Memory", 12, CAPTION, false, 10, l15->y() + l15->height());
  value(Util::add_commas(floor_div(used_sum, count)), l17->y(), 0);
  y = l17->y() + l17->height();
  for (const auto& k : mem_keys) {
    auto it = mem_info.find(k);
    if (it == mem_info.end() || !it->second.redirect.empty()) continue;
    y += row(it->second, Util::add_commas(floor_div(mem[k], count)), mem[k], mem["used"], y);
  }

  // The frame budget, after the figures above (whose places stay as they were): frames over the
  // target's frame time under the target, and the frame times' spread at the end.
  const std::size_t over = session.over_budget_count(range);
  label("Over Budget", 12, CAPTION, true, 10, y1 + 54);
  label(over_budget_text(over, range.count(), session.has_target()), 12, VALUE, true, x6, y1 + 54);
  const store::FrameTimeStats t = session.frame_time_stats(range);
  auto l19 = label("Frames p50 / p95", 12, CAPTION, false, 10, y + l13->height());
  value(ms_text(t.p50) + " / " + ms_text(t.p95) + " ms", l19->y(), 21);
  auto l21 = label("p99 / Max", 12, CAPTION, false, 10, l19->y() + l19->height());
  value(ms_text(t.p99) + " / " + ms_text(t.max) + " ms", l21->y(), 21);
}

SelectionController::Baseline SelectionController::Baseline::of(const store::FLMSession& session,
                                                                store::FrameRange range) {
  Baseline b;
  b.session = session.name();
  b.range = range;
  b.frames = range.count();
  const store::RangeSums sums = session.sums(range);
  b.total_us = sums.time.total;
  for (const auto& k : timing_keys) b.time_us[k] = timing_value(sums.time, k);
  b.over_budget = session.over_budget_count(range);
  b.has_target = session.has_target();
  const store::FrameTimeStats t = session.frame_time_stats(range);
  b.p50 = t.p50;
  b.p95 = t.p95;
  b.p99 = t.p99;
  b.max = t.max;
  for (std::size_t m = 0; m < mem_keys.size(); ++m)
    if (mem_keys[m] == "total") b.avg_total_kb = floor_div(sums.mem[m], std::int64_t(b.frames));
  b.alloc_bytes = sums.alloc_bytes;
  b.alloc_count = sums.alloc_count;
  return b;
}

void SelectionController::toggle_baseline() {
  if (_baseline) {
    _baseline.reset();
  } else {
    const store::FLMSession* s = get_active_session ? get_active_session() : nullptr;
    if (!s) return;
    auto range = store::FrameRange::from_selection(start_sel, end_sel, s->frame_count());
    if (!range) return;
    _baseline = Baseline::of(*s, *range);
    if (share_session) _baseline->source = share_session(s);
    // Borrowed (no owner) when the window does not say who owns it.
    if (!_baseline->source) _baseline->source = std::shared_ptr<const store::FLMSession>(std::shared_ptr<void>(), s);
  }
  ++_baseline_serial;
  redraw();
}

void SelectionController::add_pin_control(bool pinned) {
  auto cont = summary_pane->get_cont();
  auto button = display::Sprite::create();
  button->buttonMode(true);
  button->mouseChildren(false);
  auto l = Util::make_label(pinned ? "Unpin baseline (P)" : "Pin as baseline (P)", 11, 0x6FA8DC);
  button->addChild(l);
  button->x(10);
  // Under the figures, where it covers none of them (the content's own height is its scrolled
  // view's once it is taller than the pane).
  double bottom = 0;
  for (int k = 0; k < cont->numChildren(); ++k) {
    auto c = cont->getChildAt(k);
    bottom = std::max(bottom, c->y() + c->height());
  }
  button->y(bottom + 8);
  // The whole label takes the click, not only its glyphs.
  button->graphics().beginFill(0x000000, 0.01);
  button->graphics().drawRect(0, 0, l->width(), l->height());
  button->graphics().endFill();
  std::weak_ptr<bool> alive = _alive;
  display::AEL::add(button, display::MouseEvent::CLICK, display::Listener([this, alive](display::Event&) {
                      if (alive.lock()) toggle_baseline();
                    }));
  cont->addChild(button);
  if (pinned) {
    // What the trees' marks mean, where the comparison is read.
    double y = button->y() + l->height() + 2;
    for (const char* text : {"Trees: [new] only the selection has the row,", "[gone] only the baseline; hover for totals."}) {
      auto legend = Util::make_label(text, 11, 0x999999);
      legend->x(10);
      legend->y(y);
      y += legend->height();
      cont->addChild(legend);
    }
  }
}

void SelectionController::build_comparison(const store::FLMSession& session, store::FrameRange range) {
  ++_summary_builds;
  const Baseline& b = *_baseline;
  const Baseline n = Baseline::of(session, range);
  auto cont = summary_pane->get_cont();
  auto& g = cont->graphics();
  auto label = [&](const std::string& text, std::uint32_t color, bool bold, double x, double y) {
    auto l = Util::make_label(text, 12, color, std::nullopt, bold ? std::optional<std::string>(BOLD) : std::nullopt);
    l->x(x);
    l->y(y);
    cont->addChild(l);
    return l;
  };
  const double iw = summary_pane->innerWidth();
  // Three columns of right-aligned figures: the baseline, the selection and the change.
  const double c_base = iw * 0.55, c_now = iw * 0.75, c_diff = iw - 10;
  auto right = [&](const std::string& text, std::uint32_t color, double edge, double y) {
    auto l = label(text, color, true, 0, y);
    l->x(edge - l->width());
  };
  auto range_text = [](const std::string& name, store::FrameRange r) {
    return name + "  " + std::to_string(r.first + 1) + " - " + std::to_string(r.last + 1);
  };
  auto title = label("Baseline", CAPTION, true, 10, 5);
  label(range_text(b.session, b.range), VALUE, false, 80, 5);
  label("Selection", CAPTION, true, 10, 5 + title->height());
  label(range_text(session.name(), range), VALUE, false, 80, 5 + title->height());
  double y = 5 + 2.5 * title->height();
  right("base", CAPTION, c_base, y);
  right("sel", CAPTION, c_now, y);
  right("change", CAPTION, c_diff, y);
  y += title->height();

  constexpr std::uint32_t WORSE = 0xE06666, BETTER = 0x93C47D;
  // One row: the caption, both figures and their difference, coloured by whether the selection is
  // worse (more time, memory or frames over budget) or better than the baseline.
  auto row = [&](const std::string& caption, double base, double now, int decimals, bool more_is_worse,
                 std::uint32_t color = CAPTION) {
    char a[32], c[32], d[32];
    std::snprintf(a, sizeof a, "%.*f", decimals, base);
    std::snprintf(c, sizeof c, "%.*f", decimals, now);
    // The difference as shown, so that no "-0.00" stands for a change too small to show.
    const double shown = std::round((now - base) * std::pow(10.0, decimals));
    std::snprintf(d, sizeof d, "%+.*f", decimals, shown == 0 ? 0.0 : shown / std::pow(10.0, decimals));
    const std::uint32_t tint = shown == 0 ? VALUE : (shown > 0) == more_is_worse ? WORSE : BETTER;
    auto name = label(caption, color, false, 10, y);
    g.beginFill(0xFFFFFF, 0.05);
    g.drawRect(6, y, iw - 12, name->height() - 1);
    g.endFill();
    right(a, VALUE, c_base, y);
    right(c, VALUE, c_now, y);
    right(d, tint, c_diff, y);
    y += name->height();
  };
  auto per_frame = [](std::int64_t us, std::size_t frames) {
    return double(us) / 1000.0 / double(std::max<std::size_t>(1, frames));
  };
  auto fps = [](std::size_t frames, std::int64_t us) { return us > 0 ? double(frames) * 1e6 / double(us) : 0.0; };
  row("Frames", double(b.frames), double(n.frames), 0, false);
  row("Framerate", fps(b.frames, b.total_us), fps(n.frames, n.total_us), 1, false);
  row("ms / frame", per_frame(b.total_us, b.frames), per_frame(n.total_us, n.frames), 2, true);
  for (const auto& k : timing_keys)
    row("  " + timing_info.at(k).name, per_frame(b.time_us.at(k), b.frames), per_frame(n.time_us.at(k), n.frames), 2,
        true, timing_info.at(k).color);
  auto share = [](std::size_t over, std::size_t frames) { return 100.0 * double(over) / double(std::max<std::size_t>(1, frames)); };
  if (b.has_target || n.has_target)
    row("Over budget %", share(b.over_budget, b.frames), share(n.over_budget, n.frames), 1, true);
  row("Frame p50 ms", double(b.p50) / 1000, double(n.p50) / 1000, 1, true);
  row("Frame p95 ms", double(b.p95) / 1000, double(n.p95) / 1000, 1, true);
  row("Frame p99 ms", double(b.p99) / 1000, double(n.p99) / 1000, 1, true);
  row("Frame max ms", double(b.max) / 1000, double(n.max) / 1000, 1, true);
  row("Avg total KB", double(b.avg_total_kb), double(n.avg_total_kb), 0, true);
  row("Alloc KB / frame", double(b.alloc_bytes) / 1024 / double(b.frames), double(n.alloc_bytes) / 1024 / double(n.frames),
      1, true);
  row("Objects / frame", double(b.alloc_count) / double(b.frames), double(n.alloc_count) / double(n.frames), 1, true);
  // The raw totals, which differ with the ranges' lengths.
  y += 4;
  row("Total ms", double(b.total_us) / 1000, double(n.total_us) / 1000, 0, true);
  row("Over budget", double(b.over_budget), double(n.over_budget), 0, true);
  row("Alloc KB", double(b.alloc_bytes) / 1024, double(n.alloc_bytes) / 1024, 0, true);
  row("Objects", double(b.alloc_count), double(n.alloc_count), 0, true);
}
