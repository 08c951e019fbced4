// A mouse event with stage and local coordinates, wheel delta and modifier keys.
#pragma once
#include "display/Event.h"

namespace display {

class MouseEvent : public Event {
 public:
  static constexpr const char* MOUSE_DOWN = "mouseDown";
  static constexpr const char* MOUSE_UP = "mouseUp";
  static constexpr const char* MOUSE_MOVE = "mouseMove";
  static constexpr const char* CLICK = "click";
  static constexpr const char* MOUSE_WHEEL = "mouseWheel";
  static constexpr const char* MOUSE_OVER = "mouseOver";
  static constexpr const char* MOUSE_OUT = "mouseOut";

  explicit MouseEvent(std::string type, bool bubbles = true) : Event(std::move(type), bubbles) {}

  double stageX = 0, stageY = 0;
  double localX = 0, localY = 0;  // in the current target's space while it handles the event
  int delta = 0;                  // wheel steps, positive when turned up (away from the user)
  bool shiftKey = false, ctrlKey = false, altKey = false;
  bool buttonDown = false;
};

}  // namespace display
