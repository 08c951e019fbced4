#include "display/Renderer.h"

#include <algorithm>
#include <cstring>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "display/DamageTracker.h"
#include "display/DisplayObjectContainer.h"
#include "display/RenderCache.h"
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

// Box-blur passes of radius r over an 8-bit mask (w x h, rows `stride` apart), from `src`
// into `dst`. Integer sums, and the vertical pass walks rows so it stays in cache: a shadow
// is drawn for every label.
void blur_rows(const std::uint8_t* src, std::uint8_t* dst, int w, int h, int stride, int r) {
  const std::uint32_t inv = (1u << 16) / std::uint32_t(2 * r + 1) + 1;
  // Rows are copied between r zeros on either side, so the running sums need no bounds
  // checks; four rows go side by side, as each row's sum is a chain of dependent steps.
  constexpr int K = 4;
  const int len = w + 2 * r + 1;
  static thread_local std::vector<std::uint8_t> lines;
  lines.assign(std::size_t(len) * K, 0);
  for (int y0 = 0; y0 < h; y0 += K) {
    int k_n = std::min(K, h - y0);
    for (int k = 0; k < k_n; ++k) {
      const std::uint8_t* in = src + std::ptrdiff_t(y0 + k) * stride;
      std::copy(in, in + w, lines.begin() + std::ptrdiff_t(k) * len + r);
    }
    for (int k = k_n; k < K; ++k) std::fill(lines.begin() + std::ptrdiff_t(k) * len, lines.begin() + std::ptrdiff_t(k + 1) * len, 0);
    const std::uint8_t* p0 = lines.data();
    const std::uint8_t* p1 = p0 + len;
    const std::uint8_t* p2 = p1 + len;
    const std::uint8_t* p3 = p2 + len;
    std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < 2 * r; ++i) s0 += p0[i], s1 += p1[i], s2 += p2[i], s3 += p3[i];
    std::uint8_t* o0 = dst + std::ptrdiff_t(y0) * stride;
    std::uint8_t* o1 = k_n > 1 ? o0 + stride : nullptr;
    std::uint8_t* o2 = k_n > 2 ? o0 + 2 * std::ptrdiff_t(stride) : nullptr;
    std::uint8_t* o3 = k_n > 3 ? o0 + 3 * std::ptrdiff_t(stride) : nullptr;
    auto v = [inv](std::uint32_t sum) { return std::uint8_t(std::min<std::uint32_t>(255, (sum * inv) >> 16)); };
    for (int x = 0; x < w; ++x) {
      s0 += p0[x + 2 * r], s1 += p1[x + 2 * r], s2 += p2[x + 2 * r], s3 += p3[x + 2 * r];
      o0[x] = v(s0);
      if (o1) o1[x] = v(s1);
      if (o2) o2[x] = v(s2);
      if (o3) o3[x] = v(s3);
      s0 -= p0[x], s1 -= p1[x], s2 -= p2[x], s3 -= p3[x];
    }
  }
}

void blur_columns(const std::uint8_t* __restrict src, std::uint8_t* __restrict dst, int w, int h, int stride,
                  int r) {
  const std::uint32_t inv = (1u << 16) / std::uint32_t(2 * r + 1) + 1;
  static thread_local std::vector<std::uint32_t> sums_buf;
  sums_buf.assign(std::size_t(w), 0);
  std::uint32_t* __restrict sums = sums_buf.data();
  for (int y = 0; y <= r && y < h; ++y) {
    const std::uint8_t* __restrict in = src + std::ptrdiff_t(y) * stride;
    for (int x = 0; x < w; ++x) sums[x] += in[x];
  }
  for (int y = 0; y < h; ++y) {
    std::uint8_t* __restrict out = dst + std::ptrdiff_t(y) * stride;
    // The sum of 2r+1 bytes times inv stays below 256 << 16, so no clamp is needed.
    for (int x = 0; x < w; ++x) out[x] = std::uint8_t((sums[x] * inv) >> 16);
    if (y + r + 1 < h) {
      const std::uint8_t* __restrict add = src + std::ptrdiff_t(y + r + 1) * stride;
      for (int x = 0; x < w; ++x) sums[x] += add[x];
    }
    if (y - r >= 0) {
      const std::uint8_t* __restrict sub = src + std::ptrdiff_t(y - r) * stride;
      for (int x = 0; x < w; ++x) sums[x] -= sub[x];
    }
  }
}

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// Everything below `o` that shows in its layer: children (identity, order, properties) and
// every drawing, but not o's own placement (that is in the transform) or alpha (applied after).
std::uint64_t subtree_signature(const DisplayObject& o) {
  std::uint64_t h = mix(o.content_version(), o.effects_version());
  if (auto sr = o.scrollRect()) h = mix(h, std::uint64_t(sr->x * 64) ^ (std::uint64_t(sr->y * 64) << 20));
  if (auto* c = dynamic_cast<const DisplayObjectContainer*>(&o)) {
    h = mix(h, c->children().size());
    for (auto& ch : c->children()) {
      h = mix(h, std::uint64_t(reinterpret_cast<std::uintptr_t>(ch.get())));
      h = mix(h, ch->version());
      h = mix(h, subtree_signature(*ch));
    }
  }
  return h;
}

// Whether `img` holds the picture of version `v` under device matrix `m`, covering the
// device rectangle (x, y, w, h); the rectangle is taken relative to the whole-pixel
// translation so that moving by whole pixels keeps the picture.
bool cache_hit(const CachedImage& img, std::uint64_t v, const cairo_matrix_t& m, int x, int y, int w, int h) {
  if (!img.surface || img.version != v) return false;
  if (img.a != m.xx || img.b != m.yx || img.c != m.xy || img.d != m.yy) return false;
  if (img.fx != m.x0 - std::floor(m.x0) || img.fy != m.y0 - std::floor(m.y0)) return false;
  int rx = x - int(std::floor(m.x0)), ry = y - int(std::floor(m.y0));
  return rx >= img.x && ry >= img.y && rx + w <= img.x + img.w && ry + h <= img.y + img.h;
}

void cache_store(CachedImage& img, cairo_surface_t* s, std::uint64_t v, const cairo_matrix_t& m, int x, int y, int w,
                 int h) {
  img.drop();
  img.surface = s;
  img.version = v;
  img.a = m.xx, img.b = m.yx, img.c = m.xy, img.d = m.yy;
  img.fx = m.x0 - std::floor(m.x0), img.fy = m.y0 - std::floor(m.y0);
  img.x = x - int(std::floor(m.x0)), img.y = y - int(std::floor(m.y0));
  img.w = w, img.h = h;
  img.ox = std::floor(m.x0), img.oy = std::floor(m.y0);
}

// Paints a cached picture at its place under the current device matrix `m`.
void paint_cached(cairo_t* cr, const CachedImage& img, const cairo_matrix_t& m, double alpha) {
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_surface(cr, img.surface, img.x + std::floor(m.x0), img.y + std::floor(m.y0));
  cairo_paint_with_alpha(cr, alpha);
  cairo_restore(cr);
}

// A w x h offscreen surface drawn like `cr` (same font options), with the matrix cm shifted so
// that (x, y) lands at the surface's origin.
cairo_t* offscreen_like(cairo_t* cr, const cairo_matrix_t& cm, double x, double y, int w, int h,
                        cairo_surface_t** surface) {
  *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* sc = cairo_create(*surface);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_get_font_options(cr, fo);
  cairo_set_font_options(sc, fo);
  cairo_font_options_destroy(fo);
  cairo_matrix_t shifted = cm;
  shifted.x0 -= x;
  shifted.y0 -= y;
  cairo_set_matrix(sc, &shifted);
  return sc;
}

// How far beyond its window a drawing that scrolls while it holds still is kept: a graph that
// follows a 60 fps player moves by a frame's width each frame, and finds this many frames ahead
// already drawn.
constexpr double SCROLL_AHEAD = 256;

bool needs_group(const DisplayObject& o) {
  return o.alpha() < 1 || !o.transform().colorTransform().isIdentity() || !o.filters().empty();
}

}  // namespace

bool Renderer::kept_picture_repeats(const DisplayObject& o, const Matrix& device, const PixelRect& area, int dx,
                                    int dy) {
  CachedImage& img = o.render_cache().content;
  if (!img.surface || img.version != o.content_version() || area.empty()) return false;
  cairo_matrix_t m = to_cairo(device);
  if (img.a != m.xx || img.b != m.yx || img.c != m.xy || img.d != m.yy) return false;
  if (img.fx != m.x0 - std::floor(m.x0) || img.fy != m.y0 - std::floor(m.y0)) return false;
  // Picture pixel (px, py) lands on device pixel (px + ox, py + oy).
  int ox = img.x + int(std::floor(m.x0)), oy = img.y + int(std::floor(m.y0));
  auto inside = [&](int x, int y) { return x >= ox && y >= oy && x + area.w <= ox + img.w && y + area.h <= oy + img.h; };
  if (!inside(area.x, area.y) || !inside(area.x - dx, area.y - dy)) return false;
  std::uint64_t q = mix(img.version, std::uint64_t(reinterpret_cast<std::uintptr_t>(img.surface)));
  for (int v : {area.x - ox, area.y - oy, area.w, area.h, dx, dy}) q = mix(q, std::uint64_t(std::uint32_t(v)));
  q |= 1;  // never the "not asked" mark
  CachedImage& memo = img;
  if (memo.asked == q) return memo.repeats;
  memo.asked = q;
  memo.repeats = false;
  cairo_surface_flush(img.surface);
  const unsigned char* data = cairo_image_surface_get_data(img.surface);
  int stride = cairo_image_surface_get_stride(img.surface);
  for (int y = area.y; y < area.bottom(); ++y) {
    const unsigned char* now = data + std::ptrdiff_t(y - oy) * stride + std::ptrdiff_t(area.x - ox) * 4;
    const unsigned char* then = data + std::ptrdiff_t(y - dy - oy) * stride + std::ptrdiff_t(area.x - dx - ox) * 4;
    if (std::memcmp(now, then, std::size_t(area.w) * 4) != 0) return false;
  }
  memo.repeats = true;
  return true;
}

void Renderer::move_pixels(cairo_surface_t* target, const PixelRect& area, int dx, int dy) {
  int w = cairo_image_surface_get_width(target), h = cairo_image_surface_get_height(target);
  // Both where the pixels land and where they come from lie within the target.
  int x0 = std::max({area.x, 0, dx}), y0 = std::max({area.y, 0, dy});
  int x1 = std::min({area.right(), w, w + dx}), y1 = std::min({area.bottom(), h, h + dy});
  if (x1 <= x0 || y1 <= y0) return;
  cairo_surface_flush(target);
  unsigned char* data = cairo_image_surface_get_data(target);
  int stride = cairo_image_surface_get_stride(target);
  std::size_t bytes = std::size_t(x1 - x0) * 4;
  // Rows in the order that reads each before it is written over.
  auto row = [&](int y) {
    std::memmove(data + std::ptrdiff_t(y) * stride + std::ptrdiff_t(x0) * 4,
                 data + std::ptrdiff_t(y - dy) * stride + std::ptrdiff_t(x0 - dx) * 4, bytes);
  };
  if (dy > 0)
    for (int y = y1 - 1; y >= y0; --y) row(y);
  else
    for (int y = y0; y < y1; ++y) row(y);
  cairo_surface_mark_dirty(target);
}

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
  cairo_surface_t* m = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  std::uint8_t* md = cairo_image_surface_get_data(m);
  int ms = cairo_image_surface_get_stride(m);
  for (int y = 0; y < h; ++y) {
    auto* px = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
    std::uint8_t* row = md + std::size_t(y) * ms;
    for (int x = 0; x < w; ++x) row[x] = std::uint8_t(px[x] >> 24);
  }
  static thread_local std::vector<std::uint8_t> tmp;
  tmp.resize(std::size_t(ms) * h);
  int rx = std::max(0, int(std::lround(f.blurX / 2))), ry = std::max(0, int(std::lround(f.blurY / 2)));
  for (int p = 0; p < std::clamp(f.quality, 1, 3); ++p) {
    if (rx > 0) {
      blur_rows(md, tmp.data(), w, h, ms, rx);
      std::copy(tmp.begin(), tmp.end(), md);
    }
    if (ry > 0) {
      blur_columns(md, tmp.data(), w, h, ms, ry);
      std::copy(tmp.begin(), tmp.end(), md);
    }
  }
  if (f.strength != 1) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        std::uint8_t& v = md[std::size_t(y) * ms + x];
        v = std::uint8_t(std::clamp(v * f.strength, 0.0, 255.0));
      }
  }
  cairo_surface_mark_dirty(m);
  double rad = f.angle * std::numbers::pi / 180.0;
  // Whole-pixel offsets: a fractional one would resample the whole mask on the way.
  double dx = std::round(f.distance * std::cos(rad)), dy = std::round(f.distance * std::sin(rad));
  std::uint32_t c = f.color;
  cairo_save(cr);
  cairo_identity_matrix(cr);
  cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, f.alpha);
  cairo_mask_surface(cr, m, x0 + dx, y0 + dy);
  cairo_restore(cr);
  cairo_surface_destroy(m);
}

// What one frame's pass over the display list draws: the device area that needs pixels (the
// damaged rectangle, narrowed by scroll rectangles, or a layer being filled), the area the
// scroll rectangles alone leave (what kept pictures are made for), both in stage pixels, and
// where the current target lies on the stage.
struct Renderer::Pass {
  std::uint64_t stamp = 0;  // the damage tracker's pass whose records are current
  Rectangle cull, scene;
  double ox = 0, oy = 0;  // stage = target device + (ox, oy)
};

namespace {

Rectangle shifted(const Rectangle& r, double dx, double dy) { return {r.x + dx, r.y + dy, r.width, r.height}; }

Rectangle grown(const Rectangle& r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// Whole pixels around `r` (empty for an empty one).
bool pixel_box(const Rectangle& r, int& x, int& y, int& w, int& h) {
  if (r.isEmpty()) return false;
  x = int(std::floor(r.x)), y = int(std::floor(r.y));
  w = int(std::ceil(r.right())) - x, h = int(std::ceil(r.bottom())) - y;
  return w > 0 && h > 0;
}

}  // namespace

void Renderer::draw_content(cairo_t* cr, const DisplayObject& o, const Pass* pass) {
  if (!_caching || !o.cacheable_content()) {
    o.render_content(cr);
    return;
  }
  cairo_matrix_t cm;
  cairo_get_matrix(cr, &cm);
  Rectangle b = grown(from_cairo(cm).transformRect(o.content_bounds()), DamageTracker::CONTENT_MARGIN);
  // `need` is what this pass shows; a kept picture is made for all that the scroll
  // rectangles leave, so that it still serves when another part is damaged next time.
  Rectangle need = b.intersection(device_clip(cr));
  int x, y, w, h;
  if (!pixel_box(need, x, y, w, h)) return;
  RenderCache& rc = o.render_cache();
  std::uint64_t v = o.content_version();
  if (cache_hit(rc.content, v, cm, x, y, w, h)) {
    paint_cached(cr, rc.content, cm, 1);
    return;
  }
  const bool grows = o.content_grows();
  // A kept picture of an earlier version of a drawing that only grows: what came since is drawn
  // on top of it, in the order the whole drawing would draw it, and the picture serves again.
  if (grows && cache_hit(rc.content, rc.content.version, cm, x, y, w, h)) {
    CachedImage& img = rc.content;
    cairo_t* sc = cairo_create(img.surface);
    cairo_matrix_t at = cm;
    at.x0 -= img.x + std::floor(cm.x0);
    at.y0 -= img.y + std::floor(cm.y0);
    cairo_set_matrix(sc, &at);
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_get_font_options(cr, fo);
    cairo_set_font_options(sc, fo);
    cairo_font_options_destroy(fo);
    bool added = o.render_content_since(sc, img.version);
    cairo_destroy(sc);
    if (added) {
      cairo_surface_mark_dirty(img.surface);
      img.version = v;
      img.seen_version = v;
      img.asked = 0;
      paint_cached(cr, img, cm, 1);
      return;
    }
    // It could not say what came: the picture may be half brought up to date.
    img.drop();
  }
  Rectangle scene = pass ? shifted(pass->scene, -pass->ox, -pass->oy) : need;
  // A kept picture of this very drawing that no longer covers what is shown: the window over it
  // moved (a graph that follows its newest frame scrolls every frame). The new picture takes in
  // some of the drawing beyond the window as well, on the side the window moves to, so that the
  // next steps find it kept instead of drawing all of it again.
  if (pass && rc.content.surface && rc.content.version == v) {
    const double dx = std::floor(cm.x0) - rc.content.ox, dy = std::floor(cm.y0) - rc.content.oy;
    const double left = dx > 0 ? SCROLL_AHEAD : 0, right = dx < 0 ? SCROLL_AHEAD : 0;
    const double up = dy > 0 ? SCROLL_AHEAD : 0, down = dy < 0 ? SCROLL_AHEAD : 0;
    scene = Rectangle(scene.x - left, scene.y - up, scene.width + left + right, scene.height + up + down);
  }
  Rectangle full = pass ? b.intersection(scene).unionWith(need) : need;
  if (pass && grows) {
    // A drawing that grows is kept from the start, as large as it may grow: along its slots (to
    // the right) as far ahead as a window following it moves in a while, since it grows where
    // the window goes, and across them as far as the window shows.
    Rectangle room = grown(from_cairo(cm).transformRect(o.content_room()), DamageTracker::CONTENT_MARGIN);
    full = room.intersection(Rectangle(scene.x, scene.y, scene.width + SCROLL_AHEAD, scene.height)).unionWith(full);
  }
  pixel_box(full, x, y, w, h);
  // Drawing that changes from frame to frame is drawn directly; it is kept once it holds still.
  if ((rc.content.seen_version != v && !(grows && pass)) || std::int64_t(w) * h > 4096 * 2048) {
    rc.content.seen_version = v;
    rc.content.drop();
    o.render_content(cr);
    return;
  }
  cairo_surface_t* s;
  _kept_pixels += std::uint64_t(w) * std::uint64_t(h);
  cairo_t* sc = offscreen_like(cr, cm, x, y, w, h, &s);
  o.render_content(sc);
  cairo_destroy(sc);
  cache_store(rc.content, s, v, cm, x, y, w, h);
  paint_cached(cr, rc.content, cm, 1);
}

void Renderer::render_children_and_content(cairo_t* cr, const DisplayObject& o, bool cache_own, const Pass* pass) {
  if (cache_own)
    draw_content(cr, o, pass);
  else
    o.render_content(cr);
  if (auto* c = dynamic_cast<const DisplayObjectContainer*>(&o))
    for (auto& ch : c->children()) render_object(cr, *ch, true, pass);
}

void Renderer::render_object(cairo_t* cr, const DisplayObject& o, bool own_transform) {
  render_object(cr, o, own_transform, nullptr);
}

void Renderer::render_object(cairo_t* cr, const DisplayObject& o, bool own_transform, const Pass* pass) {
  if (own_transform && (!o.visible() || o.alpha() <= 0)) return;
  const DamageRecord& rec = o.damage_record();
  bool tracked = pass && pass->stamp != 0 && rec.pass == pass->stamp;
  // Outside what this pass draws: nothing of it would show.
  if (tracked && rec.extent.intersection(pass->cull).isEmpty()) return;
  Matrix local = own_transform ? o.local_matrix() : Matrix();
  // A flat or broken placement draws nothing; handing it to cairo would stop the whole frame.
  if (!local.invertible()) return;
  std::optional<Rectangle> sr = own_transform ? o.scrollRect() : std::nullopt;
  // An empty window (negative sizes included) shows nothing of the subtree, and only of it.
  if (sr && sr->isEmpty()) return;
  cairo_save(cr);
  cairo_matrix_t lm = to_cairo(local);
  cairo_transform(cr, &lm);
  cairo_matrix_t cm;
  cairo_get_matrix(cr, &cm);
  Matrix dev = from_cairo(cm);
  Pass inner;
  if (pass) inner = *pass;
  if (sr) {
    cairo_rectangle(cr, sr->x, sr->y, sr->width, sr->height);
    cairo_clip(cr);
    if (pass) {
      Rectangle window = shifted(dev.transformRect(*sr), pass->ox, pass->oy);
      inner.cull = inner.cull.intersection(window);
      inner.scene = inner.scene.intersection(window);
    }
  }
  const Pass* sub = pass ? &inner : nullptr;
  if (!own_transform || !needs_group(o)) {
    render_children_and_content(cr, o, true, sub);
    cairo_restore(cr);
    return;
  }

  // An object with alpha, a tint or a shadow is drawn on its own small layer first, so the
  // effect applies to it as a whole, then composited where it belongs.
  double margin = DamageTracker::filter_margin(o);
  Rectangle area;
  if (tracked) {
    area = shifted(rec.extent, -pass->ox, -pass->oy);  // margin included
  } else {
    area = DamageTracker::extent_of(o, dev);
  }
  // The shadow of something just outside the clip can still fall inside it.
  Rectangle need = area.intersection(grown(device_clip(cr), margin));
  int x0, y0, w, h;
  if (!pixel_box(need, x0, y0, w, h) || w > 16384 || h > 16384) {
    cairo_restore(cr);
    return;
  }
  RenderCache& rc = o.render_cache();
  std::uint64_t sig = _caching ? subtree_signature(o) : 0;
  if (_caching && cache_hit(rc.layer, sig, cm, x0, y0, w, h)) {
    paint_cached(cr, rc.layer, cm, o.alpha());
    cairo_restore(cr);
    return;
  }
  // A layer that is kept is made for all the scroll rectangles leave, not just this pass's part.
  bool keep = _caching && rc.layer.seen_version == sig;
  if (keep && pass) {
    Rectangle full = area.intersection(grown(shifted(inner.scene, -pass->ox, -pass->oy), margin)).unionWith(need);
    int fx, fy, fw, fh;
    if (pixel_box(full, fx, fy, fw, fh) && fw <= 16384 && fh <= 16384) x0 = fx, y0 = fy, w = fw, h = fh;
  }
  cairo_surface_t* layer;
  cairo_t* lc = offscreen_like(cr, cm, x0, y0, w, h, &layer);
  if (sr) {
    cairo_rectangle(lc, sr->x, sr->y, sr->width, sr->height);
    cairo_clip(lc);
  }
  Pass in_layer;
  if (pass) {
    in_layer = inner;
    in_layer.ox = pass->ox + x0, in_layer.oy = pass->oy + y0;
    in_layer.cull = Rectangle(in_layer.ox, in_layer.oy, w, h);
  }
  // The object's own drawing is kept as part of the layer, not on its own as well.
  render_children_and_content(lc, o, false, pass ? &in_layer : nullptr);
  cairo_destroy(lc);
  if (!o.transform().colorTransform().isIdentity()) apply_color_transform(layer, o.transform().colorTransform());

  cairo_surface_t* result = layer;
  if (!o.filters().empty()) {
    // Shadows and object are combined on a surface of the layer's size (not a group of the
    // whole clip), so the object's alpha covers both and the cost stays with the object's size.
    cairo_surface_t* comp = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cc = cairo_create(comp);
    bool hide = false;
    for (auto& f : o.filters()) {
      paint_shadow(cc, layer, 0, 0, f);
      hide = hide || f.hideObject || f.knockout;
    }
    if (!hide) {
      cairo_set_source_surface(cc, layer, 0, 0);
      cairo_paint(cc);
    }
    cairo_destroy(cc);
    cairo_surface_destroy(layer);
    result = comp;
  }
  // The finished layer is kept when its content held still since the last frame.
  if (keep) {
    _kept_pixels += std::uint64_t(w) * std::uint64_t(h);
    cache_store(rc.layer, result, sig, cm, x0, y0, w, h);
    paint_cached(cr, rc.layer, cm, o.alpha());
  } else {
    rc.layer.seen_version = sig;
    rc.layer.drop();
    cairo_identity_matrix(cr);
    cairo_set_source_surface(cr, result, x0, y0);
    cairo_paint_with_alpha(cr, o.alpha());
    cairo_surface_destroy(result);
  }
  cairo_restore(cr);
}

void Renderer::render_stage(const Stage& stage, cairo_surface_t* target, const std::vector<PixelRect>* rects) {
  cairo_t* cr = cairo_create(target);
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
  cairo_set_font_options(cr, fo);
  cairo_font_options_destroy(fo);
  std::uint32_t c = stage.color();
  Rectangle whole(0, 0, cairo_image_surface_get_width(target), cairo_image_surface_get_height(target));
  auto draw = [&](const Pass* pass) {
    cairo_set_source_rgb(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    for (auto& ch : stage.children()) render_object(cr, *ch, true, pass);
  };
  if (!rects) {
    draw(nullptr);
  } else {
    // Each rectangle on its own, clipped to it: the rest of the target keeps the last frame.
    for (const PixelRect& r : *rects) {
      if (r.empty()) continue;
      Pass pass;
      pass.stamp = stage.damage_tracker().pass();
      pass.cull = r.rect();
      pass.scene = whole;
      cairo_save(cr);
      cairo_rectangle(cr, r.x, r.y, r.w, r.h);
      cairo_clip(cr);
      draw(&pass);
      cairo_restore(cr);
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(target);
}

}  // namespace display
