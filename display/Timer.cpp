#include "display/Timer.h"

#include "display/Scheduler.h"

namespace display {

void Timer::start() {
  if (_running) return;
  _running = true;
  _due = Scheduler::instance().now_ms() + _delay;
  Scheduler::instance().start_timer(std::static_pointer_cast<Timer>(shared_from_this()));
}

void Timer::stop() {
  if (!_running) return;
  _running = false;
  Scheduler::instance().stop_timer(this);
}

void Timer::reset() {
  stop();
  _count = 0;
}

void Timer::fire() {
  auto keep = shared_from_this();
  double now = Scheduler::instance().now_ms();
  _due += _delay;
  // A zero delay repeats once per millisecond at most, so it cannot hold the loop.
  if (_due <= now) _due = now + (_delay > 1 ? _delay : 1);
  ++_count;
  bool last = _repeat > 0 && _count >= _repeat;
  if (last) stop();
  Event e(TIMER);
  dispatch_at_target(e);
  if (last) {
    Event c(TIMER_COMPLETE);
    dispatch_at_target(c);
  }
}

}  // namespace display
