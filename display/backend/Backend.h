// What the application needs of a window system: a clock, input, waiting, and showing a frame.
#pragma once
#include <cairo.h>

#include <string>

#include "display/backend/InputEvent.h"

namespace display {

struct WindowConfig;

class Backend {
 public:
  virtual ~Backend() = default;
  // Opens the window (or its stand-in); throws std::runtime_error when it cannot.
  virtual void open(const WindowConfig& config) = 0;
  virtual double now_ms() = 0;
  // The next pending input, if any; never blocks.
  virtual bool poll(InputEvent& out) = 0;
  // Sleeps until `deadline_ms` on its clock or until input arrives, whichever is first.
  virtual void wait_until(double deadline_ms) = 0;
  // Shows a finished frame (an ARGB32 image of the window's size).
  virtual void present(cairo_surface_t* frame) = 0;
  virtual void set_hand_cursor(bool) {}
  virtual void set_title(const std::string&) {}
};

}  // namespace display
