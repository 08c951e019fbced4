#include "views/NavController.h"

#include <algorithm>

#include "app/AEL.h"

NavController::NavController(std::shared_ptr<Pane> nav_pane_, std::shared_ptr<Pane> timing_pane_,
                             std::shared_ptr<Pane> memory_pane_, std::shared_ptr<SelectionController> sel_ctrl_,
                             std::shared_ptr<ViewLayout> layout_,
                             std::function<ingest::FLMSession*()> get_active_session_,
                             std::function<double()> get_nav_factor_, std::function<void()> on_change_layout_)
    : nav_pane(std::move(nav_pane_)), timing_pane(std::move(timing_pane_)), memory_pane(std::move(memory_pane_)),
      sel_ctrl(std::move(sel_ctrl_)), get_nav_factor(std::move(get_nav_factor_)),
      get_active_session(std::move(get_active_session_)), layout(std::move(layout_)),
      on_change_layout(std::move(on_change_layout_)) {
  AEL::add(nav_pane, display::Event::ENTER_FRAME, display::Listener([this](display::Event& e) { redraw(e); }));
}

void NavController::nav_to(double x) {
  following = false;
  double w = timing_pane->innerWidth();
  double f = get_nav_factor();
  x -= (w / f) * 0.5;
  if (x < 0) x = 0;
  display::Rectangle r = timing_pane->scroll_rect();
  r.x = get_nav_factor() * x;
  timing_pane->cont->scrollRect(r);
  memory_pane->cont->scrollRect(r);
  sel_ctrl->redraw();
}

void NavController::redraw(display::Event&) {
  ingest::FLMSession* s = get_active_session();
  double w = timing_pane->innerWidth();
  if (following && s) {
    double f = get_nav_factor();
    double n = static_cast<double>(s->frame_count());
    double target = layout->frame_width * n / f - (w / f) * 0.5;
    // Moving to where the window already is would only ask for a rebuild of the same picture.
    double want = f * std::max(0.0, target - (w / f) * 0.5);
    if (timing_pane->scroll_rect().x != want || memory_pane->scroll_rect().x != want) nav_to(target);
    following = true;
  }
  double f = get_nav_factor();
  double x0 = timing_pane->cont->x() + timing_pane->scroll_rect().x / f;
  double ww = w / f;
  double H = nav_pane->height();
  bool have = s != nullptr;
  if (x0 == _drawn_x0 && ww == _drawn_ww && H == _drawn_h && have == _drawn_session) return;
  _drawn_x0 = x0, _drawn_ww = ww, _drawn_h = H, _drawn_session = have;
  auto& g = nav_pane->scrollbars->graphics();
  g.clear();
  if (!have) return;
  g.lineStyle(1, 0xEEEEEE, 0.2);
  g.beginFill(0xEEEEEE, 0.05);
  g.drawRect(x0, 4, ww, H - 8);
  g.endFill();
  g.lineStyle(2, 0xEEEEEE, 0.4);
  g.moveTo(x0 + 3, 4);
  g.lineTo(x0, 4);
  g.lineTo(x0, H - 4);
  g.lineTo(x0 + 3, H - 4);
  double x2 = x0 + ww;
  g.moveTo(x2 - 3, 4);
  g.lineTo(x2, 4);
  g.lineTo(x2, H - 4);
  g.lineTo(x2 - 3, H - 4);
}
