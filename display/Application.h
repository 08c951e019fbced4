// The application: owns the window's back end and the stage, and runs the frame loop.
#pragma once
#include <cairo.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display/AEL.h"
#include "display/Stage.h"
#include "display/WindowConfig.h"
#include "display/backend/Backend.h"

namespace display {

class Application {
 public:
  // Opens the window through `backend` (headless when null) and makes the stage.
  Application(const WindowConfig& config, std::unique_ptr<Backend> backend = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Makes the window, calls `ready` once it and the stage exist, and runs the frame loop
  // until quit(); returns the exit code.
  static int launch(const WindowConfig& config, const std::function<void(Application&)>& ready,
                    std::unique_ptr<Backend> backend = nullptr);
  static Application* current();
  Stage& stage() { return *_stage; }
  const std::shared_ptr<Stage>& stage_ptr() const { return _stage; }
  Backend& backend() { return *_backend; }
  // The listeners added through AEL, removed once their objects have left the stage for good.
  AEL& listeners() { return _listeners; }
  const WindowConfig& config() const { return _config; }

  // Runs until quit(); returns the exit code.
  int run();
  void quit(int code = 0);
  bool quitting() const { return _quit; }
  // Lets run() be entered again after quit().
  void resume() { _quit = false; }
  // One pass of the loop: input, due timers and sockets, and the frame when it is due.
  void step();
  // Moves a manual clock forward by `ms`, running every timer and frame that falls due on
  // the way (headless back end).
  void advance(double ms);
  // Runs one frame now, whatever the clock says.
  void run_frame();

  // Brings the frame buffer up to date now and returns it (ARGB32, stage size): only the parts
  // whose picture changed since the last render are drawn again (all of it with damage
  // tracking off, or for a new buffer).
  cairo_surface_t* render();
  // Draws all of the frame buffer again, whatever changed.
  cairo_surface_t* render_full();
  // Off: every render draws the whole stage (to compare, or to measure).
  void set_damage_tracking(bool on) { _damage_tracking = on; }
  bool damage_tracking() const { return _damage_tracking; }
  // The rectangles the last render drew.
  const std::vector<PixelRect>& last_damage() const { return _last_damage; }
  // Throws std::runtime_error when the file cannot be written.
  void snapshot_png(const std::string& path);
  std::uint64_t frames() const { return _frames; }
  std::uint64_t renders() const { return _renders; }

  // The directory of the running executable ("" when unknown).
  static std::string executable_dir();
  // Changes the working directory there; a failure is ignored, as start-up wants.
  static void set_working_directory_to_executable();

 private:
  void process_input();
  void frame();
  WindowConfig _config;
  std::unique_ptr<Backend> _backend;
  AEL _listeners;
  std::shared_ptr<Stage> _stage;
  cairo_surface_t* _own = nullptr;      // the frame buffer when the back end lends none
  cairo_surface_t* _surface = nullptr;  // the frame buffer in use: _own or the back end's
  double _interval_ms;
  double _next_frame_ms = 0;
  bool _quit = false;
  int _exit_code = 0;
  std::uint64_t _frames = 0, _renders = 0;
  bool _damage_tracking = true;
  std::vector<PixelRect> _last_damage;
  std::vector<PixelRect> _unshown;  // drawn into the frame buffer, not yet presented
  bool _hand = false;
};

}  // namespace display
