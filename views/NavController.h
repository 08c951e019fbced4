// Moves the visible window of the timing and memory graphs: follows the newest frame, and marks the window on the overview.
#pragma once
#include <functional>
#include <memory>

#include "display/Event.h"
#include "ingest/FLMSession.h"
#include "views/Pane.h"
#include "views/SelectionController.h"
#include "views/ViewLayout.h"

class NavController {
 public:
  NavController(std::shared_ptr<Pane> nav_pane, std::shared_ptr<Pane> timing_pane, std::shared_ptr<Pane> memory_pane,
                std::shared_ptr<SelectionController> sel_ctrl, std::shared_ptr<ViewLayout> layout,
                std::function<ingest::FLMSession*()> get_active_session, std::function<double()> get_nav_factor,
                std::function<void()> on_change_layout);
  virtual ~NavController() = default;

  std::shared_ptr<Pane> nav_pane, timing_pane, memory_pane;
  std::shared_ptr<SelectionController> sel_ctrl;
  std::function<double()> get_nav_factor;  // graph pixels per overview pixel
  std::function<ingest::FLMSession*()> get_active_session;
  std::shared_ptr<ViewLayout> layout;
  std::function<void()> on_change_layout;
  double timing_scaley = 1.0;
  double memory_scaley = 1.0;
  bool following = true;

  // Centres the visible window on overview x; both graphs share one scroll rectangle.
  virtual void nav_to(double x);
  // Once per rendered frame: keeps the newest frame in view while following, and draws the
  // visible window's box over the overview.
  virtual void redraw(display::Event& e);

 private:
  // What the overlay was last drawn for, so an unchanged overlay is not drawn again.
  double _drawn_x0 = -1, _drawn_ww = -1, _drawn_h = -1;
  bool _drawn_session = false;
};
