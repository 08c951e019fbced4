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
  // The buffer's serial above its version: a new buffer and a new write are both a new version.
  std::uint64_t content_version() const override {
    return _data ? (std::uint64_t(_data->serial()) << 32) | (_data->version() & 0xFFFFFFFFu) : 0;
  }
  bool content_changed_since(std::uint64_t since, Rectangle& area) const override {
    if (!_data || _data->disposed() || (since >> 32) != _data->serial()) return false;
    std::uint64_t v = _data->version();
    // The low half of the version as it stood then, below or at the one now.
    std::uint64_t then = (v & ~std::uint64_t(0xFFFFFFFFu)) | (since & 0xFFFFFFFFu);
    if (then > v) return false;
    return _data->changed_since(then, area);
  }

 protected:
  Bitmap() = default;

 private:
  std::shared_ptr<BitmapData> _data;
  bool _smoothing = false;
};

}  // namespace display
