/*
 * Turns mouse, wheel and key input into the scroll position, zoom and selection of the timing and
 * memory graphs, and marks the visible window on the overview. The scroll position is the x of the
 * graphs' scroll rectangles, in graph pixels; dividing by get_nav_factor() gives overview pixels.
 * Jumps and drags end in nav_to, which moves both graphs together and clears `following`. On
 * entering a frame, redraw pins the graphs to the newest frame while `following` is set, then
 * repaints the overlay if its inputs have changed.
 */
#include "views/NavController.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "display/AEL.h"
#include "display/Point.h"
#include "display/Stage.h"
#include "display/TextField.h"
#include "views/Util.h"

NavController::NavController(std::shared_ptr<Pane> nav_pane_, std::shared_ptr<Pane> timing_pane_,
                             std::shared_ptr<Pane> memory_pane_, std::shared_ptr<SelectionController> sel_ctrl_,
                             std::shared_ptr<ViewLayout> layout_,
                             std::function<store::FLMSession*()> get_active_session_,
                             std::function<double()> get_nav_factor_, std::function<void()> on_change_layout_)
    : nav_pane(std::move(nav_pane_)), timing_pane(std::move(timing_pane_)), memory_pane(std::move(memory_pane_)),
      sel_ctrl(std::move(sel_ctrl_)), get_nav_factor(std::move(get_nav_factor_)),
      get_active_session(std::move(get_active_session_)), layout(std::move(layout_)),
      on_change_layout(std::move(on_change_layout_)) {
  // The listeners capture a raw `this` and may outlive the controller on the panes or the stage.
  // Once _alive is destroyed with the controller, lock() gives null and a late event does nothing.
  std::weak_ptr<bool> alive = _alive;
  auto mouse = [this, alive](void (NavController::*m)(display::MouseEvent&)) {
    return display::Listener([this, alive, m](display::Event& e) {
      if (alive.lock()) (this->*m)(e.as<display::MouseEvent>());
    });
  };
  display::AEL::add(nav_pane, display::MouseEvent::MOUSE_DOWN, mouse(&NavController::handle_nav_start));
  display::AEL::add(nav_pane, display::Event::ENTER_FRAME, display::Listener([this, alive](display::Event& e) {
             if (alive.lock()) redraw(e);
           }));
  // Keys are heard on the stage, whichever pane the pointer is over. Util::stage must be set
  // before construction, or no key listener is added.
  if (Util::stage)
    display::AEL::add(Util::stage, display::KeyboardEvent::KEY_DOWN, display::Listener([this, alive](display::Event& e) {
               if (alive.lock()) handle_key(e.as<display::KeyboardEvent>());
             }));
  auto zoom = mouse(&NavController::handle_zoom);
  display::AEL::add(timing_pane, display::MouseEvent::MOUSE_WHEEL, zoom);
  display::AEL::add(memory_pane, display::MouseEvent::MOUSE_WHEEL, zoom);
  auto unfollow = mouse(&NavController::handle_unfollow);
  display::AEL::add(timing_pane, display::MouseEvent::CLICK, unfollow);
  display::AEL::add(memory_pane, display::MouseEvent::CLICK, unfollow);
  // Kept as members because the same listener objects are added when a drag starts and must be
  // handed back to remove them.
  _move_listener = mouse(&NavController::handle_nav_move);
  _up_listener = mouse(&NavController::handle_nav_stop);
}

NavController::~NavController() {
  // Destroyed in the middle of a drag, the controller still has its two drag listeners on the
  // stage. The weak pointer covers a stage that went first.
  if (auto st = _drag_stage.lock()) {
    st->removeEventListener(display::MouseEvent::MOUSE_MOVE, _move_listener);
    st->removeEventListener(display::MouseEvent::MOUSE_UP, _up_listener);
  }
}

void NavController::handle_unfollow(display::MouseEvent&) { following = false; }

void NavController::handle_key(display::KeyboardEvent& e) {
  bool ctrl = e.ctrlKey;
  // Ctrl+Right or End. Setting the flag is enough: the next redraw does the scrolling.
  if ((ctrl && e.keyCode == 39) || e.keyCode == 35) {
    following = true;
  } else if ((ctrl && e.keyCode == 37) || e.keyCode == 36) {
    // Ctrl+Left or Home. nav_to centres on its argument, so 0 gives a negative left edge, which it
    // clamps to the first frame.
    nav_to(0);
  } else if ((e.keyCode == 'B' || e.keyCode == 'M') && !ctrl && !e.altKey) {
    // Letters typed into a field (a prompt's path) are the field's.
    if (auto* field = Util::stage ? dynamic_cast<display::TextField*>(Util::stage->focus()) : nullptr;
        field && field->type() == display::TextField::INPUT)
      return;
    store::FLMSession* s = get_active_session();
    if (!s) return;
    // M picks the slowest frame, B the next one over budget and Shift+B the previous one. An empty
    // result from jump_target leaves selection and scroll position as they are.
    Jump jump = e.keyCode == 'M' ? Jump::SLOWEST : e.shiftKey ? Jump::PREVIOUS_OVER_BUDGET : Jump::NEXT_OVER_BUDGET;
    if (auto k = jump_target(*s, jump, sel_ctrl->start_sel, sel_ctrl->end_sel)) select_frame(*k);
  }
}

// Returns a frame index counted from 0, while start_sel and end_sel count from 1 and a value below
// 1 means no selection. Without a selection, next starts at the first over-budget frame and
// previous at the last.
std::optional<std::size_t> NavController::jump_target(const store::FLMSession& s, Jump jump, int start_sel,
                                                      int end_sel) {
  std::optional<store::FrameRange> sel;
  if (start_sel >= 1 && end_sel >= 1) sel = store::FrameRange::from_selection(start_sel, end_sel, s.frame_count());
  const auto& over = s.over_budget_frames();
  switch (jump) {
    case Jump::NEXT_OVER_BUDGET:
      if (sel) return s.next_over_budget(sel->last);
      if (over.empty()) return std::nullopt;
      return over.front();
    case Jump::PREVIOUS_OVER_BUDGET:
      if (sel) return s.previous_over_budget(sel->first);
      if (over.empty()) return std::nullopt;
      return over.back();
    case Jump::SLOWEST: {
      // A single selected frame does not limit the search. Since a jump itself selects one frame,
      // pressing M again then searches the whole session instead of finding that same frame.
      std::optional<store::FrameRange> r = sel && sel->count() >= 2 ? sel : store::FrameRange::all(s.frame_count());
      if (!r) return std::nullopt;
      return s.slowest_frame(*r);
    }
  }
  return std::nullopt;
}

void NavController::select_frame(std::size_t k) {
  // Index 0 becomes selection 1; the cap keeps the conversion to int in range.
  const int n = static_cast<int>(std::min<std::size_t>(k + 1, INT_MAX));
  sel_ctrl->start_sel = n;
  sel_ctrl->end_sel = n;
  sel_ctrl->redraw();
  // Needed even when nothing scrolls below: with the flag still set, the next redraw would pull
  // the graphs back to the newest frame.
  following = false;
  const double fw = layout->frame_width, w = timing_pane->innerWidth();
  const double x = fw * double(k), sx = timing_pane->scroll_rect().x;
  // A frame already wholly in view is left where it is, so stepping between nearby frames does not
  // shift the graphs.
  if (x >= sx && x + fw <= sx + w) return;
  // Centred: nav_to takes overview pixels and centres the window on them.
  nav_to((x + fw * 0.5) / get_nav_factor());
}

void NavController::handle_zoom(display::MouseEvent& e) {
  if (e.shiftKey) {
    // With Shift the wheel changes the frame width by one pixel a notch, for both graphs, within
    // the two limits.
    double fw = layout->frame_width + (e.delta > 0 ? 1 : -1);
    layout->frame_width = std::clamp(fw, MIN_FRAME_WIDTH, MAX_FRAME_WIDTH);
    if (on_change_layout) on_change_layout();
    return;
  }
  display::Point p(0, 0);
  if (display::Stage* st = timing_pane->stage()) p = display::Point(st->mouseX(), st->mouseY());
  display::Point local = timing_pane->globalToLocal(p);
  // The pointer's height decides which graph is scaled: within the timing pane it is timing,
  // otherwise memory. Steps multiply, so three notches up give 1.2 * 1.2 * 1.2 = 1.728 times the
  // scale.
  bool timing = local.y > 0 && local.y < timing_pane->height();
  double& scale = timing ? timing_scaley : memory_scaley;
  scale *= e.delta < 0 ? 0.8 : 1.2;
  if (!timing) memory_fit = false;
  Pane& pane = timing ? *timing_pane : *memory_pane;
  for (auto& child : pane.cont->children()) child->scaleY(scale);
}

void NavController::handle_nav_start(display::MouseEvent&) {
  if (display::Stage* st = nav_pane->stage()) {
    // Listening on the stage lets the drag go on, and its release be heard, after the pointer has
    // left the overview.
    st->addEventListener(display::MouseEvent::MOUSE_MOVE, _move_listener);
    st->addEventListener(display::MouseEvent::MOUSE_UP, _up_listener);
    // Remembers the stage that got the listeners, so that removal goes to that one even if the
    // pane has since left it.
    _drag_stage = st->weak_from_this();
  }
  // The press is taken in the pane's own coordinates, the moves in its content's (PAD further
  // right), as the overview has always answered.
  nav_to(nav_pane->mouseX());
}

void NavController::handle_nav_move(display::MouseEvent&) { nav_to(nav_pane->cont->mouseX()); }

void NavController::handle_nav_stop(display::MouseEvent&) {
  if (auto st = _drag_stage.lock()) {
    st->removeEventListener(display::MouseEvent::MOUSE_MOVE, _move_listener);
    st->removeEventListener(display::MouseEvent::MOUSE_UP, _up_listener);
  }
  _drag_stage.reset();
}

// Takes overview pixels and centres the window on them. With w = 800 and a factor of 4 the window
// is 200 overview pixels wide, so x = 250 gives a left edge of 150, which is 600 graph pixels.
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

namespace {
constexpr std::uint32_t FIND_MARK_COLOR = 0xFFD24A;  // the colour of matching rows in the trees
}  // namespace

// Takes an index from 0; the added half aims at the frame's middle. Unlike select_frame, it keeps
// the selection and centres even a frame already in view.
void NavController::show_frame(std::size_t frame) {
  nav_to(layout->frame_width * (double(frame) + 0.5) / get_nav_factor());
}

void NavController::redraw(display::Event&) {
  store::FLMSession* s = get_active_session();
  double w = timing_pane->innerWidth();
  if (following && s) {
    // The newest frame at the window's right edge, worked out in graph pixels: through the
    // overview's factor (a power of 0.9 once the session outgrows the overview) the place came
    // out a hair off whole pixels, so that the graphs could not move their picture and drew it
    // all again, every kept bar with it.
    double n = static_cast<double>(s->frame_count());
    // With 1000 frames 4 pixels wide and w = 800, the left edge is 3200. A session narrower than
    // the pane stays at 0.
    double want = std::max(0.0, layout->frame_width * n - w);
    // Moving to where the window already is would only ask for the same picture again.
    if (timing_pane->scroll_rect().x != want || memory_pane->scroll_rect().x != want) {
      display::Rectangle r = timing_pane->scroll_rect();
      r.x = want;
      timing_pane->cont->scrollRect(r);
      memory_pane->cont->scrollRect(r);
      sel_ctrl->redraw();
    }
    following = true;
  }

  double f = get_nav_factor();
  double fw = layout->frame_width;
  // Collects what the overlay is drawn from, so that an unchanged frame costs one comparison.
  // Anything new that affects the drawing must go in here too, or a change in it alone will not be
  // painted.
  Overlay now;
  now.session = s != nullptr;
  now.x0 = timing_pane->cont->x() + timing_pane->scroll_rect().x / f;
  now.ww = w / f;
  now.h = nav_pane->height();
  if (s && sel_ctrl->start_sel > 0) {
    // Selections count frames from 1.
    double a = fw * std::max(sel_ctrl->start_sel, 1) / f + timing_pane->cont->x();
    double b = fw * std::max(sel_ctrl->end_sel, 1) / f + timing_pane->cont->x();
    if (a > b) std::swap(a, b);
    now.band = true, now.a = a, now.b = b;
  }
  // The version stands in for the list of marks, which is then not compared element by element.
  if (marks_version) now.marks = marks_version();
  if (now == _drawn) return;
  _drawn = now;

  auto& g = nav_pane->scrollbars->graphics();
  g.clear();
  // Returning after clear() leaves the overlay blank when no session is active; _drawn is already
  // stored, so this is not repeated on later frames.
  if (!s) return;
  double x0 = now.x0, ww = now.ww, H = now.h;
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
  if (now.band) {
    g.beginFill(0xEEEEEE, 0.1);
    g.drawRect(now.a, 8, now.b - now.a, H - 14);
    g.endFill();
  }
  // Where the find text is: a tick along the top edge per overview pixel that holds such frames,
  // so that an hour of frames costs at most a tick per pixel.
  if (const std::vector<std::uint32_t>* marks = marked_frames ? marked_frames() : nullptr; marks && !marks->empty()) {
    g.lineStyle(1, FIND_MARK_COLOR, 0.9);
    double last = -1;
    for (std::uint32_t k : *marks) {
      // Rounding down puts frames of one pixel on the same x, and the half centres the line on
      // that pixel. With fw = 4, f = 40 and a whole-pixel offset, frames 0 to 9 share one tick.
      // Comparing with the last x alone relies on equal positions being neighbours in the list.
      double x = std::floor(fw * (double(k) + 0.5) / f + timing_pane->cont->x()) + 0.5;
      if (x == last) continue;
      last = x;
      g.moveTo(x, 0);
      g.lineTo(x, 5);
    }
  }
}
