#include "display/Application.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "display/DamageTracker.h"
#include "display/Renderer.h"
#include "display/Scheduler.h"
#include "display/Socket.h"
#include "display/Tweener.h"
#include "display/backend/HeadlessBackend.h"

namespace display {

namespace {
Application* g_current = nullptr;
}

Application::Application(const WindowConfig& config, std::unique_ptr<Backend> backend)
    : _config(config), _backend(backend ? std::move(backend) : std::make_unique<HeadlessBackend>()) {
  // A new application starts with no timers, tweens or frame listeners of an earlier one.
  Scheduler::instance().reset();
  Tweener::reset();
  _backend->open(_config);
  _backend->opened_size(_config.width, _config.height);
  _stage = Stage::create(_config.width, _config.height, _config.background);
  _stage->frameRate(_config.frameRate);
  _interval_ms = 1000.0 / _stage->frameRate();
  Scheduler::instance().set_now(_backend->now_ms());
  _next_frame_ms = _backend->now_ms();
  g_current = this;
}

Application::~Application() {
  if (_own) cairo_surface_destroy(_own);
  Tweener::reset();
  Scheduler::instance().reset();
  if (g_current == this) g_current = nullptr;
}

Application* Application::current() { return g_current; }

int Application::launch(const WindowConfig& config, const std::function<void(Application&)>& ready,
                        std::unique_ptr<Backend> backend) {
  Application app(config, std::move(backend));
  if (ready) ready(app);
  return app.run();
}

void Application::quit(int code) {
  _quit = true;
  _exit_code = code;
}

void Application::process_input() {
  InputEvent in;
  while (_backend->poll(in)) {
    if (in.kind == InputEvent::Kind::Quit) {
      quit(0);
      continue;
    }
    _stage->handle_input(in);
    if (_stage->hand_cursor() != _hand) {
      _hand = _stage->hand_cursor();
      _backend->set_hand_cursor(_hand);
    }
  }
}

cairo_surface_t* Application::render() {
  int w = std::max(1, _stage->stageWidth()), h = std::max(1, _stage->stageHeight());
  DamageTracker& tracker = _stage->damage_tracker();
  // Drawn straight into the window's pixels where the back end lends them: no copy to show.
  bool fresh = false;
  cairo_surface_t* target = _backend->frame_buffer(w, h, fresh);
  if (!target) {
    if (!_own || cairo_image_surface_get_width(_own) != w || cairo_image_surface_get_height(_own) != h) {
      if (_own) cairo_surface_destroy(_own);
      _own = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      fresh = true;
    }
    target = _own;
  }
  if (fresh || target != _surface) tracker.invalidate_all();
  _surface = target;
  if (!_damage_tracking) tracker.invalidate_all();
  // The walk runs every time, so that the records always describe what the buffer holds.
  _last_damage = tracker.collect(*_stage);
  // Pictures that only moved are moved first; what that uncovers is among the rectangles.
  for (const DamageTracker::Move& mv : tracker.moves()) {
    Renderer::move_pixels(_surface, mv.area, mv.dx, mv.dy);
    _unshown.push_back(mv.area);
  }
  if (!_last_damage.empty()) Renderer::render_stage(*_stage, _surface, &_last_damage);
  for (const PixelRect& r : _last_damage) _unshown.push_back(r);
  // Renders between presents (a test reading pixels) add up; a whole frame ends the list.
  if (_unshown.size() > DamageTracker::MAX_RECTS) {
    PixelRect box;
    for (const PixelRect& r : _unshown) box = box.united(r);
    _unshown.assign(1, box);
  }
  ++_renders;
  return _surface;
}

cairo_surface_t* Application::render_full() {
  _stage->damage_tracker().invalidate_all();
  return render();
}

void Application::frame() {
  ++_frames;
  Scheduler& s = Scheduler::instance();
  s.dispatch_enter_frame();
  Tweener::update(s.now_ms());
  Socket::flush_all();
  // Only a changed picture is drawn again: an idle window costs next to nothing.
  if (s.dirty()) {
    s.clear_dirty();
    render();
    // A change that moved no pixel (a drawing made again the same) shows nothing new.
    if (!_unshown.empty()) {
      _backend->present(_surface, _unshown);
      _unshown.clear();
    }
  }
}

void Application::run_frame() { frame(); }

void Application::step() {
  Scheduler& s = Scheduler::instance();
  s.set_now(_backend->now_ms());
  process_input();
  Socket::pump_all();
  s.run_timers();
  double now = _backend->now_ms();
  s.set_now(now);
  if (now >= _next_frame_ms) {
    frame();
    _next_frame_ms += _interval_ms;
    // After a stall the loop picks up the rhythm from now rather than racing to catch up.
    if (_next_frame_ms <= now) _next_frame_ms = now + _interval_ms;
  }
}

int Application::run() {
  while (!_quit) {
    step();
    if (_quit) break;
    double deadline = _next_frame_ms;
    double t = Scheduler::instance().next_timer_due();
    if (t >= 0) deadline = std::min(deadline, t);
    // Sockets are served at least every few milliseconds while any is open.
    if (Socket::open_count() > 0) deadline = std::min(deadline, _backend->now_ms() + 4);
    _backend->wait_until(deadline);
  }
  return _exit_code;
}

void Application::advance(double ms) {
  auto* hb = dynamic_cast<HeadlessBackend*>(_backend.get());
  if (!hb) throw std::logic_error("advance needs the headless back end");
  double end = hb->now_ms() + ms;
  step();
  while (true) {
    double next = _next_frame_ms;
    double t = Scheduler::instance().next_timer_due();
    if (t >= 0) next = std::min(next, t);
    if (next > end) break;
    hb->set_now(std::max(next, hb->now_ms()));
    step();
  }
  hb->set_now(end);
  step();
}

void Application::snapshot_png(const std::string& path) {
  cairo_surface_t* s = render();
  if (cairo_surface_write_to_png(s, path.c_str()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("cannot write " + path);
}

std::string Application::executable_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.parent_path().string() + "/";
}

void Application::set_working_directory_to_executable() {
  std::string d = executable_dir();
  if (d.empty()) return;
  std::error_code ec;
  std::filesystem::current_path(d, ec);
}

}  // namespace display
