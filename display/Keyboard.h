// The classic key codes that key events carry.
#pragma once

namespace display {

// Names the key numbers that KeyboardEvent::keyCode is declared to hold, as unsigned compile-time
// constants, so they need no instance and can serve as switch case labels.
struct Keyboard {
  static constexpr unsigned BACKSPACE = 8;
  static constexpr unsigned TAB = 9;
  static constexpr unsigned ENTER = 13;
  static constexpr unsigned SHIFT = 16;
  static constexpr unsigned CONTROL = 17;
  static constexpr unsigned ALTERNATE = 18;
  static constexpr unsigned ESCAPE = 27;
  static constexpr unsigned SPACE = 32;
  static constexpr unsigned PAGE_UP = 33;
  static constexpr unsigned PAGE_DOWN = 34;
  static constexpr unsigned END = 35;
  static constexpr unsigned HOME = 36;
  static constexpr unsigned LEFT = 37;
  static constexpr unsigned UP = 38;
  static constexpr unsigned RIGHT = 39;
  static constexpr unsigned DOWN = 40;
  // Codes stand for keys, not characters: 46 is also the ASCII full stop, so test it against
  // keyCode, not charCode.
  static constexpr unsigned DELETE = 46;
  static constexpr unsigned A = 65;
};

}  // namespace display
