#include "views/LumoraClientGUI.h"

#include <algorithm>
#include <cmath>

#include "app/AEL.h"
#include "display/Bitmap.h"
#include "display/BitmapData.h"
#include "display/ColorTransform.h"
#include "display/Matrix.h"
#include "display/MouseEvent.h"
#include "display/Stage.h"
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
const Bar MEMORY_BARS[] = {
    {ingest::mem_key_index("telemetry.overhead"), 0x667755}, {ingest::mem_key_index("script"), 0x119944},
    {ingest::mem_key_index("bytearray"), 0x11CC77},          {ingest::mem_key_index("bitmap"), 0x22AA99},
    {ingest::mem_key_index("managed.used"), 0x227788},
};
const int MEM_TOTAL = ingest::mem_key_index("total");

void set_scroll_x(Pane& pane, double x) {
  Rectangle r = pane.scroll_rect();
  r.x = x;
  pane.cont->scrollRect(r);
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
  nav_ctrl = std::make_shared<NavController>(
      nav_pane, timing_pane, memory_pane, sel_ctrl, layout, active,
      [this]() { return layout->frame_width / nav_scalex; },
      [this]() {
        int a = active_session;
        set_active_session(-1);
        set_active_session(a);
      });
  detail_ui = std::make_shared<DetailUI>(detail_pane, sample_pane, alloc_pane, sel_ctrl);
  tooltip = Tooltip::create();
  addChild(tooltip);
  detail_ui->tooltip = tooltip;

  AEL::add(shared_from_this(), display::Event::ENTER_FRAME,
           display::Listener([this](display::Event& e) { on_enter_frame(e); }));
}

LumoraClientGUI::SessionView* LumoraClientGUI::view_of(const ingest::FLMSession* s) {
  auto it = _views.find(s);
  return it == _views.end() ? nullptr : &it->second;
}

std::shared_ptr<display::Sprite> LumoraClientGUI::tile_of(const ingest::FLMSession* s) {
  SessionView* v = view_of(s);
  return v ? v->tile : nullptr;
}

ingest::FLMSession* LumoraClientGUI::get_active_session() const {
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
  resize_pane(w, h, *session_pane, 0, 0, S, h);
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
}

void LumoraClientGUI::add_session(const std::shared_ptr<ingest::FLMSession>& session) {
  sys::log("GUI got new session: " + session->inst_id);
  auto tile = display::Sprite::create();
  _views[session.get()].tile = tile;
  sessions.push_back(session);
  if (active_session < 0) set_active_session(static_cast<int>(sessions.size()) - 1);

  auto& g = tile->graphics();
  double tw = session_pane->innerWidth();
  Util::gray_gradient(g, tw, 42);
  g.lineStyle(2, 0x555555);
  g.drawRect(0, 0, tw, 42);
  tile->buttonMode(true);
  std::weak_ptr<display::Sprite> weak = tile;
  AEL::add(tile, display::MouseEvent::CLICK, display::Listener([this, weak](display::Event&) {
             auto t = weak.lock();
             if (t && t->parent()) set_active_session(t->parent()->getChildIndex(t.get()));
           }));
  tile->y(46.0 * static_cast<double>(sessions.size() - 1));
  session_pane->get_cont()->addChild(tile);
}

void LumoraClientGUI::update_name(const std::string& name, const std::string& inst_id) {
  sys::log("Set name: " + inst_id + ", " + name);
  // The session's own tile, not the list position its number suggests: a connection that made
  // no session (a policy-file request) leaves a gap in the numbers but not in the list.
  std::shared_ptr<display::Sprite> tile;
  for (auto& s : sessions)
    if (s->inst_id == inst_id) tile = tile_of(s.get());
  if (!tile) {
    sys::log("Set name: no session " + inst_id);
    return;
  }
  auto label = Util::make_label(name, 15);
  label->filters({Util::TEXT_SHADOW});
  label->x(4);
  label->y(tile->height() * 0.5 - label->height() * 0.5);
  label->mouseEnabled(false);
  tile->addChild(label);
}

void LumoraClientGUI::set_active_session(int idx) {
  if (idx == active_session || idx >= static_cast<int>(sessions.size())) return;
  if (auto* cur = get_active_session()) {
    UiState st;
    st.nav_x = timing_pane->scroll_rect().x;
    st.timing_scaley = nav_ctrl->timing_scaley;
    st.memory_scaley = nav_ctrl->memory_scaley;
    st.tab_idx = detail_ui->get_sel_index();
    st.sel_start = sel_ctrl->start_sel;
    st.sel_end = sel_ctrl->end_sel;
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

  for (auto* p : {timing_pane.get(), memory_pane.get(), sample_pane.get(), summary_pane.get()})
    Util::remove_children(*p->get_cont());
  timing_pane->get_cont()->graphics().clear();
  sample_pane->get_cont()->graphics().clear();
  if (idx >= 0) _hint.reset();
  timing_shapes.clear();
  memory_shapes.clear();
  _live_timing.clear();
  _live_memory.clear();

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
  detail_ui->set_sel_index(ui.tab_idx);
  sel_ctrl->start_sel = ui.sel_start;
  sel_ctrl->end_sel = ui.sel_end;
  sel_ctrl->redraw();
}

void LumoraClientGUI::reset_nav_pane() {
  int n = static_cast<int>(layout->nav.height);
  auto c = nav_pane->cont;
  if (c->numChildren() == 0)
    c->addChild(display::Bitmap::create(display::BitmapData::create(NAV_BITMAP_WIDTH, n, true, 0x00000000)));
  auto bm = std::static_pointer_cast<display::Bitmap>(c->getChildAt(0));
  bm->bitmapData()->fillRect(Rectangle(0, 0, NAV_BITMAP_WIDTH, n), 0x00000000);
}

void LumoraClientGUI::add_rect(int i, Pane& pane, double h, std::uint32_t color, bool stack) {
  if (!stack) stack_y = 0;
  std::size_t k = static_cast<std::size_t>(std::floor(i * 0.0625));
  bool timing = &pane == timing_pane.get();
  auto& shapes = timing ? timing_shapes : memory_shapes;
  auto& live = timing ? _live_timing : _live_memory;
  while (shapes.size() <= k) {
    shapes.push_back(BarStrip::create());
    live.push_back(shapes.size() - 1);
  }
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
  ingest::FLMSession* s = get_active_session();
  if (!s) return;
  auto bitmap = std::static_pointer_cast<display::Bitmap>(nav_pane->cont->getChildAt(0));
  int n = static_cast<int>(s->frame_count());
  for (int i = last_frame_drawn + 1; i < n; ++i) {
    const ingest::FrameFigures f = s->frame(static_cast<std::size_t>(i));
    draw_timing_bars(i, f);

    // The overview shows the bars unscaled, squeezed to its height and nav_scalex per frame.
    auto& strip = timing_shapes[static_cast<std::size_t>(std::floor(i * 0.0625))];
    display::Matrix m;
    m.scale(nav_scalex / layout->frame_width, nav_pane->innerHeight() / timing_pane->innerHeight());
    m.translate(0, nav_pane->innerHeight());
    auto& bd = *bitmap->bitmapData();
    bd.draw(*strip, m, nullptr, display::BitmapData::LIGHTEN);
    bd.draw(*strip, m);
    bd.draw(*strip, m);

    if (f.memory_reported) draw_memory_bars(i, f);
    if (i % 16 == 15) {
      std::size_t k = static_cast<std::size_t>(i / 16);
      if (k < timing_shapes.size()) timing_shapes[k]->compact();
      if (k < memory_shapes.size()) memory_shapes[k]->compact();
    }
  }
  last_frame_drawn = n - 1;

  double sx = timing_pane->scroll_rect().x;
  attach_strips(*timing_pane, true, nav_ctrl->timing_scaley, sx);
  attach_strips(*memory_pane, false, nav_ctrl->memory_scaley, sx);

  // One smoothed redraw at 90 % width frees room at the right, so the overview's cost stays the
  // same however long the session grows.
  if (last_frame_drawn * nav_scalex > nav_pane->innerWidth() * 0.97) {
    int nh = static_cast<int>(layout->nav.height);
    auto fresh = display::BitmapData::create(NAV_BITMAP_WIDTH, nh, true, 0x00000000);
    display::Matrix m;
    m.scale(0.9, 1);
    fresh->draw(*nav_pane->cont, m, nullptr, display::BitmapData::NORMAL, nullptr, true);
    bitmap->bitmapData()->dispose();
    bitmap->bitmapData(fresh);
    nav_scalex *= 0.9;
  }
}

void LumoraClientGUI::draw_timing_bars(int i, const ingest::FrameFigures& f) {
  double scale = layout->timing.scale;
  const ingest::Duration& d = f.duration;
  add_rect(i, *timing_pane, double(d.total) / scale, TOTAL_COLOR, false);
  add_rect(i, *timing_pane, double(d.gc) / scale, 0xDD5522, true);
  add_rect(i, *timing_pane, double(d.net) / scale, 0xCCCC66, true);
  add_rect(i, *timing_pane, double(d.other) / scale, 0xAA4488, true);
  add_rect(i, *timing_pane, double(d.as) / scale, 0x2288CC, true);
  add_rect(i, *timing_pane, double(d.rend) / scale, 0x66AA66, true);
}

void LumoraClientGUI::draw_memory_bars(int i, const ingest::FrameFigures& f) {
  double mscale = layout->mscale;
  add_rect(i, *memory_pane, double(f.mem[MEM_TOTAL]) / mscale, TOTAL_COLOR, false);
  for (const Bar& b : MEMORY_BARS)
    add_rect(i, *memory_pane, double(f.mem[static_cast<std::size_t>(b.key)]) / mscale, b.color, true);
}

// Draws strip k again from the store: the figures are there, memory carried forward, so the bars
// come out as first drawn.
void LumoraClientGUI::rebuild_strip(std::size_t k, bool timing) {
  ingest::FLMSession* s = get_active_session();
  auto& shapes = timing ? timing_shapes : memory_shapes;
  auto& live = timing ? _live_timing : _live_memory;
  int first = static_cast<int>(k * 16), end = std::min(first + 16, last_frame_drawn + 1);
  if (s) {
    for (int i = first; i < end; ++i) {
      const ingest::FrameFigures f = s->frame(static_cast<std::size_t>(i));
      if (timing)
        draw_timing_bars(i, f);
      else if (f.memory_reported)
        draw_memory_bars(i, f);
    }
  }
  if (!shapes[k]) {
    shapes[k] = BarStrip::create();
    live.push_back(k);
  }
  if (end - first == 16) shapes[k]->compact();
}

void LumoraClientGUI::attach_strips(Pane& pane, bool timing, double scaley, double scroll_x) {
  auto& shapes = timing ? timing_shapes : memory_shapes;
  auto& live = timing ? _live_timing : _live_memory;
  double W = layout->frame_width * 16;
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
  // every frame; the display list ends the same either way.
  bool same = c->numChildren() == static_cast<int>(want.size());
  for (std::size_t j = 0; same && j < want.size(); ++j) same = c->children()[j] == want[j];
  if (!same) {
    Util::remove_children(*c);
    for (auto& s : want) c->addChild(s);
  }
  for (auto& s : want)
    if (s->scaleY() != scaley) s->scaleY(scaley);

  // Strips out of view are let go, except the newest one, which may still be filling.
  std::size_t newest = shapes.empty() ? 0 : shapes.size() - 1;
  std::size_t kept = 0;
  for (std::size_t idx : live) {
    long t = static_cast<long>(idx);
    bool in_view = t >= first && t < first + count;
    if (in_view || idx == newest) {
      live[kept++] = idx;
    } else {
      shapes[idx].reset();
    }
  }
  live.resize(kept);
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
