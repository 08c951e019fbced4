// A key event with the classic key codes (Enter 13, Tab 9, End 35, Home 36, Left 37, ...).
#pragma once
#include <cstdint>

#include "display/Event.h"

namespace display {

class KeyboardEvent : public Event {
 public:
  static constexpr const char* KEY_DOWN = "keyDown";
  static constexpr const char* KEY_UP = "keyUp";

  explicit KeyboardEvent(std::string type) : Event(std::move(type), true) {}

  unsigned keyCode = 0;
  std::uint32_t charCode = 0;
  bool shiftKey = false, ctrlKey = false, altKey = false;
};

}  // namespace display
