// An axis-aligned rectangle (x, y, width, height), used for bounds, fills and scroll rectangles.
#pragma once
#include <algorithm>

namespace display {

struct Rectangle {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  Rectangle() = default;
  Rectangle(double x_, double y_, double w, double h) : x(x_), y(y_), width(w), height(h) {}

  double left() const { return x; }
  double top() const { return y; }
  double right() const { return x + width; }
  double bottom() const { return y + height; }
  // A size that is not a number counts as empty.
  bool isEmpty() const { return !(width > 0) || !(height > 0); }
  bool contains(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }

  // Union that ignores empty rectangles, so an empty start value collects nothing.
  Rectangle unionWith(const Rectangle& o) const {
    if (o.isEmpty()) return *this;
    if (isEmpty()) return o;
    double l = std::min(x, o.x), t = std::min(y, o.y);
    double r = std::max(right(), o.right()), b = std::max(bottom(), o.bottom());
    return {l, t, r - l, b - t};
  }
  // The box around both, zero-sized rectangles included (a line's bounds still count).
  Rectangle cover(const Rectangle& o) const {
    double l = std::min(x, o.x), t = std::min(y, o.y);
    double r = std::max(right(), o.right()), b = std::max(bottom(), o.bottom());
    return {l, t, r - l, b - t};
  }
  Rectangle intersection(const Rectangle& o) const {
    double l = std::max(x, o.x), t = std::max(y, o.y);
    double r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    if (!(r > l) || !(b > t)) return {};
    return {l, t, r - l, b - t};
  }
  bool operator==(const Rectangle&) const = default;
};

}  // namespace display
