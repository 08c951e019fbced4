// Moves the visible window of the timing and memory graphs: follows the newest frame, drags and zooms, and marks the window on the overview.
#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "display/Event.h"
#include "display/KeyboardEvent.h"
#include "display/Listener.h"
#include "display/MouseEvent.h"
#include "store/FLMSession.h"
#include "views/Pane.h"
#include "views/SelectionController.h"
#include "views/ViewLayout.h"

class NavController {
 public:
  // Horizontal zoom limits: graph pixels per frame.
  static constexpr double MIN_FRAME_WIDTH = 2, MAX_FRAME_WIDTH = 8;

  NavController(std::shared_ptr<Pane> nav_pane, std::shared_ptr<Pane> timing_pane, std::shared_ptr<Pane> memory_pane,
                std::shared_ptr<SelectionController> sel_ctrl, std::shared_ptr<ViewLayout> layout,
                std::function<store::FLMSession*()> get_active_session, std::function<double()> get_nav_factor,
                std::function<void()> on_change_layout);
  virtual ~NavController();
  NavController(const NavController&) = delete;
  NavController& operator=(const NavController&) = delete;

  std::shared_ptr<Pane> nav_pane, timing_pane, memory_pane;
  std::shared_ptr<SelectionController> sel_ctrl;
  std::function<double()> get_nav_factor;  // graph pixels per overview pixel
  std::function<store::FLMSession*()> get_active_session;
  std::shared_ptr<ViewLayout> layout;
  std::function<void()> on_change_layout;
  double timing_scaley = 1.0;
  double memory_scaley = 1.0;
  bool following = true;
  // The memory graph's scale fits the session's highest memory total until the user zooms that
  // graph; from then on it stays where it was.
  bool memory_fit = true;

  // A click on either graph: the user takes over from following.
  virtual void handle_unfollow(display::MouseEvent& e);
  // Ctrl+Right or End follow the newest frame; Ctrl+Left or Home go to the start. B and Shift+B
  // select the next and the previous frame over budget, M the slowest frame (see jump_target),
  // and the graphs scroll to it.
  virtual void handle_key(display::KeyboardEvent& e);

  // The frame jumps of the keys, and the frame (from 0) each lands on for a selection of
  // start_sel..end_sel (frames counted from 1; none when either is below 1):
  // - next over budget: the first one after the selection, or the session's first without one;
  // - previous over budget: the last one before the selection, or the session's last without one;
  // - slowest: of the selection when it holds two frames or more, else of the whole session.
  // None when there is no such frame.
  enum class Jump { NEXT_OVER_BUDGET, PREVIOUS_OVER_BUDGET, SLOWEST };
  static std::optional<std::size_t> jump_target(const store::FLMSession& s, Jump jump, int start_sel, int end_sel);
  // Selects frame k (from 0) alone and scrolls the graphs to it unless it is in view already.
  void select_frame(std::size_t k);
  // Shift+wheel zooms horizontally (frame width 2..8); the wheel alone zooms the graph under the
  // pointer vertically.
  virtual void handle_zoom(display::MouseEvent& e);
  virtual void handle_nav_start(display::MouseEvent& e);
  virtual void handle_nav_stop(display::MouseEvent& e);
  virtual void handle_nav_move(display::MouseEvent& e);
  // Centres the visible window on overview x; both graphs share one scroll rectangle.
  virtual void nav_to(double x);
  // Centres the visible window on a frame (index from 0).
  void show_frame(std::size_t frame);
  // The frames the overview marks (those containing the find text, indices from 0) and a number
  // that changes with them; unset or null: no marks.
  std::function<const std::vector<std::uint32_t>*()> marked_frames;
  std::function<std::uint64_t()> marks_version;
  // Once per rendered frame: keeps the newest frame in view while following, and draws the
  // visible window's box and the selection over the overview.
  virtual void redraw(display::Event& e);

 private:
  // What the overlay was last drawn for, so an unchanged overlay is not drawn again.
  struct Overlay {
    bool session = false;
    double x0 = 0, ww = 0, h = 0;
    bool band = false;
    double a = 0, b = 0;
    std::uint64_t marks = 0;
    bool operator==(const Overlay&) const = default;
  };
  Overlay _drawn{false, -1, -1, -1, false, 0, 0};
  display::Listener _move_listener, _up_listener;
  std::weak_ptr<display::EventDispatcher> _drag_stage;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);  // listeners outliving this object do nothing
};
