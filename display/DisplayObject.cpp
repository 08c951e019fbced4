/*
 * Keeps a display object's placement, effects and change counters, and derives its matrices and
 * bounds from them. Setters raise the counters and invalidate the Scheduler; DamageTracker later
 * compares the counters with its record of the last pass. The geometry rests on local_matrix:
 * concatenated_matrix chains it up through the parents, bounds_under carries it down through the
 * children, and the size, mouse and coordinate methods build on these. No matrix or bounds are
 * stored, so each query walks the tree again.
 */
#include "display/DisplayObject.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "display/DisplayObjectContainer.h"
#include "display/RenderCache.h"
#include "display/Scheduler.h"
#include "display/Stage.h"

namespace display {

void Transform::colorTransform(const ColorTransform& ct) {
  if (ct == _color) return;
  _color = ct;
  _owner->effects_changed();
}

DisplayObject::DisplayObject() : _transform(this) {}
DisplayObject::~DisplayObject() = default;

void DisplayObject::changed() const {
  ++_version;
  Scheduler::instance().invalidate();
}

// Leaves _version alone, so this call by itself does not mark the object's own properties as
// changed.
void DisplayObject::layout_changed() const { Scheduler::instance().invalidate(); }

// Raises both counters, whereas a mere move or resize leaves _effects_version as it was.
void DisplayObject::effects_changed() const {
  ++_effects_version;
  changed();
}

// Made on first use and owned by the object, so one that is never asked for it carries none.
RenderCache& DisplayObject::render_cache() const {
  if (!_cache) _cache = std::make_unique<RenderCache>();
  return *_cache;
}

// A position, scale or angle that is not a number (a division by zero in a layout) is
// ignored: it could neither be drawn nor hit-tested.
#define LUMORA_SETTER(field, v)                \
  if (field == v || !std::isfinite(v)) return; \
  field = v;                                   \
  changed();

void DisplayObject::x(double v) { LUMORA_SETTER(_x, v) }
void DisplayObject::y(double v) { LUMORA_SETTER(_y, v) }
void DisplayObject::scaleX(double v) { LUMORA_SETTER(_scale_x, v) }
void DisplayObject::scaleY(double v) { LUMORA_SETTER(_scale_y, v) }
void DisplayObject::alpha(double v) {
  // NaN has to become 1 before the setter's finite check, which would otherwise keep the old
  // alpha.
  v = std::isnan(v) ? 1 : std::clamp(v, 0.0, 1.0);
  LUMORA_SETTER(_alpha, v)
}
void DisplayObject::visible(bool v) { LUMORA_SETTER(_visible, v) }
void DisplayObject::rotation(double degrees) {
  if (!std::isfinite(degrees)) return;
  // Kept in -180..180 as the views read it back after setting.
  double r = std::fmod(degrees, 360.0);
  // fmod leaves less than a full turn with the sign kept, so one correction is enough: 270 becomes
  // -90, and -270 becomes 90.
  if (r > 180) r -= 360;
  if (r < -180) r += 360;
  LUMORA_SETTER(_rotation, r)
}
#undef LUMORA_SETTER

void DisplayObject::scrollRect(std::optional<Rectangle> r) {
  // A window that keeps its size and only looks elsewhere: the picture may be moved, not drawn.
  if (_scroll_rect && r && _scroll_rect->width == r->width && _scroll_rect->height == r->height &&
      (_scroll_rect->x != r->x || _scroll_rect->y != r->y))
    ++_scroll_moves;
  _scroll_rect = r;
  // DamageTracker subtracts the scroll moves from the version, so a pure scroll must raise both by
  // exactly one to cancel out.
  changed();
}

void DisplayObject::filters(std::vector<DropShadowFilter> f) {
  _filters = std::move(f);
  effects_changed();
}

// Null while the topmost ancestor is no Stage, as in a detached subtree.
Stage* DisplayObject::stage() const {
  const DisplayObject* r = root_object();
  return const_cast<Stage*>(dynamic_cast<const Stage*>(r));
}

const DisplayObject* DisplayObject::root_object() const {
  const DisplayObject* o = this;
  while (o->_parent) o = o->_parent;
  return o;
}

EventDispatcher* DisplayObject::event_parent() const { return _parent; }

Matrix DisplayObject::local_matrix() const {
  double rad = _rotation * std::numbers::pi / 180.0;
  double cs = std::cos(rad), sn = std::sin(rad);
  if (_rotation == 0) cs = 1, sn = 0;
  Matrix m(_scale_x * cs, _scale_x * sn, -_scale_y * sn, _scale_y * cs, _x, _y);
  // The scroll shift comes before scale and rotation, so the window's corner lands on (_x, _y):
  // unrotated, with scroll x 30, scale 2 and _x 100, content x 30 maps to (30 - 30) * 2 + 100 =
  // 100.
  if (_scroll_rect) {
    Matrix shift(1, 0, 0, 1, -_scroll_rect->x, -_scroll_rect->y);
    shift.concat(m);
    return shift;
  }
  return m;
}

Matrix DisplayObject::concatenated_matrix() const {
  Matrix m = local_matrix();
  for (const DisplayObject* p = _parent; p; p = p->_parent) m.concat(p->local_matrix());
  return m;
}

Point DisplayObject::localToGlobal(const Point& p) const { return concatenated_matrix().transformPoint(p); }

Point DisplayObject::globalToLocal(const Point& p) const {
  return concatenated_matrix().inverted().transformPoint(p);
}

double DisplayObject::mouseX() const {
  Stage* s = stage();
  Point g = s ? Point(s->mouseX(), s->mouseY()) : Point();
  return globalToLocal(g).x;
}

double DisplayObject::mouseY() const {
  Stage* s = stage();
  Point g = s ? Point(s->mouseX(), s->mouseY()) : Point();
  return globalToLocal(g).y;
}

// A child with a scroll window counts as that whole window, whatever its content covers; this
// object's own window is left to the callers.
Rectangle DisplayObject::bounds_under(const Matrix& m) const {
  Rectangle r = m.transformRect(content_bounds());
  if (auto* c = dynamic_cast<const DisplayObjectContainer*>(this)) {
    for (auto& ch : c->children()) {
      Matrix cm = ch->local_matrix();
      cm.concat(m);
      if (auto sr = ch->scrollRect())
        r = r.unionWith(cm.transformRect(*sr));
      else
        r = r.unionWith(ch->bounds_under(cm));
    }
  }
  return r;
}

Rectangle DisplayObject::getBounds(const DisplayObject* targetSpace) const {
  if (!targetSpace || targetSpace == this) return bounds_under(Matrix());
  Matrix m = concatenated_matrix();
  m.concat(targetSpace->concatenated_matrix().inverted());
  Rectangle r = _scroll_rect ? m.transformRect(*_scroll_rect) : bounds_under(m);
  // Both sides must be 0, so a flat line keeps its length.
  if (r.isEmpty() && r.width == 0 && r.height == 0) {
    // An empty object still has a position: report it there.
    Point p = m.transformPoint({0, 0});
    return {p.x, p.y, 0, 0};
  }
  return r;
}

double DisplayObject::width() const {
  if (_scroll_rect) return std::max(0.0, _scroll_rect->width) * std::abs(_scale_x);
  return bounds_under(local_matrix()).width;
}

double DisplayObject::height() const {
  if (_scroll_rect) return std::max(0.0, _scroll_rect->height) * std::abs(_scale_y);
  return bounds_under(local_matrix()).height;
}

void DisplayObject::width(double v) {
  double w = _scroll_rect ? _scroll_rect->width : bounds_under(Matrix()).width;
  // Nothing to scale (an empty drawing or window): a scale from it would flatten or flip.
  if (!(w > 0)) return;
  // Divides by the unscaled width, so repeated calls do not compound: content 50 wide set to 100
  // gives scale 2 whatever the scale was.
  scaleX(v / w);
}

void DisplayObject::height(double v) {
  double h = _scroll_rect ? _scroll_rect->height : bounds_under(Matrix()).height;
  // Written as a negation so that NaN stops here too.
  if (!(h > 0)) return;
  scaleY(v / h);
}

}  // namespace display
