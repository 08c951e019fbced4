#include "display/Renderer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "display/DisplayObjectContainer.h"
#include "display/Stage.h"

namespace display {

namespace {

cairo_matrix_t to_cairo(const Matrix& m) { return cairo_matrix_t{m.a, m.b, m.c, m.d, m.tx, m.ty}; }
Matrix from_cairo(const cairo_matrix_t& m) { return Matrix(m.xx, m.yx, m.xy, m.yy, m.x0, m.y0); }

// Device-space extents of the current clip.
Rectangle device_clip(cairo_t* cr) {
  cairo_save(cr);
  cairo_identity_matrix(cr);
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  cairo_restore(cr);
  return {x1, y1, x2 - x1, y2 - y1};
}

// Horizontal then vertical box blur of an 8-bit mask, `passes` times (quality).
void box_blur(std::vector<float>& a, int w, int h, double bx, double by, int passes) {
  std::vector<float> tmp(a.size());
  int rx = std::max(0, int(std::lround(bx / 2))), ry = std::max(0, int(std::lround(by / 2)));
  for (int p = 0; p < passes; ++p) {
    if (rx > 0) {
      for (int y = 0; y < h; ++y) {
        float* row = &a[size_t(y) * w];
        float* out = &tmp[size_t(y) * w];
        double sum = 0;
        int n = 2 * rx + 1;
        for (int x = -rx; x <= rx; ++x) sum += (x >= 0 && x < w) ? row[x] : 0;
        for (int x = 0; x < w; ++x) {
          out[x] = float(sum / n);
          int add = x + rx + 1, sub = x - rx;
          if (add < w) sum += row[add];
          if (sub >= 0) sum -= row[sub];
        }
      }
      a.swap(tmp);
    }
    if (ry > 0) {
      int n = 2 * ry + 1;
      for (int x = 0; x < w; ++x) {
        double sum = 0;
        for (int y = -ry; y <= ry; ++y) sum += (y >= 0 && y < h) ? a[size_t(y) * w + x] : 0;
        for (int y = 0; y < h; ++y) {
          tmp[size_t(y) * w + x] = float(sum / n);
          int add = y + ry + 1, sub = y - ry;
          if (add < h) sum += a[size_t(add) * w + x];
          if (sub >= 0) sum -= a[size_t(sub) * w + x];
        }
      }
      a.swap(tmp);
    }
  }
}

bool needs_group(const DisplayObject& o) {
  return o.alpha() < 1 || !o.transform().colorTransform().isIdentity() || !o.filters().empty();
}

}  // namespace

void Renderer::apply_color_transform(cairo_surface_t* s, const ColorTransform& ct) {
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    auto* px = reinterpret_cast<std::uint32_t*>(data + size_t(y) * stride);
    for (int x = 0; x < w; ++x) {
      std::uint32_t p = px[x];
      double a = (p >> 24) & 255;
      if (a == 0 && ct.alphaOffset <= 0) continue;
      // Work on straight colour, as the transform is defined on it.
      double r = a ? ((p >> 16) & 255) * 255.0 / a : 0, g = a ? ((p >> 8) & 255) * 255.0 / a : 0,
             b = a ? (p & 255) * 255.0 / a : 0;
      r = std::clamp(r * ct.redMultiplier + ct.redOffset, 0.0, 255.0);
      g = std::clamp(g * ct.greenMultiplier + ct.greenOffset, 0.0, 255.0);
      b = std::clamp(b * ct.blueMultiplier + ct.blueOffset, 0.0, 255.0);
      a = std::clamp(a * ct.alphaMultiplier + ct.alphaOffset, 0.0, 255.0);
      auto pm = [&](double c) { return std::uint32_t(std::lround(c * a / 255.0)); };
      px[x] = (std::uint32_t(std::lround(a)) << 24) | (pm(r) << 16) | (pm(g) << 8) | pm(b);
    }
  }
  cairo_surface_mark_dirty(s);
}

void Renderer::paint_shadow(cairo_t* cr, cairo_surface_t* s, double x0, double y0, const DropShadowFilter& f) {
  if (f.inner) return;  // inner shadows are not drawn by this renderer
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  std::vector<float> mask(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    auto* px = reinterpret_cast<const std::uint32_t*>(data + size_t(y) * stride);
    for (int x = 0; x < w; ++x) mask[size_t(y) * w + x] = float((px[x] >> 24) & 255);
  }
  box_blur(mask, w, h, f.blurX, f.blurY, std::clamp(f.quality, 1, 3));
  cairo_surface_t* m = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  unsigned char* md = cairo_image_surface_get_data(m);
  int ms = cairo_image_surface_get_stride(m);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      md[size_t(y) * ms + x] = static_cast<unsigned char>(std::clamp(mask[size_t(y) * w + x] * f.strength, 0.0, 255.0));
  cairo_surface_mark_dirty(m);
  double rad = f.angle * std::numbers::pi / 180.0;
  double dx = f.distance * std::cos(rad), dy = f.distance * std::sin(rad);
  std::uint32_t c = f.color;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, f.alpha);
  cairo_mask_surface(cr, m, x0 + dx, y0 + dy);
  cairo_restore(cr);
  cairo_surface_destroy(m);
}

void Renderer::render_children_and_content(cairo_t* cr, const DisplayObject& o) {
  o.render_content(cr);
  if (auto* c = dynamic_cast<const DisplayObjectContainer*>(&o))
    for (auto& ch : c->children()) render_object(cr, *ch, true);
}

void Renderer::render_object(cairo_t* cr, const DisplayObject& o, bool own_transform) {
  if (own_transform && (!o.visible() || o.alpha() <= 0)) return;
  cairo_save(cr);
  Matrix local = own_transform ? o.local_matrix() : Matrix();
  cairo_matrix_t lm = to_cairo(local);
  cairo_transform(cr, &lm);
  if (auto sr = o.scrollRect(); sr && own_transform) {
    cairo_rectangle(cr, sr->x, sr->y, sr->width, sr->height);
    cairo_clip(cr);
  }
  if (!own_transform || !needs_group(o)) {
    render_children_and_content(cr, o);
    cairo_restore(cr);
    return;
  }

  // An object with alpha, a tint or a shadow is drawn on its own small layer first, so the
  // effect applies to it as a whole, then composited where it belongs.
  cairo_matrix_t cm;
  cairo_get_matrix(cr, &cm);
  Matrix dev = from_cairo(cm);
  Rectangle b = o.scrollRect() ? dev.transformRect(*o.scrollRect()) : o.bounds_under(dev);
  double margin = 0;
  for (auto& f : o.filters())
    margin = std::max(margin, std::max(f.blurX, f.blurY) * std::clamp(f.quality, 1, 3) / 2 + f.distance + 2);
  Rectangle clip = device_clip(cr);
  Rectangle area(b.x - margin, b.y - margin, b.width + 2 * margin, b.height + 2 * margin);
  // The shadow of something just outside the clip can still fall inside it.
  Rectangle vis = area.intersection(
      Rectangle(clip.x - margin, clip.y - margin, clip.width + 2 * margin, clip.height + 2 * margin));
  if (vis.isEmpty()) {
    cairo_restore(cr);
    return;
  }
  int x0 = int(std::floor(vis.x)), y0 = int(std::floor(vis.y));
  int w = int(std::ceil(vis.right())) - x0, h = int(std::ceil(vis.bottom())) - y0;
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) {
    cairo_restore(cr);
    return;
  }
  cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* lc = cairo_create(layer);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_get_font_options(cr, fo);
  cairo_set_font_options(lc, fo);
  cairo_font_options_destroy(fo);
  cairo_matrix_t shifted = cm;
  shifted.x0 -= x0;
  shifted.y0 -= y0;
  cairo_set_matrix(lc, &shifted);
  if (auto sr = o.scrollRect()) {
    cairo_rectangle(lc, sr->x, sr->y, sr->width, sr->height);
    cairo_clip(lc);
  }
  render_children_and_content(lc, o);
  cairo_destroy(lc);
  if (!o.transform().colorTransform().isIdentity()) apply_color_transform(layer, o.transform().colorTransform());

  cairo_identity_matrix(cr);
  bool hide = false;
  if (o.filters().empty()) {
    cairo_set_source_surface(cr, layer, x0, y0);
    cairo_paint_with_alpha(cr, o.alpha());
  } else {
    // Shadows and object are combined on a surface of the layer's size (not a group of the
    // whole clip), so the object's alpha covers both and the cost stays with the object's size.
    cairo_surface_t* comp = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cc = cairo_create(comp);
    for (auto& f : o.filters()) {
      paint_shadow(cc, layer, 0, 0, f);
      hide = hide || f.hideObject || f.knockout;
    }
    if (!hide) {
      cairo_set_source_surface(cc, layer, 0, 0);
      cairo_paint(cc);
    }
    cairo_destroy(cc);
    cairo_set_source_surface(cr, comp, x0, y0);
    cairo_paint_with_alpha(cr, o.alpha());
    cairo_surface_destroy(comp);
  }
  cairo_surface_destroy(layer);
  cairo_restore(cr);
}

void Renderer::render_stage(const Stage& stage, cairo_surface_t* target) {
  cairo_t* cr = cairo_create(target);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);
  std::uint32_t c = stage.color();
  cairo_set_source_rgb(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  for (auto& ch : stage.children()) render_object(cr, *ch, true);
  cairo_destroy(cr);
  cairo_surface_flush(target);
}

}  // namespace display
