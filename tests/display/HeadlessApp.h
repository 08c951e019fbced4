// A headless application for tests: synthetic pointer and keys, a manual clock, pixel reads.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>

#include "display/Application.h"
#include "display/backend/HeadlessBackend.h"

namespace testing_display {

// Wraps an Application on a HeadlessBackend so that tests can feed input, move the clock and read
// pixels. Input helpers build an InputEvent and hand it to the stage at once, while advance runs
// the application's loop for a given number of milliseconds. Events pushed to the public backend
// pointer wait for that loop instead.
class HeadlessApp {
 public:
  explicit HeadlessApp(int w = 400, int h = 300, std::uint32_t bg = 0x333333) {
    display::WindowConfig c;
    c.width = w, c.height = h, c.background = bg, c.frameRate = 30;
    auto b = std::make_unique<display::HeadlessBackend>();
    // Taken before the move below, which leaves b null.
    backend = b.get();
    app = std::make_unique<display::Application>(c, std::move(b));
  }
  display::Stage& stage() { return app->stage(); }
  std::shared_ptr<display::Stage> stage_ptr() { return app->stage_ptr(); }

  void send(display::InputEvent e) { stage().handle_input(e); }
  void move(double x, double y, bool shift = false) { send(mouse(display::InputEvent::Kind::MouseMove, x, y, shift)); }
  void down(double x, double y, bool shift = false) { send(mouse(display::InputEvent::Kind::MouseDown, x, y, shift)); }
  void up(double x, double y, bool shift = false) { send(mouse(display::InputEvent::Kind::MouseUp, x, y, shift)); }
  void click(double x, double y, bool shift = false) {
    // The pointer moves to the spot before the press, as a real one would.
    move(x, y, shift);
    down(x, y, shift);
    up(x, y, shift);
  }
  void wheel(int delta) {
    display::InputEvent e;
    e.kind = display::InputEvent::Kind::Wheel;
    e.delta = delta;
    send(e);
  }
  void key(unsigned code, bool ctrl = false, bool shift = false) {
    display::InputEvent e;
    e.kind = display::InputEvent::Kind::KeyDown;
    e.keyCode = code, e.ctrl = ctrl, e.shift = shift;
    send(e);
  }
  void type(const std::string& text) {
    display::InputEvent e;
    e.kind = display::InputEvent::Kind::Text;
    e.text = text;
    send(e);
  }
  void advance(double ms) { app->advance(ms); }

  // Un-premultiplied 0xRRGGBB of the freshly rendered stage.
  std::uint32_t pixel(int x, int y) {
    cairo_surface_t* s = app->render();
    // Rows are found by stride, in bytes, because cairo may pad them beyond width * 4.
    auto* row = cairo_image_surface_get_data(s) + std::size_t(y) * cairo_image_surface_get_stride(s);
    // The mask drops the alpha byte.
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
  }

  // Not owned: app holds the back end, so this pointer is valid only as long as app lives.
  display::HeadlessBackend* backend = nullptr;
  std::unique_ptr<display::Application> app;

 private:
  static display::InputEvent mouse(display::InputEvent::Kind k, double x, double y, bool shift) {
    display::InputEvent e;
    e.kind = k, e.x = x, e.y = y, e.shift = shift;
    return e;
  }
};

// Shift 16 picks red, 8 green and 0 blue: channel(0x336699, 8) is 0x66.
inline int channel(std::uint32_t rgb, int shift) { return int((rgb >> shift) & 255); }

}  // namespace testing_display
