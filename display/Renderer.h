// Draws a display list with cairo: transforms, scroll clipping, alpha groups, tints and shadows.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <vector>

#include "display/ColorTransform.h"
#include "display/DropShadowFilter.h"
#include "display/Matrix.h"
#include "display/PixelRect.h"

namespace display {

class DisplayObject;
class Stage;

class Renderer {
 public:
  // The whole stage on its background colour into an ARGB32 image surface; with `rects`, only
  // those parts of it (the rest of the target is left as it is), skipping every object that
  // the stage's damage tracker, at the pass just made, found outside them.
  static void render_stage(const Stage& stage, cairo_surface_t* target, const std::vector<PixelRect>* rects = nullptr);
  // One object: with its own transform when `own_transform`, else in its own space.
  static void render_object(cairo_t* cr, const DisplayObject& o, bool own_transform = true);
  // Scales bitmaps with bilinear filtering even where their own flag says not to.
  static void set_force_smoothing(bool on) { _force_smoothing = on; }
  static bool force_smoothing() { return _force_smoothing; }
  // Keeps still drawings as pixels between frames (on by default; off measures raw drawing).
  static void set_caching(bool on) { _caching = on; }
  static bool caching() { return _caching; }
  // Pixels drawn so far into pictures that are kept (each kept picture is drawn whole, beyond
  // the part a frame shows): what keeping costs, for tests and benchmarks.
  static std::uint64_t kept_pixels() { return _kept_pixels; }

  // Whether the picture kept of o's own drawing, placed by device matrix `device`, shows the
  // same pixels over `area` as it did over `area` moved back by (dx, dy): what a window moving
  // over it would not change. False when no such picture is kept.
  static bool kept_picture_repeats(const DisplayObject& o, const Matrix& device, const PixelRect& area, int dx, int dy);
  // Moves the pixels of `target` that land in `area` by (dx, dy) from where they are.
  static void move_pixels(cairo_surface_t* target, const PixelRect& area, int dx, int dy);

  static void apply_color_transform(cairo_surface_t* s, const ColorTransform& ct);
  // Composites the drop shadow of `s` (an image placed at device x0, y0) under it onto `cr`.
  static void paint_shadow(cairo_t* cr, cairo_surface_t* s, double x0, double y0, const DropShadowFilter& f);

 private:
  struct Pass;
  static void render_object(cairo_t* cr, const DisplayObject& o, bool own_transform, const Pass* pass);
  static void render_children_and_content(cairo_t* cr, const DisplayObject& o, bool cache_own, const Pass* pass);
  static void draw_content(cairo_t* cr, const DisplayObject& o, const Pass* pass);
  static inline bool _force_smoothing = false;
  static inline bool _caching = true;
  static inline std::uint64_t _kept_pixels = 0;
};

}  // namespace display
