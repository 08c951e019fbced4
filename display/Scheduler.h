// The frame loop's shared state: the clock, the redraw flag, running timers and frame listeners.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace display {

class EventDispatcher;
class Timer;

class Scheduler {
 public:
  static Scheduler& instance();

  // Milliseconds on the application's clock (manual in the headless back end).
  double now_ms() const { return _now; }
  void set_now(double ms) { _now = ms; }

  // Anything that changes the picture calls this; the next frame redraws once.
  void invalidate() { _dirty = true; }
  bool dirty() const { return _dirty; }
  void clear_dirty() { _dirty = false; }

  void watch_enter_frame(std::weak_ptr<EventDispatcher> d);
  // Sends one "enterFrame" to every object that listens for it, in the order they started.
  void dispatch_enter_frame();

  void start_timer(std::shared_ptr<Timer> t);
  void stop_timer(Timer* t);
  // Fires every timer that is due at now_ms(), in due order.
  void run_timers();
  // Time of the earliest running timer, or a negative number when none runs.
  double next_timer_due() const;

  // Forgets every timer and frame listener (a new application starts clean).
  void reset();

 private:
  double _now = 0;
  bool _dirty = true;
  std::vector<std::weak_ptr<EventDispatcher>> _enter_frame;
  std::vector<std::shared_ptr<Timer>> _timers;
};

}  // namespace display
