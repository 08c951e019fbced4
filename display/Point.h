// A point or vector in some display object's coordinate space.
#pragma once

namespace display {

struct Point {
  double x = 0;
  double y = 0;
  Point() = default;
  Point(double x_, double y_) : x(x_), y(y_) {}
};

}  // namespace display
