// What the damage tracker saw of one display object at its last pass: where it was drawn and how.
#pragma once
#include <cstdint>

#include "display/Rectangle.h"

namespace display {

class DisplayObject;

struct DamageRecord {
  std::uint64_t pass = 0;    // the tracker pass that last found the object drawn (0: not drawn)
  std::uint64_t key = 0;     // its own properties, effects and device placement at that pass
  std::uint64_t content = 0; // its own drawing's version then
  std::uint64_t still = 0;   // with a scroll window: all of the key but where the window looks
  double scroll_x = 0, scroll_y = 0;  // where the window looked then
  Rectangle painted;         // device area its subtree covered then, effects included, clipped
  Rectangle extent;          // the same before its ancestors' scroll rectangles clip it
  const DisplayObject* parent = nullptr;
  int index = 0;             // its place among its parent's children then
};

}  // namespace display
