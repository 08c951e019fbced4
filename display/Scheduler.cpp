#include "display/Scheduler.h"

#include <algorithm>

#include "display/Event.h"
#include "display/EventDispatcher.h"
#include "display/Timer.h"

namespace display {

Scheduler& Scheduler::instance() {
  static Scheduler s;
  return s;
}

void Scheduler::watch_enter_frame(std::weak_ptr<EventDispatcher> d) {
  auto p = d.lock();
  if (!p) return;
  for (auto& w : _enter_frame)
    if (!w.owner_before(d) && !d.owner_before(w)) return;
  _enter_frame.push_back(std::move(d));
}

void Scheduler::dispatch_enter_frame() {
  // Objects that start listening during the broadcast hear from the next frame on.
  std::size_t n = _enter_frame.size();
  for (std::size_t i = 0; i < n && i < _enter_frame.size(); ++i) {
    auto p = _enter_frame[i].lock();
    if (!p || !p->hasEventListener(Event::ENTER_FRAME)) continue;
    Event e(Event::ENTER_FRAME);
    p->dispatch_at_target(e);
  }
  _enter_frame.erase(std::remove_if(_enter_frame.begin(), _enter_frame.end(),
                                    [](const std::weak_ptr<EventDispatcher>& w) {
                                      auto p = w.lock();
                                      return !p || !p->hasEventListener(Event::ENTER_FRAME);
                                    }),
                     _enter_frame.end());
}

void Scheduler::start_timer(std::shared_ptr<Timer> t) {
  if (std::find(_timers.begin(), _timers.end(), t) == _timers.end()) _timers.push_back(std::move(t));
}

void Scheduler::stop_timer(Timer* t) {
  _timers.erase(std::remove_if(_timers.begin(), _timers.end(), [&](auto& p) { return p.get() == t; }),
                _timers.end());
}

void Scheduler::run_timers() {
  // Each pass fires the earliest due timer; a timer that is late fires once and is
  // rescheduled from now, so a stalled loop does not release a burst afterwards.
  for (int guard = 0; guard < 10000; ++guard) {
    std::shared_ptr<Timer> best;
    for (auto& t : _timers)
      if (t->running() && t->due() <= _now && (!best || t->due() < best->due())) best = t;
    if (!best) return;
    best->fire();
  }
}

double Scheduler::next_timer_due() const {
  double best = -1;
  for (auto& t : _timers)
    if (t->running() && (best < 0 || t->due() < best)) best = t->due();
  return best;
}

void Scheduler::reset() {
  auto timers = _timers;
  _timers.clear();
  for (auto& t : timers) t->stop();
  _enter_frame.clear();
  _dirty = true;
}

}  // namespace display
