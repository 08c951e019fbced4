// A display object that only draws vector graphics; it takes no input of its own.
#pragma once
#include <memory>

#include "display/DisplayObject.h"
#include "display/Graphics.h"

namespace display {

class Shape : public DisplayObject {
 public:
  static std::shared_ptr<Shape> create() { return std::shared_ptr<Shape>(new Shape()); }
  Graphics& graphics() { return _graphics; }
  const Graphics& graphics() const { return _graphics; }

  Rectangle content_bounds() const override { return _graphics.bounds(); }
  bool content_hit(double x, double y) const override { return _graphics.hit(x, y); }
  void render_content(cairo_t* cr) const override { _graphics.render(cr); }
  std::uint64_t content_version() const override { return _graphics.version(); }
  bool cacheable_content() const override { return !_graphics.empty(); }

 protected:
  Shape() = default;

 private:
  Graphics _graphics;
};

}  // namespace display
