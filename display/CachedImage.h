// One picture kept between frames, with the content version and device placement it was drawn for.
#pragma once
#include <cairo.h>

#include <cstdint>

namespace display {

// One cached picture: what was drawn, for which content version and device transform, and
// where (relative to the whole-pixel part of the transform's translation).
struct CachedImage {
  cairo_surface_t* surface = nullptr;
  std::uint64_t version = 0;
  std::uint64_t seen_version = ~std::uint64_t(0);  // content version met at the last draw
  double a = 0, b = 0, c = 0, d = 0, fx = 0, fy = 0;
  int x = 0, y = 0, w = 0, h = 0;
  // The whole-pixel part of the translation it was drawn under: where a window over it has
  // moved since, and so which way it goes.
  double ox = 0, oy = 0;
  // The last question of whether this picture repeats itself along a move, and its answer: a
  // window moving over the same picture by the same step asks it every frame.
  std::uint64_t asked = 0;
  bool repeats = false;

  CachedImage() = default;
  CachedImage(const CachedImage&) = delete;
  CachedImage& operator=(const CachedImage&) = delete;
  ~CachedImage() { drop(); }
  void drop() {
    if (surface) cairo_surface_destroy(surface);
    surface = nullptr;
    asked = 0;
  }
};

}  // namespace display
