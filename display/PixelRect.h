// A whole-pixel rectangle of the frame buffer: a part of the window to draw or show again.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "display/Rectangle.h"

namespace display {

struct PixelRect {
  int x = 0, y = 0, w = 0, h = 0;

  PixelRect() = default;
  PixelRect(int x_, int y_, int w_, int h_) : x(x_), y(y_), w(w_), h(h_) {}
  // The whole pixels that `r` touches, within a width x height frame.
  static PixelRect covering(const Rectangle& r, int width, int height) {
    if (r.isEmpty()) return {};
    double l = std::max(0.0, std::floor(r.x)), t = std::max(0.0, std::floor(r.y));
    double rr = std::min(double(width), std::ceil(r.right())), b = std::min(double(height), std::ceil(r.bottom()));
    if (!(rr > l) || !(b > t)) return {};
    return {int(l), int(t), int(rr - l), int(b - t)};
  }

  bool empty() const { return w <= 0 || h <= 0; }
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  std::int64_t area() const { return empty() ? 0 : std::int64_t(w) * h; }
  PixelRect united(const PixelRect& o) const {
    if (o.empty()) return *this;
    if (empty()) return o;
    int l = std::min(x, o.x), t = std::min(y, o.y);
    return {l, t, std::max(right(), o.right()) - l, std::max(bottom(), o.bottom()) - t};
  }
  std::int64_t overlap(const PixelRect& o) const {
    int l = std::max(x, o.x), t = std::max(y, o.y);
    int r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
    return (r > l && b > t) ? std::int64_t(r - l) * (b - t) : 0;
  }
  Rectangle rect() const { return {double(x), double(y), double(w), double(h)}; }
  bool operator==(const PixelRect&) const = default;
};

}  // namespace display
