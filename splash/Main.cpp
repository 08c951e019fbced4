#include "splash/Main.h"

#include <cmath>

#include "display/Application.h"
#include "display/MouseEvent.h"
#include "display/TextFormat.h"
#include "splash/Splash.h"
#include "sys/Log.h"

namespace splash {

namespace {

void quit(int code) {
  if (auto* app = display::Application::current()) app->quit(code);
}

std::shared_ptr<display::TextField> label(const display::TextFormat& f, const std::string& text, double x,
                                          double y, double w) {
  auto t = display::TextField::create();
  t->defaultTextFormat(f);
  t->selectable(false);
  t->text(text);
  t->x(x);
  t->y(y);
  t->width(w);
  t->height(std::ceil(t->textHeight()) + 2 * display::TextField::GUTTER);
  return t;
}

// `text` shortened until `field` shows it within `max_width`. What a reader needs are the
// start of a path and its end (the file name and the reason after it), so the cut eats the
// folders before the last "/" first. Cuts fall between characters, never inside a UTF-8 one.
void fit(display::TextField& field, const std::string& text, double max_width) {
  auto inside = [&](std::size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  field.text(text);
  auto slash = text.rfind('/');
  std::size_t head = slash == std::string::npos || slash == 0 ? text.size() / 2 : slash;
  while (inside(head)) --head;
  std::size_t tail_from = head;
  while (field.textWidth() > max_width && tail_from < text.size()) {
    if (head > 0) {
      do --head; while (head > 0 && inside(head));
    } else {
      do ++tail_from; while (inside(tail_from));
    }
    field.text(text.substr(0, head) + "\u2026" + text.substr(tail_from));
  }
}

}  // namespace

std::shared_ptr<Main> Main::create(StartProfiler start_profiler) {
  auto m = std::shared_ptr<Main>(new Main());
  m->_start_profiler = std::move(start_profiler);
  m->build();
  return m;
}

void Main::build() {
  picture = display::Bitmap::create(Splash::bitmap_data());
  addChild(picture);

  version_line = display::TextField::create();
  display::TextFormat version_format(Splash::VERSION_FONT, 14, 0xeeeeee, {}, display::TextFormat::CENTER);
  version_line->defaultTextFormat(version_format);
  version_line->text(VERSION);
  // The part after " - " (a build note) is set back in grey. A plain release has none: the
  // range then starts at -1, which our text field takes as empty.
  std::string text = version_line->text();
  auto dash = text.find(" - ");
  int from = dash == std::string::npos ? -1 : int(dash);
  version_line->setTextFormat(display::TextFormat(Splash::VERSION_FONT, 14, 0x777777), from, version_line->length());
  version_line->width(version_line->textWidth() * 1.1);
  version_line->x(Splash::WIDTH * 0.5 - version_line->width() * 0.5);
  version_line->y(Splash::HEIGHT - version_line->textHeight() * 2.25);
  addChild(version_line);

  // The listeners hold `this`; the timers they sit on stop when Main goes.
  _launch_on_press = [this](display::Event&) { launch(true); };
  _launch_timer = display::Timer::create(LAUNCH_AFTER_MS, 1);
  _launch_timer->addEventListener(display::Timer::TIMER, [this](display::Event&) { launch(false); });
  _launch_timer->start();
  addEventListener(display::MouseEvent::MOUSE_DOWN, _launch_on_press);
}

Main::~Main() {
  if (_launch_timer) _launch_timer->stop();
  if (_exit_timer) _exit_timer->stop();
}

void Main::launch(bool by_press) {
  removeEventListener(display::MouseEvent::MOUSE_DOWN, _launch_on_press);
  // A press launches while the 2 s timer still runs; whichever comes second finds the work done.
  if (_launched) return;
  _launched = true;
  sys::log(by_press ? "Starting lumoraMain on a mouse press" : "Starting lumoraMain after 2 s");
  std::string why = _start_profiler ? _start_profiler() : std::string("nothing to start");
  if (!why.empty()) {
    show_failure(why);
    return;
  }
  _exit_timer = display::Timer::create(by_press ? EXIT_AFTER_PRESS_MS : EXIT_AFTER_TIMER_MS, 1);
  _exit_timer->addEventListener(display::Timer::TIMER, [](display::Event&) { quit(0); });
  _exit_timer->start();
}

void Main::show_failure(const std::string& why) {
  sys::log("Could not start the profiler: " + why);
  // Over the picture, where it cannot be missed; the window stays until the user has read it.
  const double x = 35, y = 226, w = Splash::WIDTH - 2 * x, h = 136, pad = 18;
  failure = display::Sprite::create();
  failure->graphics().lineStyle(2, 0xDD5522);
  failure->graphics().beginFill(0x101215, 0.94);
  failure->graphics().drawRoundRect(0, 0, w, h, 12);
  failure->graphics().endFill();
  failure->x(x);
  failure->y(y);
  failure->addChild(label(display::TextFormat("Droid Sans Bold", 17, 0xffffff), "Lumora could not start the profiler",
                          pad, pad - 4, w - 2 * pad));
  auto detail = label(display::TextFormat(Splash::VERSION_FONT, 13, 0xeeeeee), why, pad, pad + 32, w - 2 * pad);
  fit(*detail, why, w - 2 * pad - 2 * display::TextField::GUTTER);
  failure->addChild(detail);
  failure->addChild(label(display::TextFormat("Droid Sans", 14, 0xaaaaaa),
                          "Check that lumoraMain is installed beside lumoraSplash.", pad, pad + 60, w - 2 * pad));
  failure->addChild(label(display::TextFormat("Droid Sans", 14, 0xaaaaaa), "Click to close this window.", pad,
                          pad + 82, w - 2 * pad));
  addChild(failure);
  // The press that launched is still being delivered; the listener counts from the next one.
  _close_on_press = [](display::Event&) { quit(1); };
  addEventListener(display::MouseEvent::MOUSE_DOWN, _close_on_press);
}

}  // namespace splash
