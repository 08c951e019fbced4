// A framework timer run by the frame loop: fires "timer" every delay ms, repeatCount times (0 = forever).
#pragma once
#include <memory>

#include "display/EventDispatcher.h"

namespace display {

class Timer : public EventDispatcher {
 public:
  static constexpr const char* TIMER = "timer";
  static constexpr const char* TIMER_COMPLETE = "timerComplete";

  static std::shared_ptr<Timer> create(double delay_ms, int repeatCount = 0) {
    return std::shared_ptr<Timer>(new Timer(delay_ms, repeatCount));
  }

  void start();
  void stop();
  void reset();
  bool running() const { return _running; }
  double delay() const { return _delay; }
  int repeatCount() const { return _repeat; }
  int currentCount() const { return _count; }

  // Called by the scheduler when the timer is due.
  void fire();
  double due() const { return _due; }

 private:
  Timer(double delay_ms, int repeatCount) : _delay(delay_ms < 0 ? 0 : delay_ms), _repeat(repeatCount) {}
  double _delay;
  int _repeat;
  int _count = 0;
  bool _running = false;
  double _due = 0;
};

}  // namespace display
