// What the application needs of a window system: a clock, input, waiting, and showing a frame.
#pragma once
#include <cairo.h>

#include <string>
#include <vector>

#include "display/PixelRect.h"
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
  // Shows a finished frame (an ARGB32 image of the window's size). `changed` holds the parts
  // that differ from the frame presented before; a back end that has no earlier frame of
  // this size (the first, or after a resize) shows all of it.
  virtual void present(cairo_surface_t* frame, const std::vector<PixelRect>& changed) = 0;
  virtual void set_hand_cursor(bool) {}
  virtual void set_title(const std::string&) {}
};

}  // namespace display
