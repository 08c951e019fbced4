// Recorded vector drawing commands (fills, gradients, lines, shapes), replayed with cairo.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "display/Matrix.h"
#include "display/Rectangle.h"

namespace display {

class Graphics {
 public:
  static constexpr const char* LINEAR = "linear";
  static constexpr const char* RADIAL = "radial";

  void clear();
  // No thickness (NaN) ends the line; thickness 0 is a hairline.
  void lineStyle(double thickness = std::numeric_limits<double>::quiet_NaN(), std::uint32_t color = 0,
                 double alpha = 1);
  void beginFill(std::uint32_t color, double alpha = 1);
  // Colours and alphas per stop, ratios 0..255 along the gradient; `matrix` maps the
  // gradient's -819.2..819.2 span onto the shape (see Matrix::createGradientBox).
  void beginGradientFill(const std::string& type, const std::vector<std::uint32_t>& colors,
                         const std::vector<double>& alphas, const std::vector<double>& ratios,
                         const Matrix& matrix = Matrix());
  void endFill();
  void moveTo(double x, double y);
  void lineTo(double x, double y);
  void drawRect(double x, double y, double w, double h);
  // The corner size is the diameter of the corner ellipse, as in the framework.
  void drawRoundRect(double x, double y, double w, double h, double ellipseWidth,
                     double ellipseHeight = std::numeric_limits<double>::quiet_NaN());
  void drawCircle(double x, double y, double radius);

  bool empty() const { return _cmds.empty(); }
  std::uint64_t version() const { return _version; }
  Rectangle bounds() const { return _bounds; }
  void render(cairo_t* cr) const;
  bool hit(double x, double y) const;

 private:
  enum class Op { LineStyle, Fill, Gradient, EndFill, Move, Line, Rect, RoundRect, Circle };
  struct Cmd {
    Op op;
    double v[6] = {0, 0, 0, 0, 0, 0};
    std::uint32_t color = 0;
    int gradient = -1;
  };
  struct Gradient {
    bool radial;
    std::vector<std::uint32_t> colors;
    std::vector<double> alphas, ratios;
    Matrix matrix;
  };
  void add_bounds(double l, double t, double r, double b);
  void snap_gradient(const Gradient& g, Matrix& inv) const;
  void touch();
  void replay(cairo_t* cr, bool hit_test, double hx, double hy, bool* hit) const;

  std::vector<Cmd> _cmds;
  std::vector<Gradient> _gradients;
  Rectangle _bounds;
  bool _have_bounds = false;
  double _line_width = std::numeric_limits<double>::quiet_NaN();
  double _pen_x = 0, _pen_y = 0;
  std::uint64_t _version = 0;
};

}  // namespace display
