// Draws Lumora's own pictures at build time: the launcher's 590 x 600 splash (JPEG) and the
// desktop icon (256 x 256 PNG and a scalable SVG). Nothing is taken from elsewhere: every shape
// is drawn here, and the lettering uses the Open Sans faces the profiler already carries.
//
// Usage: lumora-splash-art <OpenSans-Regular.ttf> <OpenSans-Bold.ttf> <output folder>
#include <cairo-ft.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <stb_image_write.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "ingest/Categories.h"

namespace {

constexpr int SPLASH_W = 590, SPLASH_H = 600;
constexpr int ICON_SIZE = 256;

// The profiler's activity colours, in the order its summary lists them.
constexpr auto CATEGORY_COLOURS = [] {
  std::array<std::uint32_t, ingest::TIMING_CATEGORIES.size()> c{};
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = ingest::TIMING_CATEGORIES[k].color;
  return c;
}();

void set_rgb(cairo_t* cr, std::uint32_t c, double alpha = 1) {
  cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, alpha);
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// A face loaded from a file, kept for the life of the program.
cairo_font_face_t* load_face(FT_Library lib, const char* path) {
  FT_Face face = nullptr;
  if (FT_New_Face(lib, path, 0, &face)) throw std::runtime_error(std::string("cannot load the font ") + path);
  return cairo_ft_font_face_create_for_ft_face(face, 0);
}

// Text centred on x with its baseline at y; returns its advance width.
double centred_text(cairo_t* cr, cairo_font_face_t* face, double size, double x, double y, const char* text,
                    double tracking = 0) {
  cairo_set_font_face(cr, face);
  cairo_set_font_size(cr, size);
  std::vector<double> advances;
  double total = 0;
  for (const char* p = text; *p; ++p) {
    char one[2] = {*p, 0};
    cairo_text_extents_t e;
    cairo_text_extents(cr, one, &e);
    advances.push_back(e.x_advance);
    total += e.x_advance + (p[1] ? tracking : 0);
  }
  double pen = x - total / 2;
  std::size_t i = 0;
  for (const char* p = text; *p; ++p, ++i) {
    char one[2] = {*p, 0};
    cairo_move_to(cr, pen, y);
    cairo_show_text(cr, one);
    pen += advances[i] + tracking;
  }
  return total;
}

// A small deterministic generator, so the picture is the same on every build.
struct Lcg {
  std::uint32_t state;
  double next() {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) / double(1 << 24);
  }
};

// Per-frame times of a plausible player in milliseconds, one row per category: a steady
// ActionScript load with a slow swell, rendering that follows it, occasional network work,
// and two garbage-collection frames that spike past the budget.
std::vector<std::vector<double>> frame_times(int frames) {
  Lcg rng{0x4c756d6fu};
  std::vector<std::vector<double>> t(frames, std::vector<double>(5));
  for (int i = 0; i < frames; ++i) {
    double swell = 0.5 + 0.5 * std::sin(i * 0.21);
    t[i][0] = 3.0 + 3.5 * swell + 1.5 * rng.next();
    t[i][1] = 2.0 + 1.2 * swell + 0.8 * rng.next();
    t[i][2] = (i % 9 == 4) ? 1.5 + 2.0 * rng.next() : 0.3 * rng.next();
    t[i][3] = 0.6 + 0.8 * rng.next();
    t[i][4] = (i == 17 || i == 38) ? 9.0 + 3.0 * rng.next() : (i % 6 == 0 ? 0.8 * rng.next() : 0.0);
  }
  return t;
}

// Stacked bars of `times` over a baseline at y, `scale` pixels per millisecond.
void frame_bars(cairo_t* cr, const std::vector<std::vector<double>>& times, double x, double y, double bar_w,
                double gap, double scale) {
  for (std::size_t i = 0; i < times.size(); ++i) {
    double bx = x + i * (bar_w + gap), top = y;
    for (std::size_t c = 0; c < 5; ++c) {
      double h = times[i][c] * scale;
      if (h <= 0) continue;
      set_rgb(cr, CATEGORY_COLOURS[c]);
      cairo_rectangle(cr, bx, top - h, bar_w, h);
      cairo_fill(cr);
      top -= h;
    }
  }
}

void draw_splash(cairo_t* cr, cairo_font_face_t* regular, cairo_font_face_t* bold) {
  // A dark backdrop, a little lighter behind the graph.
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 0, 0, SPLASH_H);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0x23 / 255.0, 0x28 / 255.0, 0x2e / 255.0);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0x14 / 255.0, 0x16 / 255.0, 0x19 / 255.0);
  cairo_set_source(cr, bg);
  cairo_paint(cr);
  cairo_pattern_destroy(bg);
  cairo_pattern_t* glow = cairo_pattern_create_radial(295, 215, 20, 295, 215, 330);
  cairo_pattern_add_color_stop_rgba(glow, 0, 0x2a / 255.0, 0x3c / 255.0, 0x50 / 255.0, 0.55);
  cairo_pattern_add_color_stop_rgba(glow, 1, 0x2a / 255.0, 0x3c / 255.0, 0x50 / 255.0, 0);
  cairo_set_source(cr, glow);
  cairo_paint(cr);
  cairo_pattern_destroy(glow);

  // The graph: a panel with a grid, 48 frames of stacked bars and the 60 fps budget line.
  const double gx = 55, gw = 480, base = 318, scale = 9.0;
  rounded_rect(cr, gx - 14, 78, gw + 28, base - 78 + 22, 10);
  set_rgb(cr, 0x0d0f12, 0.55);
  cairo_fill_preserve(cr);
  set_rgb(cr, 0xffffff, 0.07);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_set_line_width(cr, 1);
  for (double gy = base - 40; gy > 90; gy -= 40) {
    cairo_move_to(cr, gx, gy + 0.5);
    cairo_line_to(cr, gx + gw, gy + 0.5);
  }
  set_rgb(cr, 0xffffff, 0.05);
  cairo_stroke(cr);
  frame_bars(cr, frame_times(48), gx, base, 7, 3, scale);
  cairo_move_to(cr, gx, base + 0.5);
  cairo_line_to(cr, gx + gw, base + 0.5);
  set_rgb(cr, 0xffffff, 0.25);
  cairo_stroke(cr);
  const double budget = std::round(base - 16.7 * scale) + 0.5;
  double dash[] = {5, 4};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_move_to(cr, gx, budget);
  cairo_line_to(cr, gx + gw, budget);
  set_rgb(cr, 0xeeeeee, 0.45);
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
  cairo_set_font_face(cr, regular);
  cairo_set_font_size(cr, 11);
  set_rgb(cr, 0x9aa5b1);
  cairo_move_to(cr, gx + gw - 46, budget - 5);
  cairo_show_text(cr, "16.7 ms");

  // The name, the subtitle, and the five activity colours as a rule beneath them.
  set_rgb(cr, 0xf2f4f6);
  centred_text(cr, bold, 88, 295, 438, "Lumora", 1.5);
  set_rgb(cr, 0x9aa5b1);
  centred_text(cr, regular, 18.5, 295, 476, "Telemetry profiler for Flash Player and AIR");
  const double seg = 30, rule_y = 500;
  for (int i = 0; i < 5; ++i) {
    set_rgb(cr, CATEGORY_COLOURS[i]);
    cairo_rectangle(cr, 295 - 2.5 * seg + i * seg, rule_y, seg, 4);
    cairo_fill(cr);
  }
  // The bottom edge stays plain: the launcher writes its version line there.
}

void draw_icon(cairo_t* cr) {
  const double s = ICON_SIZE;
  rounded_rect(cr, 8, 8, s - 16, s - 16, 44);
  cairo_pattern_t* bg = cairo_pattern_create_linear(0, 8, 0, s - 8);
  cairo_pattern_add_color_stop_rgb(bg, 0, 0x2c / 255.0, 0x33 / 255.0, 0x3b / 255.0);
  cairo_pattern_add_color_stop_rgb(bg, 1, 0x16 / 255.0, 0x19 / 255.0, 0x1d / 255.0);
  cairo_set_source(cr, bg);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(bg);
  set_rgb(cr, 0xffffff, 0.10);
  cairo_set_line_width(cr, 3);
  cairo_stroke(cr);

  // Five frames, each led by another activity, over a baseline; the third one breaks the budget.
  const double heights[5][5] = {
      {40, 20, 6, 8, 0}, {54, 26, 0, 10, 0}, {48, 22, 10, 8, 56}, {36, 18, 24, 8, 0}, {50, 24, 0, 14, 6}};
  const double bar_w = 28, gap = 9, x0 = (s - (5 * bar_w + 4 * gap)) / 2, base = 200;
  for (int i = 0; i < 5; ++i) {
    double top = base;
    for (int c = 0; c < 5; ++c) {
      if (heights[i][c] <= 0) continue;
      set_rgb(cr, CATEGORY_COLOURS[c]);
      cairo_rectangle(cr, x0 + i * (bar_w + gap), top - heights[i][c], bar_w, heights[i][c]);
      cairo_fill(cr);
      top -= heights[i][c];
    }
  }
  cairo_set_line_width(cr, 4);
  cairo_move_to(cr, x0 - 8, base + 4);
  cairo_line_to(cr, s - x0 + 8, base + 4);
  set_rgb(cr, 0xeeeeee, 0.8);
  cairo_stroke(cr);
  double dash[] = {10, 7};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_set_line_width(cr, 3);
  cairo_move_to(cr, x0 - 8, 86.5);
  cairo_line_to(cr, s - x0 + 8, 86.5);
  set_rgb(cr, 0xeeeeee, 0.55);
  cairo_stroke(cr);
  cairo_set_dash(cr, nullptr, 0, 0);
}

void check(cairo_status_t st, const std::string& what) {
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error(what + ": " + cairo_status_to_string(st));
}

void write_jpeg(cairo_surface_t* s, const std::string& path) {
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    for (int x = 0; x < w; ++x) {
      unsigned char* o = &rgb[(std::size_t(y) * w + x) * 3];
      o[0] = (row[x] >> 16) & 255, o[1] = (row[x] >> 8) & 255, o[2] = row[x] & 255;
    }
  }
  if (!stbi_write_jpg(path.c_str(), w, h, 3, rgb.data(), 92)) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <regular.ttf> <bold.ttf> <output folder>\n", argv[0]);
    return 2;
  }
  try {
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib)) throw std::runtime_error("FreeType cannot start");
    cairo_font_face_t* regular = load_face(lib, argv[1]);
    cairo_font_face_t* bold = load_face(lib, argv[2]);
    const std::string out = argv[3];

    cairo_surface_t* splash = cairo_image_surface_create(CAIRO_FORMAT_RGB24, SPLASH_W, SPLASH_H);
    cairo_t* cr = cairo_create(splash);
    draw_splash(cr, regular, bold);
    check(cairo_status(cr), "splash");
    cairo_destroy(cr);
    write_jpeg(splash, out + "/splash.jpg");
    cairo_surface_destroy(splash);

    cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, ICON_SIZE, ICON_SIZE);
    cr = cairo_create(icon);
    draw_icon(cr);
    check(cairo_status(cr), "icon");
    cairo_destroy(cr);
    check(cairo_surface_write_to_png(icon, (out + "/lumora.png").c_str()), "lumora.png");
    cairo_surface_destroy(icon);

    cairo_surface_t* svg = cairo_svg_surface_create((out + "/lumora.svg").c_str(), ICON_SIZE, ICON_SIZE);
    cr = cairo_create(svg);
    draw_icon(cr);
    check(cairo_status(cr), "lumora.svg");
    cairo_destroy(cr);
    cairo_surface_finish(svg);
    check(cairo_surface_status(svg), "lumora.svg");
    cairo_surface_destroy(svg);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora-splash-art: %s\n", e.what());
    return 1;
  }
}
