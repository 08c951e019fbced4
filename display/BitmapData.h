// A pixel buffer (premultiplied ARGB) that can be filled, drawn into and shown by a Bitmap.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display/ColorTransform.h"
#include "display/Matrix.h"
#include "display/Rectangle.h"

namespace display {

class DisplayObject;

class BitmapData {
 public:
  static constexpr const char* NORMAL = "normal";
  static constexpr const char* LIGHTEN = "lighten";

  // Colours are 0xAARRGGBB; an opaque buffer ignores the alpha byte. Sizes are clamped to
  // at least 1 pixel and at most 16384 a side (throws std::invalid_argument beyond that).
  static std::shared_ptr<BitmapData> create(int width, int height, bool transparent = true,
                                            std::uint32_t fillColor = 0xFFFFFFFF);
  // Takes over an ARGB32 cairo surface (a decoded picture or a rendered frame).
  static std::shared_ptr<BitmapData> adopt(cairo_surface_t* surface, bool transparent = true);
  ~BitmapData();
  BitmapData(const BitmapData&) = delete;
  BitmapData& operator=(const BitmapData&) = delete;

  int width() const { return _w; }
  int height() const { return _h; }
  bool transparent() const { return _transparent; }
  Rectangle rect() const { return {0, 0, double(_w), double(_h)}; }

  void fillRect(const Rectangle& r, std::uint32_t color);
  // Draws a display object (its content and children, in its own space, then through
  // `matrix`) or another bitmap into this one, with an optional colour transform and blend mode.
  void draw(const DisplayObject& source, const Matrix& matrix = Matrix(),
            const ColorTransform* colorTransform = nullptr, const std::string& blendMode = NORMAL,
            const Rectangle* clipRect = nullptr, bool smoothing = false);
  void draw(const BitmapData& source, const Matrix& matrix = Matrix(),
            const ColorTransform* colorTransform = nullptr, const std::string& blendMode = NORMAL,
            const Rectangle* clipRect = nullptr, bool smoothing = false);
  // Un-premultiplied 0xAARRGGBB; 0 outside the buffer or after dispose.
  std::uint32_t getPixel32(int x, int y) const;
  std::uint32_t getPixel(int x, int y) const { return getPixel32(x, y) & 0xFFFFFF; }
  void setPixel32(int x, int y, std::uint32_t argb);
  // Frees the pixels; the buffer is 0 x 0 from then on and drawing into it does nothing.
  void dispose();
  bool disposed() const { return _surface == nullptr; }

  cairo_surface_t* surface() const { return _surface; }
  std::uint64_t version() const { return _version; }
  // Tells this buffer from every other one made in the process (versions alone do not).
  std::uint32_t serial() const { return _serial; }
  // The part of the buffer written since version `since`: true with `area` (empty when none)
  // while the buffer remembers its recent writes that far back, false when it cannot tell.
  bool changed_since(std::uint64_t since, Rectangle& area) const;
  // Throws std::runtime_error when the file cannot be written.
  void write_png(const std::string& path) const;

 private:
  BitmapData() = default;
  void draw_with(const std::function<void(cairo_t*)>& paint, const Rectangle& source_bounds, const Matrix& matrix,
                 const ColorTransform* ct, const std::string& blendMode, const Rectangle* clipRect);
  // A write of `area`: the next version, remembered among the last few.
  void note_change(const Rectangle& area);
  struct Change {
    std::uint64_t version;
    Rectangle area;
  };
  static constexpr std::size_t CHANGES_KEPT = 32;
  std::vector<Change> _changes;  // the latest writes, oldest first
  std::uint64_t _changes_from = 0;  // every version after this one is in _changes
  std::uint32_t _serial = 0;
  cairo_surface_t* _surface = nullptr;
  int _w = 0, _h = 0;
  bool _transparent = true;
  std::uint64_t _version = 0;
};

}  // namespace display
