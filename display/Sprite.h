// A container with its own vector graphics, drawn beneath its children.
#pragma once
#include <memory>

#include "display/DisplayObjectContainer.h"
#include "display/Graphics.h"

namespace display {

class Sprite : public DisplayObjectContainer {
 public:
  static std::shared_ptr<Sprite> create() { return std::shared_ptr<Sprite>(new Sprite()); }
  Graphics& graphics() { return _graphics; }
  const Graphics& graphics() const { return _graphics; }
  // Shows the hand cursor while the pointer is over it.
  bool buttonMode() const { return _button_mode; }
  void buttonMode(bool v) { _button_mode = v; }

  Rectangle content_bounds() const override { return _graphics.bounds(); }
  bool content_hit(double x, double y) const override { return _graphics.hit(x, y); }
  void render_content(cairo_t* cr) const override { _graphics.render(cr); }
  std::uint64_t content_version() const override { return _graphics.version(); }
  bool cacheable_content() const override { return !_graphics.empty(); }

 protected:
  Sprite() = default;

 private:
  Graphics _graphics;
  bool _button_mode = false;
};

}  // namespace display
