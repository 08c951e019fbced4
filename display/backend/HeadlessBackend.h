// A back end with no window: a manual clock and queued synthetic input, for tests and tools.
#pragma once
#include <deque>
#include <string>

#include "display/backend/Backend.h"

namespace display {

class HeadlessBackend : public Backend {
 public:
  void open(const WindowConfig&) override {}
  double now_ms() override { return _now; }
  bool poll(InputEvent& out) override;
  // The clock only moves when told: waiting jumps straight to the deadline.
  void wait_until(double deadline_ms) override {
    if (deadline_ms > _now) _now = deadline_ms;
  }
  void present(cairo_surface_t*, const std::vector<PixelRect>& changed) override {
    ++_presented;
    _last_changed = changed;
  }
  void set_hand_cursor(bool on) override { _hand = on; }
  void set_clipboard_text(const std::string& text) override { _clipboard = text; }

  void push(const InputEvent& e) { _queue.push_back(e); }
  // A file dropped on the window, as the window system reports it.
  void drop_file(const std::string& path) {
    InputEvent e;
    e.kind = InputEvent::Kind::DropFile;
    e.text = path;
    push(e);
  }
  const std::string& clipboard() const { return _clipboard; }
  void set_now(double ms) { _now = ms; }
  int presented() const { return _presented; }
  // The parts the last present said had changed.
  const std::vector<PixelRect>& last_changed() const { return _last_changed; }
  bool hand_cursor() const { return _hand; }

 private:
  double _now = 0;
  std::deque<InputEvent> _queue;
  int _presented = 0;
  std::vector<PixelRect> _last_changed;
  bool _hand = false;
  std::string _clipboard;
};

}  // namespace display
