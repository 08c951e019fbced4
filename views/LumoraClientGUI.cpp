#include "views/LumoraClientGUI.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "display/AEL.h"
#include "display/Bitmap.h"
#include "display/BitmapData.h"
#include "display/ColorTransform.h"
#include "display/Matrix.h"
#include "display/MouseEvent.h"
#include "display/Stage.h"
#include "display/Tweener.h"
#include "ingest/Categories.h"
#include "sys/Log.h"
#include "views/UiState.h"
#include "views/Util.h"

using display::Rectangle;

namespace {

// Graph colours of the stacked bars, bottom to top after the grey total behind them.
struct Bar {
  int key;  // index into MEM_KEYS for memory bars
  std::uint32_t color;
};
constexpr std::uint32_t TOTAL_COLOR = 0x444444;
// A tile's second line: where its session comes from, or why its connection ended.
constexpr std::uint32_t ORIGIN_COLOR = 0x7FA7C9;
constexpr std::uint32_t NOTE_COLOR = 0xE08866;
// Tiles are this high, one every TILE_PITCH pixels down the list.
constexpr double TILE_PITCH = 46;
// The keep toggle's room on a tile's second line ("keep" or "kept" beside its box).
constexpr double KEEP_WIDTH = 36;
const std::vector<Bar> MEMORY_BARS = [] {
  std::vector<Bar> bars;
  for (std::string_view key : ingest::MEM_STACK) bars.push_back({ingest::mem_key_index(key), ingest::mem_category(key)->graph_color});
  return bars;
}();
constexpr int MEM_TOTAL = ingest::mem_key_index("total");

// The timing categories stacked on the grey total, bottom to top.
struct TimingBar {
  std::int64_t ingest::Duration::*value;
  std::uint32_t color;
};
const std::vector<TimingBar> TIMING_BARS = [] {
  std::vector<TimingBar> bars;
  for (std::size_t k : ingest::TIMING_STACK) bars.push_back({ingest::TIMING_CATEGORIES[k].field, ingest::TIMING_CATEGORIES[k].color});
  return bars;
}();

void set_scroll_x(Pane& pane, double x) {
  Rectangle r = pane.scroll_rect();
  r.x = x;
  pane.cont->scrollRect(r);
}

std::string ms_text(std::int64_t us) {
  char b[48];
  std::snprintf(b, sizeof b, "%.1f ms", double(us) / 1000.0);
  return b;
}

}  // namespace

std::shared_ptr<LumoraClientGUI> LumoraClientGUI::create() {
  auto g = std::shared_ptr<LumoraClientGUI>(new LumoraClientGUI());
  g->init();
  return g;
}

void LumoraClientGUI::init() {
  layout = std::make_shared<ViewLayout>();
  nav_pane = Pane::create();
  summary_pane = Pane::create(false, false, true);
  timing_pane = Pane::create(true);
  memory_pane = Pane::create(true);
  session_pane = Pane::create(false, false, true);
  detail_pane = Pane::create();
  sample_pane = Pane::create(false, false, true);
  sample_pane->outline = 2.0;
  sample_pane->outline_alpha = 0.75;
  alloc_pane = Pane::create(false, false, true);
  alloc_pane->outline = 2.0;
  alloc_pane->outline_alpha = 0.75;

  addChild(session_pane);
  addChild(nav_pane);
  addChild(summary_pane);
  addChild(timing_pane);
  addChild(memory_pane);
  addChild(detail_pane);
  detail_pane->get_cont()->addChild(alloc_pane);
  detail_pane->get_cont()->addChild(sample_pane);

  // The controllers live exactly as long as the window, so they may call back into it directly.
  auto active = [this]() { return get_active_session(); };
  sel_ctrl = std::make_shared<SelectionController>(nav_pane, timing_pane, memory_pane, sample_pane, alloc_pane,
                                                   summary_pane, layout, active);
  // A pinned baseline holds its session, which may be closed while pinned.
  sel_ctrl->share_session = [this](const store::FLMSession* s) -> std::shared_ptr<const store::FLMSession> {
    for (const auto& p : sessions)
      if (p.get() == s) return p;
    return nullptr;
  };
  nav_ctrl = std::make_shared<NavController>(
      nav_pane, timing_pane, memory_pane, sel_ctrl, layout, active,
      [this]() { return layout->frame_width / nav_scalex; },
      [this]() {
        int a = active_session;
        set_active_session(-1);
        set_active_session(a);
      });
  detail_ui = std::make_shared<DetailUI>(detail_pane, sample_pane, alloc_pane, sel_ctrl);
  // A click on a log line selects its frame and brings it into view.
  detail_ui->on_select_frame = [this](std::size_t frame) { nav_ctrl->select_frame(frame); };
  // Find: F3 scrolls the graphs to the frame it selects, and the overview marks every such frame.
  detail_ui->show_frame = [this](std::size_t frame) { nav_ctrl->show_frame(frame); };
  nav_ctrl->marked_frames = [this]() -> const std::vector<std::uint32_t>* {
    store::FLMSession* s = get_active_session();
    return s ? &detail_ui->found_frames(*s) : nullptr;
  };
  nav_ctrl->marks_version = [this]() { return detail_ui->found_version(); };
  _live_mark = display::Sprite::create();
  _live_mark->visible(false);
  _live_mark->buttonMode(true);
  _live_mark->mouseChildren(false);
  _live_label = Util::make_label("LIVE", 9, 0xEEEEEE, -1, std::optional<std::string>("DroidSans-Bold.ttf"));
  _live_label->x(13);
  _live_label->y(1);
  _live_mark->addChild(_live_label);
  addChild(_live_mark);
  display::AEL::add(_live_mark, display::MouseEvent::CLICK, display::Listener([this](display::Event&) {
             nav_ctrl->following = true;
             update_live_mark();
           }));
  tooltip = Tooltip::create();
  addChild(tooltip);
  detail_ui->tooltip = tooltip;
  _nav_columns = display::Shape::create();
  budget_marks = display::Shape::create();

  display::AEL::add(shared_from_this(), display::Event::ENTER_FRAME,
           display::Listener([this](display::Event& e) { on_enter_frame(e); }));
  for (Pane* p : {timing_pane.get(), memory_pane.get()}) {
    auto pane = std::static_pointer_cast<Pane>(p->shared_from_this());
    std::weak_ptr<Pane> weak = pane;
    display::AEL::add(pane, display::MouseEvent::MOUSE_MOVE, display::Listener([this, weak](display::Event& e) {
               if (auto q = weak.lock()) hover(*q, e.as<display::MouseEvent>());
             }));
    // Moving between the pane and its content also counts as leaving; the move that follows shows
    // the tip again.
    display::AEL::add(pane, display::MouseEvent::MOUSE_OUT, display::Listener([this](display::Event&) { tooltip->hide(); }));
  }
}

LumoraClientGUI::SessionView* LumoraClientGUI::view_of(const store::FLMSession* s) {
  auto it = _views.find(s);
  return it == _views.end() ? nullptr : &it->second;
}

std::shared_ptr<display::Sprite> LumoraClientGUI::tile_of(const store::FLMSession* s) {
  SessionView* v = view_of(s);
  return v ? v->tile : nullptr;
}

store::FLMSession* LumoraClientGUI::get_active_session() const {
  if (active_session < 0 || active_session >= static_cast<int>(sessions.size())) return nullptr;
  return sessions[static_cast<std::size_t>(active_session)].get();
}

void LumoraClientGUI::resize_pane(double w, double h, Pane& pane, double x, double y, double pw, double ph) {
  pane.width(pw);
  pane.height(ph);
  pane.x(x - w / 2);
  pane.y(y - h / 2);
}

void LumoraClientGUI::resize(double w, double h) {
  double S = layout->session.width, M = layout->summary.width;
  double N = layout->nav.height, T = layout->timing.height;
  // The rows stack on whole pixels.
  int row = static_cast<int>(N);
  resize_pane(w, h, *session_pane, 0, COUNTER_STRIP, S, h - COUNTER_STRIP);
  resize_pane(w, h, *nav_pane, S, 0, w - S, N);
  resize_pane(w, h, *timing_pane, S, row, w - (S + M), T);
  resize_pane(w, h, *summary_pane, w - M, row, M, T * 2);
  row = static_cast<int>(row + T);
  resize_pane(w, h, *memory_pane, S, row, w - (S + M), T);
  row = static_cast<int>(row + T);
  resize_pane(w, h, *detail_pane, S, row, w - S, h - (N + 2 * T));
  for (auto* p : {sample_pane.get(), alloc_pane.get()}) {
    p->width(detail_pane->innerWidth());
    p->height(detail_pane->innerHeight() - 20);
    p->x(0);
    p->y(20);
  }
  if (stage()) sel_ctrl->redraw();
  detail_ui->resize();
  place_hint();
  place_live_mark();
}

void LumoraClientGUI::place_live_mark() {
  double w = _live_label->x() + _live_label->width() + 4;
  _live_mark->x(std::floor(timing_pane->x() + timing_pane->width() - w - 8));
  _live_mark->y(std::floor(timing_pane->y() + 8));
}

void LumoraClientGUI::update_live_mark() {
  const store::FLMSession* s = get_active_session();
  const SessionView* v = s ? view_of(s) : nullptr;
  // A file is never live, not even while it loads.
  bool live = s && s->connected() && !(v && !v->file_path.empty());
  LiveShown now = !live                  ? LiveShown::HIDDEN
                  : nav_ctrl->following  ? LiveShown::FOLLOWING
                                         : LiveShown::LEFT;
  if (now == _live_shown) return;
  _live_shown = now;
  _live_mark->visible(now != LiveShown::HIDDEN);
  if (now == LiveShown::HIDDEN) return;
  bool on = now == LiveShown::FOLLOWING;
  _live_label->textColor(on ? 0xEEEEEE : 0x8A8A8A);
  double w = _live_label->x() + _live_label->width() + 4, h = _live_label->y() * 2 + _live_label->height();
  auto& g = _live_mark->graphics();
  g.clear();
  g.lineStyle(1, on ? 0x66CC66 : 0x666666, on ? 0.9 : 0.7);
  g.beginFill(0x222222, 0.7);
  g.drawRoundRect(0, 0, w, h, 6);
  g.endFill();
  // A filled green dot while following, an empty grey ring once left.
  g.lineStyle(1.5, on ? 0x224422 : 0x888888, 0.9);
  if (on) g.beginFill(0x66CC66);
  g.drawCircle(7, h * 0.5, 3);
  if (on) g.endFill();
}

void LumoraClientGUI::add_session(const std::shared_ptr<store::FLMSession>& session) { insert_session(session, false); }

void LumoraClientGUI::add_offer(const std::shared_ptr<store::FLMSession>& session) { insert_session(session, true); }

void LumoraClientGUI::insert_session(const std::shared_ptr<store::FLMSession>& session, bool offer) {
  sys::log("GUI got new session: " + session->inst_id);
  auto tile = display::Sprite::create();
  SessionView& view = _views[session.get()];
  view.tile = tile;
  // Offers stay below the sessions that came for real; a new one goes above the first offer.
  std::size_t at = sessions.size();
  if (!offer)
    for (std::size_t i = 0; i < sessions.size(); ++i)
      if (_offers.count(sessions[i].get())) {
        at = i;
        break;
      }
  if (offer) _offers[session.get()] = true;
  sessions.insert(sessions.begin() + static_cast<std::ptrdiff_t>(at), session);
  if (active_session >= static_cast<int>(at)) ++active_session;
  for (std::size_t i = at + 1; i < sessions.size(); ++i)
    if (auto t = tile_of(sessions[i].get())) t->y(TILE_PITCH * static_cast<double>(i));
  if (active_session < 0 && !offer) set_active_session(static_cast<int>(at));

  auto& g = tile->graphics();
  double tw = session_pane->innerWidth();
  Util::gray_gradient(g, tw, 42);
  g.lineStyle(2, 0x555555);
  g.drawRect(0, 0, tw, 42);
  tile->buttonMode(true);
  std::weak_ptr<display::Sprite> weak = tile;
  // The tile's session by its place in the list (the attach control shares the container).
  display::AEL::add(tile, display::MouseEvent::CLICK, display::Listener([this, weak](display::Event&) {
             auto t = weak.lock();
             for (std::size_t i = 0; t && i < sessions.size(); ++i)
               if (tile_of(sessions[i].get()) == t) set_active_session(static_cast<int>(i));
           }));
  tile->y(TILE_PITCH * static_cast<double>(at));
  // Tiles come first in the list's container, in list order; the attach control stays below them.
  session_pane->get_cont()->addChildAt(tile, static_cast<int>(at));
  place_attach_control();
  if (!session->origin().empty()) {
    display::AEL::add(tile, display::MouseEvent::MOUSE_MOVE, display::Listener([this, weak](display::Event& e) {
               if (auto t = weak.lock()) show_tile_tip(t, e.as<display::MouseEvent>());
             }));
    display::AEL::add(tile, display::MouseEvent::MOUSE_OUT, display::Listener([this](display::Event&) { tooltip->hide(); }));
  }

  // The status stays out of the mouse's way: a click anywhere on the tile is the tile's.
  view.status = display::Sprite::create();
  view.status->mouseEnabled(false);
  view.status->mouseChildren(false);
  view.connection = Util::make_label("#" + session->inst_id, 11, 0x9A9A9A);
  view.frames = Util::make_label("0 frames", 10, 0x8A8A8A);
  view.connection->y(3);
  view.frames->y(21);
  view.status->addChild(view.connection);
  view.status->addChild(view.frames);
  if (!session->origin().empty()) {
    view.origin = Util::make_label("", 9, ORIGIN_COLOR);
    view.origin->x(4);
    view.origin->y(25);
    view.status->addChild(view.origin);
  }
  tile->addChild(view.status);
  make_close_control(*session, view);
  update_tile(*session, view);
}

void LumoraClientGUI::make_close_control(const store::FLMSession& s, SessionView& v) {
  auto close = display::Sprite::create();
  close->name("close_btn");
  close->buttonMode(true);
  auto& g = close->graphics();
  // A square that takes the click, with a small cross in it.
  g.beginFill(0x000000, 0.01);
  g.drawRect(0, 0, CLOSE_ROOM, CLOSE_ROOM);
  g.endFill();
  g.lineStyle(1.5, 0x9A9A9A);
  g.moveTo(4, 4);
  g.lineTo(CLOSE_ROOM - 4, CLOSE_ROOM - 4);
  g.moveTo(CLOSE_ROOM - 4, 4);
  g.lineTo(4, CLOSE_ROOM - 4);
  close->x(session_pane->innerWidth() - 2 - CLOSE_ROOM);
  close->y(2);
  const store::FLMSession* key = &s;
  // The click is the control's, not the tile's: closing a tile does not show its session first.
  display::AEL::add(close, display::MouseEvent::CLICK, display::Listener([this, key](display::Event& e) {
             e.stopPropagation();
             tooltip->hide();
             if (on_close)
               on_close(key);
             else
               remove_session(key);
           }));
  display::AEL::add(close, display::MouseEvent::MOUSE_MOVE, display::Listener([this, key](display::Event& e) {
             e.stopPropagation();
             auto& m = e.as<display::MouseEvent>();
             const SessionView* view = view_of(key);
             bool on_disk = view && (!view->capture_path.empty() || !view->file_path.empty());
             tooltip->show(on_disk ? std::vector<std::string>{"Close", "its capture stays on disk"}
                                   : std::vector<std::string>{"Close"},
                           m.stageX, m.stageY);
           }));
  display::AEL::add(close, display::MouseEvent::MOUSE_OUT, display::Listener([this](display::Event&) { tooltip->hide(); }));
  v.tile->addChild(close);
  v.close = close;
}

void LumoraClientGUI::remove_session(const store::FLMSession* session) {
  auto found = std::find_if(sessions.begin(), sessions.end(), [&](const auto& p) { return p.get() == session; });
  if (found == sessions.end()) return;
  const int idx = static_cast<int>(found - sessions.begin());
  sys::log("GUI closes session: " + session->inst_id);
  tooltip->hide();
  const bool shown = idx == active_session;
  if (shown) {
    // The trees and the summary read the session: they let go of it before it goes.
    if (sel_ctrl->fill_detail) sel_ctrl->fill_detail(nullptr, std::nullopt, true);
    set_active_session(-1);
  }
  if (auto tile = tile_of(session); tile && tile->parent()) tile->parent()->removeChild(tile.get());
  _views.erase(session);
  std::shared_ptr<store::FLMSession> keep = *found;  // until the list no longer names it
  sessions.erase(found);
  for (std::size_t i = 0; i < sessions.size(); ++i)
    if (auto tile = tile_of(sessions[i].get())) tile->y(TILE_PITCH * static_cast<double>(i));
  place_attach_control();
  if (shown) {
    if (!sessions.empty()) set_active_session(std::min(idx, static_cast<int>(sessions.size()) - 1));
  } else if (idx < active_session) {
    --active_session;
  }
  sel_ctrl->redraw();
}

void LumoraClientGUI::update_tile(const store::FLMSession& s, SessionView& v) {
  std::size_t n = s.frame_count();
  bool connected = s.connected();
  const bool first = v.shown_frames == SIZE_MAX;
  const bool label_changed = v.label_text != v.shown_label, status_changed = v.status_text != v.shown_status;
  const bool note_changed = v.capture_note != v.shown_capture_note || s.note() != v.shown_note;
  if (n == v.shown_frames && connected == v.shown_connected && !label_changed && !status_changed && !note_changed)
    return;
  double right = session_pane->innerWidth() - 6;
  if (connected != v.shown_connected || first || label_changed) {
    const double top_right = right - CLOSE_ROOM;  // the close control's corner
    if (!v.label_text.empty())
      v.connection->text(v.label_text);
    else
      v.connection->text(connected ? "#" + s.inst_id : "#" + s.inst_id + " ended");
    v.connection->width(v.connection->textWidth() + 4);
    v.connection->x(top_right - v.connection->width());
    auto& g = v.status->graphics();
    g.clear();
    if (connected && v.label_text.empty()) {
      // A green dot while the player is still sending.
      g.lineStyle(1, 0x224422, 0.8);
      g.beginFill(0x66CC66);
      g.drawCircle(v.connection->x() - 4, v.connection->y() + v.connection->height() * 0.5, 3.5);
      g.endFill();
    }
  }
  bool moved = false;
  if (n != v.shown_frames || status_changed) {
    double before = v.frames->x();
    if (!v.status_text.empty())
      v.frames->text(v.status_text);
    else
      v.frames->text(Util::add_commas(static_cast<std::int64_t>(n)) + (n == 1 ? " frame" : " frames"));
    v.frames->width(v.frames->textWidth() + 4);
    v.frames->x(right - v.frames->width());
    moved = v.frames->x() != before;
  }
  if (v.origin && (moved || s.note() != v.shown_note || first)) {
    // Where the session comes from, until its connection ends with a reason; the tip has both.
    const std::string& note = s.note();
    v.origin->textColor(note.empty() ? ORIGIN_COLOR : NOTE_COLOR);
    std::string line = note.empty() ? "from " + s.origin() : note;
    v.origin->text(fit_text(*v.origin, line, v.frames->x() - 4 - v.origin->x()));
    v.origin->width(v.origin->textWidth() + 4);
  }
  v.shown_frames = n;
  v.shown_connected = connected;
  v.shown_note = s.note();
  v.shown_label = v.label_text;
  v.shown_status = v.status_text;
  if (moved || note_changed || first) place_capture_line(s, v);
}

const store::FLMSession* LumoraClientGUI::session_of(const display::Sprite* tile) const {
  for (const auto& [session, view] : _views)
    if (view.tile.get() == tile) return session;
  return nullptr;
}

void LumoraClientGUI::set_capture(const store::FLMSession* s, const std::string& path, bool kept,
                                  std::function<void(bool)> on_keep) {
  SessionView* v = view_of(s);
  if (!v) return;
  v->capture_path = path;
  v->kept = kept;
  v->on_keep = std::move(on_keep);
  if (path.empty()) {
    for (auto* c : {&v->keep_toggle, &v->path_control}) {
      if (*c && (*c)->parent()) (*c)->parent()->removeChild(c->get());
      c->reset();
    }
    tooltip->hide();
  } else if (!v->keep_toggle) {
    make_capture_controls(*s, *v);
  } else {
    draw_keep_toggle(*v);
  }
  place_capture_line(*s, *v);
}

void LumoraClientGUI::set_capture_note(const store::FLMSession* s, const std::string& note,
                                       const std::string& detail) {
  if (SessionView* v = view_of(s)) {
    v->capture_note = note;
    v->capture_detail = detail;
    update_tile(*s, *v);
  }
}

void LumoraClientGUI::set_tile_status(const store::FLMSession* s, const std::string& text) {
  if (SessionView* v = view_of(s)) {
    v->status_text = text;
    update_tile(*s, *v);
  }
}

void LumoraClientGUI::set_tile_label(const store::FLMSession* s, const std::string& text) {
  if (SessionView* v = view_of(s)) {
    v->label_text = text;
    update_tile(*s, *v);
  }
}

void LumoraClientGUI::set_file(const store::FLMSession* s, const std::string& path) {
  if (SessionView* v = view_of(s)) {
    v->file_path = path;
    set_tile_label(s, "file");
  }
}

void LumoraClientGUI::make_capture_controls(const store::FLMSession& s, SessionView& v) {
  auto tile = v.tile;
  // Small text controls on the tile's second line. They answer the mouse themselves: a click on
  // one does not also pick the session.
  v.keep_toggle = display::Sprite::create();
  v.keep_toggle->name("keep");
  v.keep_toggle->buttonMode(true);
  v.keep_label = Util::make_label("keep", 9, 0x9A9A9A);
  v.keep_label->x(9);
  v.keep_label->mouseEnabled(false);
  v.keep_toggle->addChild(v.keep_label);
  v.path_control = display::Sprite::create();
  v.path_control->name("path");
  v.path_control->buttonMode(true);
  auto path_label = Util::make_label("path", 9, ORIGIN_COLOR);
  path_label->mouseEnabled(false);
  v.path_control->addChild(path_label);
  // Its hit area: the label's box, so that the gaps between letters count.
  auto& pg = v.path_control->graphics();
  pg.beginFill(0x000000, 0.01);
  pg.drawRect(0, 0, path_label->width(), path_label->height());
  pg.endFill();
  tile->addChild(v.keep_toggle);
  tile->addChild(v.path_control);
  draw_keep_toggle(v);

  const store::FLMSession* key = &s;
  display::AEL::add(v.keep_toggle, display::MouseEvent::CLICK, display::Listener([this, key](display::Event& e) {
             e.stopPropagation();
             SessionView* view = view_of(key);
             if (!view) return;
             view->kept = !view->kept;
             draw_keep_toggle(*view);
             if (view->on_keep) view->on_keep(view->kept);
           }));
  display::AEL::add(v.keep_toggle, display::MouseEvent::MOUSE_MOVE, display::Listener([this, key](display::Event& e) {
             e.stopPropagation();
             SessionView* view = view_of(key);
             if (!view) return;
             auto& m = e.as<display::MouseEvent>();
             tooltip->show({view->kept ? "Kept" : "Keep this capture",
                            view->kept ? "the size limit never removes it; click to let it go"
                                       : "click so that the size limit never removes it"},
                           m.stageX, m.stageY);
           }));
  display::AEL::add(v.path_control, display::MouseEvent::CLICK, display::Listener([this, key](display::Event& e) {
             e.stopPropagation();
             SessionView* view = view_of(key);
             if (!view || view->capture_path.empty()) return;
             if (copy_text) copy_text(view->capture_path);
             auto& m = e.as<display::MouseEvent>();
             tooltip->show({"Copied to the clipboard", view->capture_path}, m.stageX, m.stageY);
           }));
  display::AEL::add(v.path_control, display::MouseEvent::MOUSE_MOVE, display::Listener([this, key](display::Event& e) {
             e.stopPropagation();
             SessionView* view = view_of(key);
             if (!view) return;
             auto& m = e.as<display::MouseEvent>();
             // After a click the tip says it was copied until the pointer leaves.
             if (tooltip->showing() && !tooltip->lines().empty() && tooltip->lines()[0] == "Copied to the clipboard") {
               tooltip->show(tooltip->lines(), m.stageX, m.stageY);
               return;
             }
             std::vector<std::string> lines = {"Capture (click to copy the path)", view->capture_path};
             if (!view->capture_detail.empty()) lines.push_back(view->capture_detail);
             tooltip->show(lines, m.stageX, m.stageY);
           }));
  for (auto& c : {v.keep_toggle, v.path_control})
    display::AEL::add(c, display::MouseEvent::MOUSE_OUT, display::Listener([this](display::Event&) { tooltip->hide(); }));
  // The name moves up to leave the second line free, as for a session from a server.
  if (v.name && s.origin().empty()) v.name->y(tile->height() * 0.5 - v.name->height() * 0.5 - 6);
}

void LumoraClientGUI::draw_keep_toggle(SessionView& v) {
  if (!v.keep_toggle) return;
  // A small box, filled when kept.
  auto& g = v.keep_toggle->graphics();
  g.clear();
  double y = v.keep_label->height() * 0.5 - 3.5;
  g.beginFill(0x000000, 0.01);
  g.drawRect(0, 0, v.keep_label->x() + v.keep_label->width(), v.keep_label->height());
  g.endFill();
  g.lineStyle(1, v.kept ? 0x88CC88 : 0x8A8A8A);
  if (v.kept) g.beginFill(0x66AA66);
  g.drawRect(0.5, y, 7, 7);
  if (v.kept) g.endFill();
  v.keep_label->text(v.kept ? "kept" : "keep");
  v.keep_label->textColor(v.kept ? 0x99DD99 : 0x9A9A9A);
  v.keep_label->width(v.keep_label->textWidth() + 4);
}

void LumoraClientGUI::place_capture_line(const store::FLMSession& s, SessionView& v) {
  if (!v.frames) return;
  double x = 4;
  const double y = 25;
  if (v.keep_toggle) {
    v.keep_toggle->x(x);
    v.keep_toggle->y(y);
    x += KEEP_WIDTH;
    v.path_control->x(x);
    v.path_control->y(y);
    x += v.path_control->width() + 6;
  }
  if (v.capture_note.empty() || v.origin) {
    // A session from elsewhere shows notes on its origin line.
    if (v.capture_label && v.capture_label->parent()) v.capture_label->parent()->removeChild(v.capture_label.get());
    v.capture_label.reset();
  } else {
    if (!v.capture_label) {
      v.capture_label = Util::make_label("", 9, NOTE_COLOR);
      v.tile->addChild(v.capture_label);
      const store::FLMSession* key = &s;
      display::AEL::add(v.capture_label, display::MouseEvent::MOUSE_MOVE, display::Listener([this, key](display::Event& e) {
                 e.stopPropagation();
                 SessionView* view = view_of(key);
                 if (!view) return;
                 auto& m = e.as<display::MouseEvent>();
                 tooltip->show({view->capture_note, view->capture_detail}, m.stageX, m.stageY);
               }));
      display::AEL::add(v.capture_label, display::MouseEvent::MOUSE_OUT,
               display::Listener([this](display::Event&) { tooltip->hide(); }));
      if (!v.keep_toggle && s.origin().empty()) {
        // No controls moved the name up yet.
        if (v.name) v.name->y(v.tile->height() * 0.5 - v.name->height() * 0.5 - 6);
      }
    }
    v.capture_label->x(x);
    v.capture_label->y(y);
    v.capture_label->text(fit_text(*v.capture_label, v.capture_note, v.frames->x() - 4 - x));
    v.capture_label->width(v.capture_label->textWidth() + 4);
  }
  v.shown_capture_note = v.capture_note;
}

void LumoraClientGUI::replace_session(const store::FLMSession* old, const std::shared_ptr<store::FLMSession>& now) {
  auto it = _views.find(old);
  if (it == _views.end() || !now) return;
  SessionView view = std::move(it->second);
  _views.erase(it);
  if (auto o = _offers.find(old); o != _offers.end()) {
    _offers.erase(o);
    _offers[now.get()] = true;
  }
  view.shown_frames = SIZE_MAX;  // everything on the tile is said again
  _views[now.get()] = std::move(view);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i].get() != old) continue;
    sessions[i] = now;
    update_tile(*now, _views[now.get()]);
    if (static_cast<int>(i) == active_session) {
      // Drawn again from the new session's store.
      active_session = -1;
      set_active_session(static_cast<int>(i));
    }
  }
}

void LumoraClientGUI::show_capture_usage(std::uint64_t bytes, std::uint64_t limit) {
  auto gb = [](std::uint64_t b) {
    char buf[32];
    if (b < 1000000ull)
      std::snprintf(buf, sizeof buf, "%.0f kB", double(b) / 1e3);
    else if (b < 1000000000ull)
      std::snprintf(buf, sizeof buf, "%.0f MB", double(b) / 1e6);
    else
      std::snprintf(buf, sizeof buf, "%.1f GB", double(b) / 1e9);
    return std::string(buf);
  };
  std::string text = "Captures: " + gb(bytes) + " of " + gb(limit);
  if (!_usage) {
    _usage = Util::make_label(text, 9, 0x8A8A8A);
    _usage->x(4);
    _usage->mouseEnabled(false);
    session_pane->get_cont()->addChild(_usage);
  } else if (_usage->text() == text) {
    return;
  }
  _usage->text(text);
  _usage->width(_usage->textWidth() + 4);
  place_attach_control();
}

std::string LumoraClientGUI::fit_text(display::TextField& field, const std::string& text, double width) {
  field.text(text);
  if (field.textWidth() <= width) return text;
  // Whole characters off the end (a UTF-8 character's continuation bytes, then its lead byte)
  // until it fits with the ellipsis.
  std::string cut = text;
  while (!cut.empty()) {
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    if (!cut.empty()) cut.pop_back();
    field.text(cut + "\u2026");
    if (field.textWidth() <= width) return cut + "\u2026";
  }
  return "";
}

void LumoraClientGUI::update_tiles() {
  for (auto& s : sessions)
    if (SessionView* v = view_of(s.get()); v && v->status) update_tile(*s, *v);
}

void LumoraClientGUI::update_name(const std::string& name, const std::string& inst_id) {
  sys::log("Set name: " + inst_id + ", " + name);
  // The session's own tile, not the list position its number suggests: a connection that made
  // no session (a policy-file request) leaves a gap in the numbers but not in the list.
  SessionView* view = nullptr;
  bool remote = false;
  for (auto& s : sessions)
    if (s->inst_id == inst_id) {
      view = view_of(s.get());
      // A second line (where it comes from, its capture or a note) moves the name up.
      remote = !s->origin().empty() || (view && (view->keep_toggle || view->capture_label));
    }
  if (!view || !view->tile) {
    sys::log("Set name: no session " + inst_id);
    return;
  }
  // A player may name its content again: the one label says the newest name.
  if (view->name) {
    view->name->text(name);
    view->name->width(view->name->textWidth() + 4);
    return;
  }
  auto label = Util::make_label(name, 15);
  label->filters({Util::TEXT_SHADOW});
  label->x(4);
  // Above the tile's second line when it has one.
  label->y(view->tile->height() * 0.5 - label->height() * 0.5 - (remote ? 6 : 0));
  label->mouseEnabled(false);
  view->tile->addChild(label);
  view->name = label;
}

void LumoraClientGUI::set_active_session(int idx) {
  if (idx == active_session || idx >= static_cast<int>(sessions.size())) return;
  if (idx >= 0) _offers.erase(sessions[static_cast<std::size_t>(idx)].get());  // asked for: an offer no more
  if (auto* cur = get_active_session()) {
    UiState st;
    st.nav_x = timing_pane->scroll_rect().x;
    st.timing_scaley = nav_ctrl->timing_scaley;
    st.memory_scaley = nav_ctrl->memory_scaley;
    st.tab_idx = detail_ui->get_sel_index();
    st.sel_start = sel_ctrl->start_sel;
    st.sel_end = sel_ctrl->end_sel;
    st.memory_fit = nav_ctrl->memory_fit;
    st.mscale = layout->mscale;
    st.following = nav_ctrl->following;
    _views[cur].ui_state = st;
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto tile = tile_of(sessions[i].get());
    if (!tile) continue;
    if (static_cast<int>(i) == idx)
      tile->transform().colorTransform(display::ColorTransform(1.0, 1.03, 1.08, 1.0, 20, 20, 20, 0));
    else
      tile->transform().colorTransform(display::ColorTransform());
    if (tile->numChildren() > 0) tile->getChildAt(0)->alpha(1);
  }
  active_session = idx;
  last_frame_drawn = -1;
  sel_ctrl->end_sel = -1;
  sel_ctrl->start_sel = -1;

  // The summary and the detail trees are the selection controller's: it empties or rebuilds them
  // on the next rendered frame, and leaves them as they are when the same session and selection
  // come straight back (a change of the frame width).
  for (auto* p : {timing_pane.get(), memory_pane.get()}) Util::remove_children(*p->get_cont());
  timing_pane->get_cont()->graphics().clear();
  if (idx >= 0) _hint.reset();
  timing_shapes.clear();
  memory_shapes.clear();
  budget_marks->graphics().clear();
  _budget_shown.reset();
  _live_timing.clear();
  _live_memory.clear();
  tooltip->hide();

  // Each session's overview starts from one pixel per frame and is squeezed until it fits.
  nav_scalex = 1.0;
  reset_nav_pane();
  display::Stage* st = stage();
  if (!st) st = Util::stage.get();
  if (st) resize(st->stageWidth(), st->stageHeight());

  if (idx < 0) return;
  SessionView& view = _views[sessions[static_cast<std::size_t>(idx)].get()];
  if (!view.ui_state) view.ui_state = UiState{};
  const UiState& ui = *view.ui_state;
  set_scroll_x(*timing_pane, ui.nav_x);
  set_scroll_x(*memory_pane, ui.nav_x);
  nav_ctrl->timing_scaley = ui.timing_scaley;
  nav_ctrl->memory_scaley = ui.memory_scaley;
  nav_ctrl->memory_fit = ui.memory_fit;
  nav_ctrl->following = ui.following;
  if (!ui.memory_fit) layout->mscale = ui.mscale;
  detail_ui->set_sel_index(ui.tab_idx);
  sel_ctrl->start_sel = ui.sel_start;
  sel_ctrl->end_sel = ui.sel_end;
  sel_ctrl->redraw();
}

std::shared_ptr<display::BitmapData> LumoraClientGUI::nav_bitmap() const {
  return std::static_pointer_cast<display::Bitmap>(nav_pane->cont->getChildAt(0))->bitmapData();
}

void LumoraClientGUI::reset_nav_pane() {
  int n = static_cast<int>(layout->nav.height);
  auto c = nav_pane->cont;
  if (c->numChildren() == 0)
    c->addChild(display::Bitmap::create(display::BitmapData::create(NAV_BITMAP_WIDTH, n, true, 0x00000000)));
  nav_bitmap()->fillRect(Rectangle(0, 0, NAV_BITMAP_WIDTH, n), 0x00000000);
  _overview_stale = true;
}

void LumoraClientGUI::add_rect(int i, Pane& pane, double h, std::uint32_t color, bool stack) {
  if (!stack) stack_y = 0;
  std::size_t k = static_cast<std::size_t>(i / FRAMES_PER_STRIP);
  bool timing = &pane == timing_pane.get();
  auto& shapes = timing ? timing_shapes : memory_shapes;
  auto& live = timing ? _live_timing : _live_memory;
  if (shapes.size() <= k) shapes.resize(k + 1);
  auto& shape = shapes[k];
  if (!shape) {
    shape = BarStrip::create();
    live.push_back(k);
  }
  double sy = timing ? nav_ctrl->timing_scaley : nav_ctrl->memory_scaley;
  if (shape->scaleY() != sy) shape->scaleY(sy);
  double fw = layout->frame_width;
  shape->add_bar(i * fw, -h - stack_y, fw - 1, h, color, stack);
  if (stack) stack_y += h;
}

void LumoraClientGUI::on_enter_frame(display::Event&) {
  if (++_frames_seen % TILE_UPDATE_FRAMES == 0) update_tiles();
  update_live_mark();
  store::FLMSession* s = get_active_session();
  if (!s) return;
  std::size_t n = s->frame_count();
  follow_memory_scale(*s);

  std::size_t strips = (n + FRAMES_PER_STRIP - 1) / FRAMES_PER_STRIP;
  if (timing_shapes.size() < strips) timing_shapes.resize(strips);
  if (memory_shapes.size() < strips) memory_shapes.resize(strips);
  std::size_t from = static_cast<std::size_t>(last_frame_drawn + 1);
  // New frames go into the strips that hold bars now; a strip that comes into view later is drawn
  // from the store with all its frames.
  if (from < n) {
    draw_new_frames(true, from, n);
    draw_new_frames(false, from, n);
  }
  update_overview(*s, from, n);
  last_frame_drawn = static_cast<int>(n) - 1;

  double sx = timing_pane->scroll_rect().x;
  attach_strips(*timing_pane, true, nav_ctrl->timing_scaley, sx);
  attach_strips(*memory_pane, false, nav_ctrl->memory_scaley, sx);
  draw_budget(*s);
  sel_ctrl->place_selection();
}

void LumoraClientGUI::draw_budget(const store::FLMSession& s) {
  // The vertical zoom scales every child of the graph; this overlay places itself instead, so that
  // its line and marks keep their thickness.
  if (budget_marks->scaleY() != 1) budget_marks->scaleY(1);
  const std::size_t n = s.frame_count();
  const double fw = layout->frame_width, W = fw * FRAMES_PER_STRIP, H = timing_pane->innerHeight();
  const double sx = timing_pane->scroll_rect().x;
  const long first_strip = std::max(0L, static_cast<long>(std::floor(sx / W)));
  const long strips = static_cast<long>(std::ceil(timing_pane->innerWidth() / W)) + 1;
  BudgetShown now;
  now.first = static_cast<std::size_t>(first_strip) * FRAMES_PER_STRIP;
  now.last = static_cast<std::size_t>(first_strip + strips) * FRAMES_PER_STRIP - 1;
  now.frame_width = fw;
  now.scale = layout->timing.scale;
  now.scaley = nav_ctrl->timing_scaley;
  now.height = H;
  now.rates = s.rate_change_count();
  if (n > now.first) now.over = s.over_budget_count(store::FrameRange{now.first, std::min(now.last, n - 1)});
  if (_budget_shown == now) return;
  _budget_shown = now;

  auto& g = budget_marks->graphics();
  g.clear();
  if (!s.has_target() || n == 0) return;
  // The line follows the target through its changes; slots past the newest frame take its target.
  auto target = [&](std::size_t k) { return s.target_frame_us(std::min(k, n - 1)); };
  for (std::size_t k = now.first; k <= now.last;) {
    const std::int64_t t = target(k);
    std::size_t j = k;
    while (j < now.last && target(j + 1) == t) ++j;
    const double y = budget_y(t, now.scale, now.scaley);
    if (y >= -H) {
      g.beginFill(BUDGET_COLOR);
      g.drawRect(double(k) * fw, y - 1, double(j - k + 1) * fw, 1);
      g.endFill();
    }
    k = j + 1;
  }
  if (now.over == 0) return;
  const auto& over = s.over_budget_frames();
  g.beginFill(OVER_COLOR);
  for (auto it = std::lower_bound(over.begin(), over.end(), now.first); it != over.end() && *it <= now.last; ++it)
    g.drawRect(double(*it) * fw, -H, std::max(1.0, fw - 1), OVER_MARK_HEIGHT);
  g.endFill();
}

void LumoraClientGUI::draw_new_frames(bool timing, std::size_t from, std::size_t to) {
  store::FLMSession* s = get_active_session();
  auto& shapes = timing ? timing_shapes : memory_shapes;
  const std::vector<std::size_t> live = timing ? _live_timing : _live_memory;
  for (std::size_t k : live) {
    if (k >= shapes.size() || !shapes[k]) continue;
    std::size_t first = k * FRAMES_PER_STRIP, a = std::max(from, first),
                b = std::min(first + FRAMES_PER_STRIP, to);
    for (std::size_t i = a; i < b; ++i) {
      const store::FrameFigures f = s->frame(i);
      if (timing)
        draw_timing_bars(static_cast<int>(i), f);
      else if (f.memory_reported)
        draw_memory_bars(static_cast<int>(i), f);
    }
    if (a < b && b == first + FRAMES_PER_STRIP) shapes[k]->compact();
  }
}

void LumoraClientGUI::draw_timing_bars(int i, const store::FrameFigures& f) {
  double scale = layout->timing.scale;
  const ingest::Duration& d = f.duration;
  add_rect(i, *timing_pane, double(d.total) / scale, TOTAL_COLOR, false);
  for (const TimingBar& b : TIMING_BARS) add_rect(i, *timing_pane, double(d.*b.value) / scale, b.color, true);
}

void LumoraClientGUI::draw_memory_bars(int i, const store::FrameFigures& f) {
  double mscale = layout->mscale;
  add_rect(i, *memory_pane, double(f.mem[MEM_TOTAL]) / mscale, TOTAL_COLOR, false);
  for (const Bar& b : MEMORY_BARS)
    add_rect(i, *memory_pane, double(f.mem[static_cast<std::size_t>(b.key)]) / mscale, b.color, true);
}

// Draws strip k again from the store: the figures are there, memory carried forward, so the bars
// come out as first drawn.
void LumoraClientGUI::rebuild_strip(std::size_t k, bool timing) {
  store::FLMSession* s = get_active_session();
  auto& shapes = timing ? timing_shapes : memory_shapes;
  auto& live = timing ? _live_timing : _live_memory;
  int first = static_cast<int>(k * FRAMES_PER_STRIP);
  int end = std::min(first + FRAMES_PER_STRIP, last_frame_drawn + 1);
  if (!shapes[k]) {
    shapes[k] = BarStrip::create();
    live.push_back(k);
  }
  if (s) {
    for (int i = first; i < end; ++i) {
      const store::FrameFigures f = s->frame(static_cast<std::size_t>(i));
      if (timing)
        draw_timing_bars(i, f);
      else if (f.memory_reported)
        draw_memory_bars(i, f);
    }
  }
  if (end - first == FRAMES_PER_STRIP) shapes[k]->compact();
}

void LumoraClientGUI::drop_strips(bool timing) {
  auto& shapes = timing ? timing_shapes : memory_shapes;
  auto& live = timing ? _live_timing : _live_memory;
  for (std::size_t k : live)
    if (k < shapes.size()) shapes[k].reset();
  live.clear();
}

void LumoraClientGUI::attach_strips(Pane& pane, bool timing, double scaley, double scroll_x) {
  auto& shapes = timing ? timing_shapes : memory_shapes;
  auto& live = timing ? _live_timing : _live_memory;
  double W = layout->frame_width * FRAMES_PER_STRIP;
  long first = static_cast<long>(std::floor(scroll_x / W));
  long count = static_cast<long>(std::ceil(pane.innerWidth() / W)) + 1;
  std::vector<std::shared_ptr<BarStrip>> want;
  for (long k = 0; k < count; ++k) {
    long t = first + k;
    if (t < 0 || t >= static_cast<long>(shapes.size())) continue;
    auto idx = static_cast<std::size_t>(t);
    if (!shapes[idx]) rebuild_strip(idx, timing);
    want.push_back(shapes[idx]);
  }
  auto c = pane.get_cont();
  // Taking the strips off and putting the same ones back would redraw an unchanged picture on
  // every frame; the display list ends the same either way. The timing graph's budget overlay
  // stays above its strips.
  const bool overlay = timing && budget_marks;
  bool same = c->numChildren() == static_cast<int>(want.size() + (overlay ? 1 : 0));
  for (std::size_t j = 0; same && j < want.size(); ++j) same = c->children()[j] == want[j];
  if (same && overlay) same = c->children()[want.size()] == budget_marks;
  if (!same) {
    // Only the strips that leave or come are taken off or put on: the ones that stay keep
    // their picture (a scroll moves it rather than drawing it again). The budget marks lie over
    // the timing graph's strips, last.
    std::vector<std::shared_ptr<display::DisplayObject>> children(want.begin(), want.end());
    if (overlay) children.push_back(budget_marks);
    for (int j = c->numChildren() - 1; j >= 0; --j) {
      auto& ch = c->children()[static_cast<std::size_t>(j)];
      if (std::find(children.begin(), children.end(), ch) == children.end()) c->removeChildAt(j);
    }
    for (std::size_t j = 0; j < children.size(); ++j)
      if (static_cast<int>(j) >= c->numChildren() || c->children()[j] != children[j]) {
        if (children[j]->parent() == c.get()) c->removeChild(children[j].get());
        c->addChildAt(children[j], static_cast<int>(j));
      }
  }
  for (auto& s : want)
    if (s->scaleY() != scaley) s->scaleY(scaley);

  // Strips out of view are let go; new frames land only in the ones kept.
  std::size_t kept = 0;
  for (std::size_t idx : live) {
    long t = static_cast<long>(idx);
    if (t >= first && t < first + count)
      live[kept++] = idx;
    else
      shapes[idx].reset();
  }
  live.resize(kept);
}

double LumoraClientGUI::fit_memory_scale(std::int64_t max_total, double height) {
  if (max_total <= 0 || height <= 0) return ViewLayout().mscale;
  static const double STEPS[] = {1, 1.25, 1.6, 2, 2.5, 3.15, 4, 5, 6.3, 8};
  double need = double(max_total) / (height * 0.9);
  double decade = std::pow(10.0, std::floor(std::log10(need)));
  for (int round = 0; round < 2; ++round, decade *= 10)
    for (double step : STEPS)
      if (step * decade >= need) return std::max(1.0, step * decade);
  return need;
}

void LumoraClientGUI::follow_memory_scale(const store::FLMSession& s) {
  if (!nav_ctrl->memory_fit) return;
  double want = fit_memory_scale(s.max_mem_total(), memory_pane->innerHeight());
  if (want == layout->mscale) return;
  layout->mscale = want;
  // The bars in view are drawn again at the new scale; the others are drawn when they come into view.
  drop_strips(false);
}

void LumoraClientGUI::update_overview(const store::FLMSession& s, std::size_t from, std::size_t to) {
  if (to == 0) return;
  // The whole session stays in view: once it outgrows the strip, the scale shrinks in 0.9 steps,
  // as many as it takes at once, and the strip is drawn again from the store.
  double room = nav_pane->innerWidth() * NAV_FILL;
  // The first target frame time measures the frames before it too: their marks are drawn anew.
  bool full = _overview_stale || (s.has_target() && !_overview_had_target);
  _overview_had_target = s.has_target();
  if (room >= 1 && double(to - 1) * nav_scalex > room) {
    while (double(to - 1) * nav_scalex > room) nav_scalex *= 0.9;
    full = true;
  }
  if (full) {
    nav_bitmap()->fillRect(Rectangle(0, 0, NAV_BITMAP_WIDTH, layout->nav.height), 0x00000000);
    draw_overview(s, 0, to);
    _overview_stale = false;
  } else if (from < to) {
    draw_overview(s, from, to);
  }
}

// One column of the overview shows the frames it covers: the categories stacked at their average
// over those frames, and behind them in grey the longest frame among them, so that a spike stays
// visible however many frames share the pixel. At one pixel per frame or more a column is a frame.
void LumoraClientGUI::draw_overview(const store::FLMSession& s, std::size_t from, std::size_t to) {
  const double sx = nav_scalex, fw = layout->frame_width;
  const double base = nav_pane->innerHeight();
  const double k = base / timing_pane->innerHeight() / layout->timing.scale;  // pixels per microsecond
  auto& g = _nav_columns->graphics();
  g.clear();
  // A column holding a frame over budget gets a mark along the top, so that spikes stand out
  // across a whole hour.
  auto column = [&](double x, double w, const ingest::Duration& avg, std::int64_t longest, bool over) {
    double h = double(longest) * k;
    if (h > 0) {
      g.beginFill(TOTAL_COLOR);
      g.drawRect(x, base - h, w, h);
    }
    double y = base;
    for (const TimingBar& b : TIMING_BARS) {
      double v = double(avg.*b.value) * k;
      if (v <= 0) continue;
      g.beginFill(b.color);
      g.drawRect(x, y - v, w, v);
      y -= v;
    }
    // Last, so that a spike reaching the top does not cover it.
    if (over) {
      g.beginFill(OVER_COLOR);
      g.drawRect(x, 0, w, OVER_MARK_HEIGHT);
    }
    g.endFill();
  };
  Rectangle clear;
  if (sx >= 1) {
    double w = sx * (fw - 1) / fw;
    for (std::size_t i = from; i < to; ++i) {
      const store::FrameFigures f = s.frame(i);
      column(double(i) * sx, w, f.duration, f.duration.total, s.over_budget_count(store::FrameRange{i, i}) > 0);
    }
    clear = Rectangle(std::floor(double(from) * sx), 0, std::ceil(double(to) * sx) - std::floor(double(from) * sx),
                      layout->nav.height);
  } else {
    auto col = [&](std::size_t i) { return static_cast<std::size_t>(std::floor(double(i) * sx)); };
    // The first frame of column c: the smallest i with col(i) >= c.
    auto first_of = [&](std::size_t c) {
      auto i = static_cast<std::size_t>(std::ceil(double(c) / sx));
      while (i > 0 && col(i - 1) >= c) --i;
      while (col(i) < c) ++i;
      return i;
    };
    std::size_t c0 = col(from), c1 = col(to - 1);
    std::size_t a = first_of(c0);
    for (std::size_t c = c0; c <= c1; ++c) {
      std::size_t b = std::min(first_of(c + 1), to);
      if (b <= a) continue;
      store::FrameRange r{a, b - 1};
      store::RangeSums sums = s.sums(r);
      auto n = static_cast<std::int64_t>(r.count());
      ingest::Duration avg;
      for (const TimingBar& t : TIMING_BARS) avg.*t.value = sums.time.*t.value / n;
      column(double(c), 1, avg, s.max_total(r), s.over_budget_count(r) > 0);
      a = b;
    }
    clear = Rectangle(double(c0), 0, double(c1 - c0 + 1), layout->nav.height);
  }
  auto bd = nav_bitmap();
  bd->fillRect(clear, 0x00000000);
  bd->draw(*_nav_columns);
}

std::vector<std::string> LumoraClientGUI::frame_tip(const store::FLMSession& s, std::size_t k, bool timing) {
  const store::FrameFigures f = s.frame(k);
  std::vector<std::string> lines;
  lines.push_back("Frame " + std::to_string(k + 1));
  lines.push_back(Util::time_format(f.offset) + ", " + ms_text(f.duration.total));
  std::vector<std::pair<std::int64_t, std::string>> parts;
  if (timing) {
    for (const auto& key : SelectionController::timing_keys) {
      std::int64_t v = SelectionController::timing_value(f.duration, key);
      if (v > 0) parts.emplace_back(v, SelectionController::timing_info.at(key).name);
    }
  } else {
    lines.push_back("Total " + Util::add_commas(f.mem[MEM_TOTAL]) + " KB");
    std::map<std::string, std::int64_t> rows;
    for (std::size_t m = 0; m < SelectionController::mem_keys.size(); ++m) {
      std::string row = SelectionController::mem_row(SelectionController::mem_keys[m]);
      if (!row.empty()) rows[row] += f.mem[m];
    }
    for (auto& [row, v] : rows)
      if (v > 0) parts.emplace_back(v, SelectionController::mem_info.at(row).name);
  }
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < parts.size() && i < 3; ++i)
    lines.push_back(parts[i].second + " " + (timing ? ms_text(parts[i].first) : Util::add_commas(parts[i].first) + " KB"));
  return lines;
}

void LumoraClientGUI::hover(Pane& pane, const display::MouseEvent& e) {
  store::FLMSession* s = get_active_session();
  double mx = pane.cont->mouseX(), my = pane.cont->mouseY();
  bool timing = &pane == timing_pane.get();
  if (s && pane.scroll_rect().contains(mx, my) && mx >= 0) {
    auto k = static_cast<std::size_t>(layout->frame_at(mx) - 1);
    if (k < s->frame_count() && (timing || s->frame(k).memory_reported)) {
      tooltip->show(frame_tip(*s, k, timing), e.stageX, e.stageY);
      return;
    }
  }
  tooltip->hide();
}

void LumoraClientGUI::show_hint(const std::string& text, std::uint32_t color) {
  if (!sessions.empty()) return;
  if (_hint && _hint->parent()) _hint->parent()->removeChild(_hint.get());
  _hint = Util::make_label(text, 12, color);
  _hint->mouseEnabled(false);
  timing_pane->get_cont()->addChild(_hint);
  place_hint();
}

void LumoraClientGUI::place_hint() {
  if (!_hint) return;
  _hint->x(10);
  // The timing pane looks upward from its bottom edge: its visible content spans -innerHeight..0.
  _hint->y(std::floor(-timing_pane->innerHeight() * 0.5 - _hint->height() * 0.5));
}

void LumoraClientGUI::show_tile_tip(const std::shared_ptr<display::Sprite>& tile, const display::MouseEvent& e) {
  for (auto& s : sessions) {
    if (tile_of(s.get()) != tile) continue;
    std::vector<std::string> lines;
    lines.push_back(s->name().empty() ? "Session " + s->inst_id : s->name());
    lines.push_back("from " + s->origin());
    const SessionView* v = view_of(s.get());
    if (v && !v->file_path.empty()) {
      lines.push_back(v->file_path);
      if (!v->status_text.empty()) lines.push_back(v->status_text);
      else if (!s->note().empty()) lines.push_back(s->note());
      else lines.push_back(Util::add_commas(static_cast<std::int64_t>(s->frame_count())) + " frames");
    } else {
      lines.push_back(s->connected() ? "connected" : s->note().empty() ? "connection ended" : s->note());
    }
    tooltip->show(lines, e.stageX, e.stageY);
    return;
  }
}

void LumoraClientGUI::enable_attach(std::function<void()> on_attach) {
  _on_attach = std::move(on_attach);
  if (_attach) return;
  _attach = display::Sprite::create();
  double w = session_pane->innerWidth();
  auto& g = _attach->graphics();
  g.beginFill(0x4A4A4A, 0.8);
  g.lineStyle(1, 0x666666);
  g.drawRoundRect(0, 0, w, 22, 3);
  g.endFill();
  auto label = Util::make_label("Attach to server\u2026", 11, 0xaaaaaa);
  label->x(std::floor((w - label->width()) * 0.5));
  label->y(std::floor((22 - label->height()) * 0.5));
  label->mouseEnabled(false);
  _attach->addChild(label);
  _attach->buttonMode(true);
  _attach->alpha(0.75);
  std::weak_ptr<display::Sprite> weak = _attach;
  display::AEL::add(_attach, display::MouseEvent::MOUSE_OVER, display::Listener([weak](display::Event&) {
             if (auto a = weak.lock()) display::Tweener::tween(a, 0.2, {{"alpha", 1}});
           }));
  display::AEL::add(_attach, display::MouseEvent::MOUSE_OUT, display::Listener([weak](display::Event&) {
             if (auto a = weak.lock()) display::Tweener::tween(a, 0.3, {{"alpha", 0.75}});
           }));
  display::AEL::add(_attach, display::MouseEvent::CLICK, display::Listener([this](display::Event&) {
             if (_on_attach) _on_attach();
           }));
  session_pane->get_cont()->addChild(_attach);
  place_attach_control();
}

void LumoraClientGUI::place_attach_control() {
  double y = TILE_PITCH * static_cast<double>(sessions.size());
  if (_attach) {
    _attach->y(y);
    y += 26;
  }
  if (_attach_note) {
    _attach_note->y(y);
    y += _attach_note->height() + 2;
  }
  if (_usage) _usage->y(y);
  if (!_attach) return;
  session_pane->get_cont();  // the content grew: the scroll bar follows
}

void LumoraClientGUI::show_attach_note(const std::string& text, std::uint32_t color) {
  if (_attach_note && _attach_note->parent()) _attach_note->parent()->removeChild(_attach_note.get());
  _attach_note.reset();
  if (text.empty() || !_attach) return;
  // Wrapped by words to the list's width: a note may name a long address.
  double width = session_pane->innerWidth() - 8;
  auto probe = Util::make_label("", 10, color);
  std::string wrapped, line;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(at, end - at);
    std::string longer = line.empty() ? word : line + " " + word;
    probe->text(longer);
    if (!line.empty() && probe->textWidth() > width) {
      wrapped += (wrapped.empty() ? "" : "\n") + line;
      line = word;
    } else {
      line = longer;
    }
    at = end + 1;
  }
  if (!line.empty()) wrapped += (wrapped.empty() ? "" : "\n") + line;
  _attach_note = Util::make_label(wrapped, 10, color);
  _attach_note->x(4);
  _attach_note->mouseEnabled(false);
  session_pane->get_cont()->addChild(_attach_note);
  place_attach_control();
}
