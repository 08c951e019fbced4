// A display object that shows a BitmapData.
#pragma once
#include <memory>

#include "display/BitmapData.h"
#include "display/DisplayObject.h"

namespace display {

class Bitmap : public DisplayObject {
 public:
  static std::shared_ptr<Bitmap> create(std::shared_ptr<BitmapData> data = nullptr, bool smoothing = false) {
    auto b = std::shared_ptr<Bitmap>(new Bitmap());
    b->_data = std::move(data);
    b->_smoothing = smoothing;
    return b;
  }
  const std::shared_ptr<BitmapData>& bitmapData() const { return _data; }
  void bitmapData(std::shared_ptr<BitmapData> d) {
    _data = std::move(d);
    changed();
  }
  bool smoothing() const { return _smoothing; }
  void smoothing(bool v) {
    _smoothing = v;
    changed();
  }

  Rectangle content_bounds() const override { return _data && !_data->disposed() ? _data->rect() : Rectangle(); }
  bool content_hit(double x, double y) const override { return content_bounds().contains(x, y); }
  void render_content(cairo_t* cr) const override;
  std::uint64_t content_version() const override {
    return _data ? _data->version() * 31 + std::uint64_t(reinterpret_cast<std::uintptr_t>(_data.get())) : 0;
  }

 protected:
  Bitmap() = default;

 private:
  std::shared_ptr<BitmapData> _data;
  bool _smoothing = false;
};

}  // namespace display
