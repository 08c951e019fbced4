// Numbered one-shot and repeating timers on the frame loop; ids are list positions and never reused.
#pragma once
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "display/Timer.h"

class GlobalTimer {
 public:
  using Args = std::vector<std::any>;
  using Function = std::function<void(const Args&)>;

  // Every timer made so far; a cleared one leaves null in its slot.
  static std::vector<std::shared_ptr<display::Timer>> timers;

  // Calls `fn` every `ms` milliseconds; with no argument list it is called with none.
  static int setInterval(std::function<void()> fn, int ms);
  static int setInterval(Function fn, int ms, std::optional<Args> args);
  // As setInterval, but fires once and then clears its own id.
  static int setTimeout(std::function<void()> fn, int ms);
  static int setTimeout(Function fn, int ms, std::optional<Args> args);
  // Stops the timer with that id; a cleared or unknown id changes nothing.
  static void clearInterval(int id);
  static void clearTimeout(int id) { clearInterval(id); }

 private:
  static int start(Function fn, int ms, std::optional<Args> args, bool once);
};
