// Starts and runs tweens once per frame; a new tween can replace running ones on the same properties.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display/Tween.h"

namespace display {

class DisplayObject;

class Tweener {
 public:
  // Animates `props` (x, y, alpha, rotation, scaleX, scaleY, width, height) of `target` to
  // their values in `duration` seconds, easing out. With `overwrite`, running and waiting
  // tweens of the same target lose those properties (and end when none is left).
  static Tween& tween(const std::shared_ptr<DisplayObject>& target, double duration,
                      const std::map<std::string, double>& props, bool overwrite = true);
  // Stops every tween of the target without completing it.
  static void stop(const DisplayObject* target);
  static void update(double now_ms);
  static std::size_t running();
  static void reset();

 private:
  static std::vector<std::shared_ptr<Tween>>& list();
};

}  // namespace display
