// A 2D affine transform (a b c d tx ty), mapping x' = a x + c y + tx, y' = b x + d y + ty.
#pragma once
#include <cmath>

#include "display/Point.h"
#include "display/Rectangle.h"

namespace display {

struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

  Matrix() = default;
  Matrix(double a_, double b_, double c_, double d_, double tx_, double ty_)
      : a(a_), b(b_), c(c_), d(d_), tx(tx_), ty(ty_) {}

  void identity() { *this = Matrix(); }
  // Applies `m` after this transform.
  void concat(const Matrix& m) {
    Matrix r(a * m.a + b * m.c, a * m.b + b * m.d, c * m.a + d * m.c, c * m.b + d * m.d,
             tx * m.a + ty * m.c + m.tx, tx * m.b + ty * m.d + m.ty);
    *this = r;
  }
  void translate(double dx, double dy) {
    tx += dx;
    ty += dy;
  }
  void scale(double sx, double sy) { concat(Matrix(sx, 0, 0, sy, 0, 0)); }
  void rotate(double radians) {
    double cs = std::cos(radians), sn = std::sin(radians);
    concat(Matrix(cs, sn, -sn, cs, 0, 0));
  }
  // The box a linear gradient spans: the gradient's own -819.2..819.2 range mapped onto
  // a width x height box at (tx, ty), turned by `rotation` about the box centre.
  void createGradientBox(double width, double height, double rotation = 0, double tx_ = 0, double ty_ = 0) {
    double cs = std::cos(rotation), sn = std::sin(rotation);
    a = cs * width / 1638.4;
    b = sn * height / 1638.4;
    c = -sn * width / 1638.4;
    d = cs * height / 1638.4;
    tx = tx_ + width / 2;
    ty = ty_ + height / 2;
  }
  // Finite and not flat: a placement that can be drawn and hit-tested (cairo refuses any other,
  // and a refused transform would stop the rest of the frame from drawing).
  bool invertible() const {
    double det = a * d - b * c;
    return std::isfinite(det) && det != 0 && std::isfinite(tx) && std::isfinite(ty);
  }
  void invert() {
    double det = a * d - b * c;
    if (det == 0) {
      *this = Matrix(0, 0, 0, 0, -tx, -ty);
      return;
    }
    Matrix r(d / det, -b / det, -c / det, a / det, (c * ty - d * tx) / det, (b * tx - a * ty) / det);
    *this = r;
  }
  Matrix inverted() const {
    Matrix m = *this;
    m.invert();
    return m;
  }
  Point transformPoint(const Point& p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  // Axis-aligned bounds of a transformed rectangle.
  Rectangle transformRect(const Rectangle& r) const {
    if (r.isEmpty()) return {};
    Point p[4] = {transformPoint({r.x, r.y}), transformPoint({r.right(), r.y}),
                  transformPoint({r.x, r.bottom()}), transformPoint({r.right(), r.bottom()})};
    double l = p[0].x, t = p[0].y, rr = p[0].x, bb = p[0].y;
    for (auto& q : p) {
      l = std::fmin(l, q.x);
      t = std::fmin(t, q.y);
      rr = std::fmax(rr, q.x);
      bb = std::fmax(bb, q.y);
    }
    return {l, t, rr - l, bb - t};
  }
};

}  // namespace display
