#include "display/FPS.h"

#include <cmath>

#include "display/Scheduler.h"

namespace display {

std::shared_ptr<FPS> FPS::create(double x, double y, std::uint32_t color) {
  auto f = std::shared_ptr<FPS>(new FPS());
  f->x(x);
  f->y(y);
  f->selectable(false);
  f->mouseEnabled(false);
  f->defaultTextFormat(TextFormat("_sans", 12, color));
  f->text("FPS:");
  std::weak_ptr<FPS> w = f;
  f->addEventListener(Event::ENTER_FRAME, Listener([w](Event&) {
                        if (auto p = w.lock()) p->on_frame();
                      }));
  return f;
}

void FPS::on_frame() {
  double now = Scheduler::instance().now_ms();
  _times.push_back(now);
  while (!_times.empty() && _times.front() <= now - 1000) _times.pop_front();
  // The rate from the mean frame interval over the last second: a frame that lands a little
  // early or late does not flip the figure (and each flip would cost a full redraw).
  int n = static_cast<int>(_times.size());
  if (n >= 2) n = static_cast<int>(std::lround((n - 1) * 1000.0 / (_times.back() - _times.front())));
  // The text changes only with the figure, so a steady rate costs no redraw.
  if (n != _current) {
    _current = n;
    text("FPS: " + std::to_string(n));
  }
}

}  // namespace display
