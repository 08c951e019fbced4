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
  // The size the window opened at, where it differs from the one asked for (a smaller screen);
  // leaves `w` and `h` as they are otherwise.
  virtual void opened_size(int& /*w*/, int& /*h*/) {}
  virtual double now_ms() = 0;
  // The next pending input, if any; never blocks.
  virtual bool poll(InputEvent& out) = 0;
  // Sleeps until `deadline_ms` on its clock or until input arrives, whichever is first.
  virtual void wait_until(double deadline_ms) = 0;
  // Shows a finished frame (an ARGB32 image of the window's size). `changed` holds the parts
  // that differ from the frame presented before; a back end that has no earlier frame of
  // this size (the first, or after a resize) shows all of it.
  virtual void present(cairo_surface_t* frame, const std::vector<PixelRect>& changed) = 0;
  // An ARGB32 surface of this size that the back end shows without copying it (the window's
  // own pixels), for frames to be drawn straight into; null when it has none and frames come
  // in the application's own buffer. `fresh` is set when its pixels do not hold the frame
  // presented last (new, or made again after a resize). The back end owns it; it stays valid
  // until the next call.
  virtual cairo_surface_t* frame_buffer(int /*width*/, int /*height*/, bool& /*fresh*/) { return nullptr; }
  virtual void set_hand_cursor(bool) {}
  virtual void set_title(const std::string&) {}
  // Puts text on the system's clipboard (where there is one).
  virtual void set_clipboard_text(const std::string&) {}
};

}  // namespace display
