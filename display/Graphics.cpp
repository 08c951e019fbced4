#include "display/Graphics.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>

#include "display/Scheduler.h"

namespace display {

void Graphics::touch() {
  ++_version;
  Scheduler::instance().invalidate();
}

namespace {

void set_rgb(cairo_t* cr, std::uint32_t c, double a) {
  cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, a);
}

void round_rect_path(cairo_t* cr, double x, double y, double w, double h, double ew, double eh) {
  double rx = std::min(std::abs(ew) / 2, std::abs(w) / 2), ry = std::min(std::abs(eh) / 2, std::abs(h) / 2);
  if (!(rx > 0) || !(ry > 0)) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  // Corner arcs drawn as scaled circles, clockwise from the top-left.
  auto corner = [&](double cx, double cy, double a0) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, a0, a0 + std::numbers::pi / 2);
    cairo_restore(cr);
  };
  cairo_new_sub_path(cr);
  corner(x + w - rx, y + ry, -std::numbers::pi / 2);
  corner(x + w - rx, y + h - ry, 0);
  corner(x + rx, y + h - ry, std::numbers::pi / 2);
  corner(x + rx, y + ry, std::numbers::pi);
  cairo_close_path(cr);
}

}  // namespace

void Graphics::clear() {
  _cmds.clear();
  _gradients.clear();
  _bounds = {};
  _have_bounds = false;
  _line_width = std::numeric_limits<double>::quiet_NaN();
  _pen_x = _pen_y = 0;
  touch();
}

void Graphics::add_bounds(double l, double t, double r, double b) {
  double half = std::isnan(_line_width) ? 0 : std::max(_line_width, 1.0) / 2;
  Rectangle rr(std::min(l, r) - half, std::min(t, b) - half, std::abs(r - l) + 2 * half, std::abs(b - t) + 2 * half);
  if (!_have_bounds) {
    _bounds = rr;
    _have_bounds = true;
  } else {
    _bounds = _bounds.cover(rr);
  }
}

namespace {

// A shape given a coordinate that is not a number (a layout's division by zero) draws nothing:
// cairo would refuse it and, with it, every drawing after it in the frame.
bool finite(std::initializer_list<double> vs) {
  for (double v : vs)
    if (!std::isfinite(v)) return false;
  return true;
}

double fill_alpha(double a) { return std::isnan(a) ? 1 : std::clamp(a, 0.0, 1.0); }

}  // namespace

void Graphics::lineStyle(double thickness, std::uint32_t color, double alpha) {
  // An endless line is no line, as no thickness is.
  if (std::isinf(thickness)) thickness = std::numeric_limits<double>::quiet_NaN();
  alpha = fill_alpha(alpha);
  Cmd c{Op::LineStyle};
  c.v[0] = thickness;
  c.v[1] = alpha;
  c.color = color;
  _cmds.push_back(c);
  _line_width = thickness;
  touch();
}

void Graphics::beginFill(std::uint32_t color, double alpha) {
  alpha = fill_alpha(alpha);
  Cmd c{Op::Fill};
  c.color = color;
  c.v[0] = alpha;
  _cmds.push_back(c);
  touch();
}

void Graphics::beginGradientFill(const std::string& type, const std::vector<std::uint32_t>& colors,
                                 const std::vector<double>& alphas, const std::vector<double>& ratios,
                                 const Matrix& matrix) {
  Cmd c{Op::Gradient};
  c.gradient = static_cast<int>(_gradients.size());
  _gradients.push_back(Gradient{type == RADIAL, colors, alphas, ratios, matrix});
  _cmds.push_back(c);
  touch();
}

void Graphics::endFill() {
  _cmds.push_back(Cmd{Op::EndFill});
  touch();
}

void Graphics::moveTo(double x, double y) {
  if (!finite({x, y})) return;
  touch();
  Cmd c{Op::Move};
  c.v[0] = x, c.v[1] = y;
  _cmds.push_back(c);
  _pen_x = x, _pen_y = y;
}

void Graphics::lineTo(double x, double y) {
  if (!finite({x, y})) return;
  Cmd c{Op::Line};
  c.v[0] = x, c.v[1] = y;
  _cmds.push_back(c);
  add_bounds(_pen_x, _pen_y, x, y);
  _pen_x = x, _pen_y = y;
  touch();
}

void Graphics::drawRect(double x, double y, double w, double h) {
  if (!finite({x, y, w, h})) return;
  Cmd c{Op::Rect};
  c.v[0] = x, c.v[1] = y, c.v[2] = w, c.v[3] = h;
  _cmds.push_back(c);
  add_bounds(x, y, x + w, y + h);
  touch();
}

void Graphics::drawRoundRect(double x, double y, double w, double h, double ew, double eh) {
  if (std::isnan(eh)) eh = ew;
  if (!finite({x, y, w, h, ew, eh})) return;
  Cmd c{Op::RoundRect};
  c.v[0] = x, c.v[1] = y, c.v[2] = w, c.v[3] = h, c.v[4] = ew, c.v[5] = std::isnan(eh) ? ew : eh;
  _cmds.push_back(c);
  add_bounds(x, y, x + w, y + h);
  touch();
}

void Graphics::drawCircle(double x, double y, double radius) {
  if (!finite({x, y, radius})) return;
  Cmd c{Op::Circle};
  c.v[0] = x, c.v[1] = y, c.v[2] = radius;
  _cmds.push_back(c);
  add_bounds(x - radius, y - radius, x + radius, y + radius);
  touch();
}

// Fills collect every shape drawn while they are open and are painted when they end (or
// when the commands run out: a fill that was begun and never ended still shows). Lines are
// stroked over the fill they were drawn in; shapes in one line style share one stroke.
void Graphics::replay(cairo_t* cr, bool hit_test, double hx, double hy, bool* hit) const {
  struct StrokeShape {
    const Cmd* cmd;
    double x0, y0;  // start of a line segment
  };
  struct StrokeRun {
    double width, alpha;
    std::uint32_t color;
    std::vector<StrokeShape> shapes;
  };
  std::vector<StrokeRun> runs;
  const Cmd* fill = nullptr;
  double lw = std::numeric_limits<double>::quiet_NaN(), la = 1;
  std::uint32_t lc = 0;
  double px = 0, py = 0;

  auto shape_path = [&](const Cmd& c, double x0, double y0) {
    switch (c.op) {
      case Op::Line:
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, c.v[0], c.v[1]);
        break;
      case Op::Rect:
        cairo_rectangle(cr, c.v[0], c.v[1], c.v[2], c.v[3]);
        break;
      case Op::RoundRect:
        round_rect_path(cr, c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5]);
        break;
      case Op::Circle:
        cairo_new_sub_path(cr);
        cairo_arc(cr, c.v[0], c.v[1], std::abs(c.v[2]), 0, 2 * std::numbers::pi);
        cairo_close_path(cr);
        break;
      default:
        break;
    }
  };
  auto add_stroke = [&](const Cmd& c, double x0, double y0) {
    if (std::isnan(lw) || la <= 0) return;
    if (runs.empty() || runs.back().width != lw || runs.back().alpha != la || runs.back().color != lc)
      runs.push_back(StrokeRun{lw, la, lc, {}});
    runs.back().shapes.push_back(StrokeShape{&c, x0, y0});
  };
  auto paint_strokes = [&]() {
    for (auto& r : runs) {
      cairo_new_path(cr);
      for (auto& s : r.shapes) shape_path(*s.cmd, s.x0, s.y0);
      // Thickness 0 is a hairline, one pixel wide at any scale.
      cairo_set_line_width(cr, r.width <= 0 ? 1.0 : r.width);
      if (hit_test) {
        if (!*hit && cairo_in_stroke(cr, hx, hy)) *hit = true;
      } else {
        set_rgb(cr, r.color, r.alpha);
        cairo_stroke(cr);
      }
    }
    runs.clear();
    cairo_new_path(cr);
  };
  auto close_fill = [&]() {
    if (fill) {
      cairo_close_path(cr);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      if (hit_test) {
        if (!*hit && cairo_in_fill(cr, hx, hy)) *hit = true;
      } else if (fill->op == Op::Fill) {
        set_rgb(cr, fill->color, fill->v[0]);
        cairo_fill(cr);
      } else {
        const Gradient& g = _gradients[fill->gradient];
        cairo_pattern_t* pat = g.radial ? cairo_pattern_create_radial(0, 0, 0, 0, 0, 819.2)
                                        : cairo_pattern_create_linear(-819.2, 0, 819.2, 0);
        std::size_t n = g.colors.size();
        for (std::size_t i = 0; i < n; ++i) {
          double a = i < g.alphas.size() ? g.alphas[i] : 1;
          double r = i < g.ratios.size() ? g.ratios[i] / 255.0 : (n > 1 ? double(i) / double(n - 1) : 0);
          std::uint32_t c = g.colors[i];
          cairo_pattern_add_color_stop_rgba(pat, std::clamp(r, 0.0, 1.0), ((c >> 16) & 255) / 255.0,
                                            ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, a);
        }
        cairo_pattern_set_extend(pat, CAIRO_EXTEND_PAD);
        Matrix inv = g.matrix.inverted();
        bool flat = !g.matrix.invertible();
        if (!flat && !g.radial) snap_gradient(g, inv);
        if (!flat && !g.radial && !inv.invertible()) {
          // A linear gradient reads only the first row; a second row at right angles to it
          // keeps the matrix one that cairo takes.
          inv.b = -inv.c, inv.d = inv.a, inv.ty = 0;
        }
        // A gradient box of no size (or next to none) spans nothing: cairo would refuse its
        // matrix and, with it, every drawing after it in the frame. Its fill takes the last
        // colour, as the padded gradient shows beyond its end.
        const double LIMIT = 1e7;
        flat = flat || !inv.invertible() || std::abs(inv.a) > LIMIT || std::abs(inv.b) > LIMIT ||
               std::abs(inv.c) > LIMIT || std::abs(inv.d) > LIMIT || std::abs(inv.tx) > LIMIT * 1e3 ||
               std::abs(inv.ty) > LIMIT * 1e3;
        if (flat) {
          cairo_pattern_destroy(pat);
          std::uint32_t last = n ? g.colors[n - 1] : 0;
          pat = cairo_pattern_create_rgba(((last >> 16) & 255) / 255.0, ((last >> 8) & 255) / 255.0,
                                          (last & 255) / 255.0, n && n - 1 < g.alphas.size() ? g.alphas[n - 1] : 1);
        } else {
          cairo_matrix_t cm{inv.a, inv.b, inv.c, inv.d, inv.tx, inv.ty};
          cairo_pattern_set_matrix(pat, &cm);
        }
        cairo_set_source(cr, pat);
        cairo_fill(cr);
        cairo_pattern_destroy(pat);
      }
    }
    cairo_new_path(cr);
    fill = nullptr;
    paint_strokes();
  };

  cairo_new_path(cr);
  for (const Cmd& c : _cmds) {
    switch (c.op) {
      case Op::LineStyle:
        if (!fill) paint_strokes();
        lw = c.v[0], la = c.v[1], lc = c.color;
        break;
      case Op::Fill:
      case Op::Gradient:
        close_fill();
        fill = &c;
        break;
      case Op::EndFill:
        close_fill();
        break;
      case Op::Move:
        px = c.v[0], py = c.v[1];
        if (fill) cairo_move_to(cr, px, py);
        break;
      case Op::Line:
        if (fill) {
          if (!cairo_has_current_point(cr)) cairo_move_to(cr, px, py);
          cairo_line_to(cr, c.v[0], c.v[1]);
        }
        add_stroke(c, px, py);
        px = c.v[0], py = c.v[1];
        break;
      case Op::Rect:
      case Op::RoundRect:
      case Op::Circle:
        if (fill) shape_path(c, 0, 0);
        add_stroke(c, 0, 0);
        break;
    }
  }
  close_fill();
}

// A linear gradient that is all but vertical (or horizontal) over the filled area is drawn
// exactly vertical (horizontal) when that changes no colour by half a step: the straight
// form is filled a whole row at a time, many times faster.
void Graphics::snap_gradient(const Gradient& g, Matrix& inv) const {
  double slope = 0;  // largest change of any channel, in 0..255 steps, per unit of gradient position
  for (std::size_t i = 1; i < g.colors.size() && i < g.ratios.size(); ++i) {
    double dr = (g.ratios[i] - g.ratios[i - 1]) / 255.0;
    std::uint32_t a = g.colors[i - 1], b = g.colors[i];
    double diff = 0;
    for (int sh = 0; sh < 24; sh += 8) diff = std::max(diff, std::abs(double((a >> sh) & 255) - double((b >> sh) & 255)));
    if (i < g.alphas.size()) diff = std::max(diff, std::abs(g.alphas[i] - g.alphas[i - 1]) * 255);
    if (diff == 0) continue;
    if (dr <= 0) return;  // a hard step: leave it alone
    slope = std::max(slope, diff / dr);
  }
  double cx = _bounds.x + _bounds.width / 2, cy = _bounds.y + _bounds.height / 2;
  // Position along the gradient is (inv.a x + inv.c y + inv.tx + 819.2) / 1638.4.
  double across_x = slope * std::abs(inv.a) * _bounds.width / 1638.4;
  double across_y = slope * std::abs(inv.c) * _bounds.height / 1638.4;
  // Never both: a gradient that changes along neither axis has no direction left.
  bool snap_x = across_x < 0.5, snap_y = across_y < 0.5;
  if (snap_x && snap_y) (across_x < across_y ? snap_y : snap_x) = false;
  if (snap_x) {
    inv.tx += inv.a * cx;
    inv.a = 0;
  }
  if (snap_y) {
    inv.tx += inv.c * cy;
    inv.c = 0;
  }
}

void Graphics::render(cairo_t* cr) const {
  if (_cmds.empty()) return;
  cairo_save(cr);
  replay(cr, false, 0, 0, nullptr);
  cairo_restore(cr);
}

bool Graphics::hit(double x, double y) const {
  if (!_have_bounds || !_bounds.contains(x, y)) return false;
  static cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  bool h = false;
  replay(cr, true, x, y, &h);
  cairo_destroy(cr);
  return h;
}

}  // namespace display
