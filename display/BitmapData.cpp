/*
 * Keeps a picture in a cairo ARGB32 surface, together with a short log of which areas changed at
 * which version. Filling and drawing both end in note_change, which raises the version, logs the
 * area and tells the scheduler that something needs redrawing; changed_since later answers from
 * that log. Both draw overloads wrap their source in a paint callback and leave the compositing to
 * draw_with. Once disposed, a buffer ignores drawing and reads as 0, while write_png throws.
 */
#include "display/BitmapData.h"

#include <cmath>
#include <stdexcept>

#include "display/Bitmap.h"
#include "display/DamageTracker.h"
#include "display/DisplayObject.h"
#include "display/Renderer.h"
#include "display/Scheduler.h"

namespace display {

namespace {

// An opaque buffer ignores the colour's alpha byte, so 0x00FF0000 paints solid red there and
// nothing visible in a transparent one.
void set_argb(cairo_t* cr, std::uint32_t c, bool transparent) {
  double a = transparent ? ((c >> 24) & 255) / 255.0 : 1.0;
  cairo_set_source_rgba(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0, a);
}

// Raised for each new buffer. Bitmap::content_version puts the serial above the version, so
// swapping buffers shows as a change even when their versions match.
std::uint32_t g_serials = 0;

}  // namespace

// The version rises even when the area lies wholly outside the buffer; the logged area is then
// empty.
void BitmapData::note_change(const Rectangle& area) {
  ++_version;
  Rectangle a = area.intersection(rect());
  if (_changes.size() == CHANGES_KEPT) {
    // Dropping the entry for version 5 moves the log's start to 5: a caller who last saw 5 needs
    // entries from 6 on, which are still here, but one who saw 4 can no longer be answered.
    _changes_from = _changes.front().version;
    _changes.erase(_changes.begin());
  }
  _changes.push_back({_version, a});
  Scheduler::instance().invalidate();
}

// False means the log cannot tell what changed. True with an empty area means that no pixel did,
// as when `since` is the current version.
bool BitmapData::changed_since(std::uint64_t since, Rectangle& area) const {
  if (!_surface || since < _changes_from || since > _version) return false;
  area = Rectangle();
  for (const Change& c : _changes)
    if (c.version > since && !c.area.isEmpty()) area = area.isEmpty() ? c.area : area.unionWith(c.area);
  return true;
}

std::shared_ptr<BitmapData> BitmapData::create(int width, int height, bool transparent, std::uint32_t fillColor) {
  if (width > 16384 || height > 16384) throw std::invalid_argument("BitmapData: size too large");
  auto b = std::shared_ptr<BitmapData>(new BitmapData());
  // Zero and negative sizes become one pixel, so a newly created buffer is never empty.
  b->_w = std::max(1, width);
  b->_h = std::max(1, height);
  b->_transparent = transparent;
  b->_serial = ++g_serials;
  b->_surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, b->_w, b->_h);
  b->fillRect(b->rect(), fillColor);
  return b;
}

// Takes over the surface, which must be an image surface: dispose destroys it. No change is
// logged, since the new serial already marks the content as new.
std::shared_ptr<BitmapData> BitmapData::adopt(cairo_surface_t* surface, bool transparent) {
  auto b = std::shared_ptr<BitmapData>(new BitmapData());
  b->_surface = surface;
  b->_w = cairo_image_surface_get_width(surface);
  b->_h = cairo_image_surface_get_height(surface);
  b->_transparent = transparent;
  b->_serial = ++g_serials;
  return b;
}

BitmapData::~BitmapData() { dispose(); }

// Runs again from the destructor, where the null surface makes a second call harmless. Emptying
// the log and starting it at the new version leaves no areas of the old pixels behind.
void BitmapData::dispose() {
  if (!_surface) return;
  cairo_surface_destroy(_surface);
  _surface = nullptr;
  _w = _h = 0;
  ++_version;
  _changes.clear();
  _changes_from = _version;
  Scheduler::instance().invalidate();
}

void BitmapData::fillRect(const Rectangle& r, std::uint32_t color) {
  if (!_surface) return;
  cairo_t* cr = cairo_create(_surface);
  // SOURCE replaces what is there, alpha included; with the default OVER, a transparent colour
  // would leave the old pixels showing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  set_argb(cr, color, _transparent);
  cairo_rectangle(cr, r.x, r.y, r.width, r.height);
  cairo_fill(cr);
  cairo_destroy(cr);
  // Whole pixels: a fractional rectangle still touches the pixels it partly covers.
  note_change(Rectangle(std::floor(r.x), std::floor(r.y), std::ceil(r.right()) - std::floor(r.x),
                        std::ceil(r.bottom()) - std::floor(r.y)));
}

// `source_bounds` must cover all that `paint` draws, because the layer and the logged area are
// both sized from it. `paint` runs at most once, and not at all when a layer is needed but nothing
// would land in the buffer. Blend modes other than LIGHTEN are drawn as plain OVER.
void BitmapData::draw_with(const std::function<void(cairo_t*)>& paint, const Rectangle& source_bounds, const Matrix& m,
                           const ColorTransform* ct, const std::string& blendMode, const Rectangle* clipRect) {
  if (!_surface) return;
  bool plain = (!ct || ct->isIdentity()) && blendMode != LIGHTEN;
  cairo_t* cr = cairo_create(_surface);
  if (clipRect) {
    // Set before the matrix, so the clip is in this buffer's pixels and not in the source's
    // coordinates.
    cairo_rectangle(cr, clipRect->x, clipRect->y, clipRect->width, clipRect->height);
    cairo_clip(cr);
  }
  cairo_matrix_t cm{m.a, m.b, m.c, m.d, m.tx, m.ty};
  if (plain) {
    cairo_set_matrix(cr, &cm);
    paint(cr);
  } else {
    // Render the source alone, tint it, then combine it with what is here; only the part
    // of this buffer that the source can reach takes part.
    Rectangle area = m.transformRect(source_bounds);
    area = Rectangle(area.x - 1, area.y - 1, area.width + 2, area.height + 2).intersection(rect());
    if (clipRect) area = area.intersection(*clipRect);
    // Rounded outwards to whole pixels: an area from 2.5 to 7.25 gives x0 = 2 and w = 8 - 2 = 6.
    int x0 = int(std::floor(area.x)), y0 = int(std::floor(area.y));
    int w = int(std::ceil(area.right())) - x0, h = int(std::ceil(area.bottom())) - y0;
    if (w > 0 && h > 0 && !area.isEmpty()) {
      cairo_surface_t* layer = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
      cairo_t* lc = cairo_create(layer);
      cairo_matrix_t shifted = cm;
      // The layer's corner stands for (x0, y0) of this buffer. A source at x = 0 with tx = 10 has
      // x0 = 9, so it is painted at 1 in the layer and lands on 10 again when the layer is placed
      // at x0.
      shifted.x0 -= x0;
      shifted.y0 -= y0;
      cairo_set_matrix(lc, &shifted);
      paint(lc);
      cairo_destroy(lc);
      if (ct && !ct->isIdentity()) Renderer::apply_color_transform(layer, *ct);
      cairo_set_operator(cr, blendMode == LIGHTEN ? CAIRO_OPERATOR_LIGHTEN : CAIRO_OPERATOR_OVER);
      cairo_set_source_surface(cr, layer, x0, y0);
      cairo_rectangle(cr, x0, y0, w, h);
      cairo_fill(cr);
      cairo_surface_destroy(layer);
    }
  }
  cairo_destroy(cr);
  cairo_surface_flush(_surface);
  // What the source can reach, its anti-aliased edges included.
  Rectangle reach = m.transformRect(source_bounds);
  // For x = 10.5 and width 20.2 this logs 8 to 34 around a true span of 10.5 to 30.7, leaving at
  // least two pixels on either side.
  reach = Rectangle(std::floor(reach.x) - 2, std::floor(reach.y) - 2, std::ceil(reach.width) + 5, std::ceil(reach.height) + 5);
  if (clipRect) reach = reach.intersection(*clipRect);
  note_change(source_bounds.isEmpty() ? Rectangle() : reach);
}

void BitmapData::draw(const DisplayObject& source, const Matrix& matrix, const ColorTransform* ct,
                      const std::string& blendMode, const Rectangle* clipRect, bool smoothing) {
  draw_with(
      [&](cairo_t* cr) {
        // Drawn afresh: the kept pixels belong to the screen's transforms.
        bool before = Renderer::force_smoothing(), caching = Renderer::caching();
        // These settings are shared by all rendering, hence the saving and restoring. The argument
        // can add smoothing but not switch off smoothing already in force.
        Renderer::set_force_smoothing(before || smoothing);
        Renderer::set_caching(false);
        Renderer::render_object(cr, source, false);
        Renderer::set_force_smoothing(before);
        Renderer::set_caching(caching);
      },
      // Shadows reach beyond the drawing's bounds.
      source.getBounds(&source).unionWith(DamageTracker::extent_of(source, Matrix())), matrix, ct, blendMode, clipRect);
}

void BitmapData::draw(const BitmapData& source, const Matrix& matrix, const ColorTransform* ct,
                      const std::string& blendMode, const Rectangle* clipRect, bool smoothing) {
  // A disposed source leaves this buffer and its version untouched.
  if (!source._surface) return;
  // Drawing a buffer into itself goes through a copy.
  cairo_surface_t* src = source._surface;
  bool self = &source == this;
  if (self) {
    src = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, _w, _h);
    cairo_t* c = cairo_create(src);
    cairo_set_source_surface(c, _surface, 0, 0);
    cairo_paint(c);
    cairo_destroy(c);
  }
  draw_with(
      [&](cairo_t* cr) {
        cairo_set_source_surface(cr, src, 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), smoothing ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
      },
      source.rect(), matrix, ct, blendMode, clipRect);
  // Destroys the temporary copy; otherwise `src` is borrowed from the source, which still owns it.
  if (self) cairo_surface_destroy(src);
}

// Returns colour with the alpha multiplication undone, and 0 for points outside. Rounding can lose
// a step: 200 at alpha 128 is stored as 100 and reads back as (25500 + 64) / 128 = 199.
std::uint32_t BitmapData::getPixel32(int x, int y) const {
  if (!_surface || x < 0 || y < 0 || x >= _w || y >= _h) return 0;
  cairo_surface_flush(_surface);
  auto* row = cairo_image_surface_get_data(_surface) + size_t(y) * cairo_image_surface_get_stride(_surface);
  std::uint32_t p = reinterpret_cast<const std::uint32_t*>(row)[x];
  std::uint32_t a = p >> 24;
  // Also keeps the division below from dividing by zero.
  if (a == 0) return 0;
  auto un = [&](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
  return (a << 24) | (un((p >> 16) & 255) << 16) | (un((p >> 8) & 255) << 8) | un(p & 255);
}

// Each call is a full fill with its own version and log entry, so a long run of them pushes older
// changes out of the log.
void BitmapData::setPixel32(int x, int y, std::uint32_t argb) { fillRect(Rectangle(x, y, 1, 1), argb); }

void BitmapData::write_png(const std::string& path) const {
  if (!_surface) throw std::runtime_error("write_png: the bitmap data was disposed");
  if (cairo_surface_write_to_png(_surface, path.c_str()) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("write_png: cannot write " + path);
}

void Bitmap::render_content(cairo_t* cr) const {
  if (!_data || _data->disposed()) return;
  cairo_set_source_surface(cr, _data->surface(), 0, 0);
  // The forced setting is how BitmapData::draw passes its smoothing argument down to the bitmaps
  // inside the object it draws.
  cairo_pattern_set_filter(cairo_get_source(cr),
                           (_smoothing || Renderer::force_smoothing()) ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, 0, 0, _data->width(), _data->height());
  cairo_fill(cr);
}

}  // namespace display
