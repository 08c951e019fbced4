// One input happening as a back end reports it (pointer, wheel, keys, text, window size).
#pragma once
#include <cstdint>
#include <string>

namespace display {

struct InputEvent {
  enum class Kind { MouseMove, MouseDown, MouseUp, Wheel, KeyDown, KeyUp, Text, Resize, Expose, Quit, MouseLeave, DropFile };
  Kind kind = Kind::MouseMove;
  double x = 0, y = 0;      // pointer position in stage pixels
  int delta = 0;            // wheel steps, positive up
  unsigned keyCode = 0;     // classic key code
  std::uint32_t charCode = 0;
  bool shift = false, ctrl = false, alt = false;
  std::string text;         // typed text, or a dropped file's path (UTF-8)
  int width = 0, height = 0;  // new window size
};

}  // namespace display
