// The launcher's document object: the splash picture with the version line, and the launch of the profiler.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "display/Bitmap.h"
#include "display/Listener.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "display/Timer.h"
#include "sys/Version.h"

namespace splash {

class Main : public display::Sprite {
 public:
  static constexpr double LAUNCH_AFTER_MS = 2000;
  // How long the window stays after a launch: long enough after the timer for the profiler's
  // window to begin to appear, at once after a press (the user asked to get on).
  static constexpr double EXIT_AFTER_TIMER_MS = 250;
  static constexpr double EXIT_AFTER_PRESS_MS = 1;
  static constexpr const char* VERSION = "v " LUMORA_VERSION;

  // Starts the profiler; returns "" when it started, otherwise why it did not.
  using StartProfiler = std::function<std::string()>;

  // Shows the picture and the version line, and launches after LAUNCH_AFTER_MS or on the
  // first mouse press. The caller adds the result to the stage's root.
  static std::shared_ptr<Main> create(StartProfiler start_profiler);
  ~Main() override;

  std::shared_ptr<display::Bitmap> picture;
  std::shared_ptr<display::TextField> version_line;
  // Why the profiler could not be started, over the picture; null while nothing failed.
  std::shared_ptr<display::Sprite> failure;

 protected:
  Main() = default;

 private:
  void build();
  // `by_press`: a mouse press asked for it rather than the timer.
  void launch(bool by_press);
  void show_failure(const std::string& why);

  StartProfiler _start_profiler;
  display::Listener _launch_on_press;
  display::Listener _close_on_press;
  std::shared_ptr<display::Timer> _launch_timer;
  std::shared_ptr<display::Timer> _exit_timer;
  bool _launched = false;
};

}  // namespace splash
