// A node of the display list: position, scale, rotation, alpha, clipping, effects and parentage.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/ColorTransform.h"
#include "display/DamageRecord.h"
#include "display/DropShadowFilter.h"
#include "display/EventDispatcher.h"
#include "display/Matrix.h"
#include "display/Point.h"
#include "display/Rectangle.h"
#include "display/Transform.h"

namespace display {

class DisplayObjectContainer;
class Stage;
struct RenderCache;

class DisplayObject : public EventDispatcher {
 public:
  ~DisplayObject() override;

  double x() const { return _x; }
  void x(double v);
  double y() const { return _y; }
  void y(double v);
  double scaleX() const { return _scale_x; }
  void scaleX(double v);
  double scaleY() const { return _scale_y; }
  void scaleY(double v);
  double rotation() const { return _rotation; }  // degrees
  void rotation(double degrees);
  double alpha() const { return _alpha; }
  void alpha(double v);
  bool visible() const { return _visible; }
  void visible(bool v);
  const std::string& name() const { return _name; }
  void name(std::string v) { _name = std::move(v); }

  // Width and height in the parent's space; setting them scales the object. Widgets that
  // keep their own size override them.
  virtual double width() const;
  virtual void width(double v);
  virtual double height() const;
  virtual void height(double v);

  // The visible window onto the content: the content is shifted by (-x, -y) and clipped
  // to width x height. Reading gives a copy; assign it back to change it.
  std::optional<Rectangle> scrollRect() const { return _scroll_rect; }
  void scrollRect(std::optional<Rectangle> r);

  Transform& transform() { return _transform; }
  const Transform& transform() const { return _transform; }
  const std::vector<DropShadowFilter>& filters() const { return _filters; }
  void filters(std::vector<DropShadowFilter> f);

  DisplayObjectContainer* parent() const { return _parent; }
  // The stage this object is shown on, or null while it is off the display list.
  Stage* stage() const;
  // The topmost ancestor (the object itself when it has no parent).
  const DisplayObject* root_object() const;

  // Content-to-parent transform: scale, rotation, position, and the scroll offset.
  Matrix local_matrix() const;
  Matrix concatenated_matrix() const;  // content-to-stage
  Point localToGlobal(const Point& p) const;
  Point globalToLocal(const Point& p) const;
  double mouseX() const;
  double mouseY() const;

  // Bounds of everything this object draws, in the space of `targetSpace` (own space when null).
  Rectangle getBounds(const DisplayObject* targetSpace) const;
  // Bounds of the object's content and children under transform `m` (content to some space).
  Rectangle bounds_under(const Matrix& m) const;

  // Own drawn content (without children), in content coordinates.
  virtual Rectangle content_bounds() const { return {}; }
  virtual bool content_hit(double, double) const { return false; }
  virtual void render_content(cairo_t*) const {}
  virtual bool is_interactive() const { return false; }
  // Changes with every change of the own drawing (graphics commands, text, pixels).
  virtual std::uint64_t content_version() const { return 0; }
  // Whether the own drawing may be kept as pixels between frames.
  virtual bool cacheable_content() const { return false; }
  // Where, in content coordinates, the own drawing differs from what it was at content version
  // `since`, for drawings that grow or change in place (a bar added, pixels written): true with
  // `area` (empty when nothing changed) when the object can tell, false when all of it may have.
  virtual bool content_changed_since(std::uint64_t since, Rectangle& area) const {
    (void)since, (void)area;
    return false;
  }
  // How far, in device pixels, the new pixels of such a changed part may reach beyond its exact
  // bounds: anti-aliased edges of curves and text, smoothed bitmaps. A drawing of filled
  // rectangles, whose edges cover no pixel beyond the rectangle, says less.
  virtual double content_change_margin() const { return 2; }
  // Drawings that only ever grow, each version what the last one drew with more on top (bars
  // added one after another), say so; their kept picture is made as large as `content_room()`
  // from the start and brought up to date by `render_content_since`, which draws what came after
  // version `since` (and returns false when it cannot say).
  virtual bool content_grows() const { return false; }
  virtual Rectangle content_room() const { return content_bounds(); }
  virtual bool render_content_since(cairo_t*, std::uint64_t since) const {
    (void)since;
    return false;
  }

  // Changes with every change of the object's own properties.
  std::uint64_t version() const { return _version; }
  std::uint64_t effects_version() const { return _effects_version; }
  // How many of the changes counted in version() only moved the scroll window (same size).
  std::uint64_t scroll_moves() const { return _scroll_moves; }
  RenderCache& render_cache() const;
  // Where and how the object was drawn at the damage tracker's last pass.
  DamageRecord& damage_record() const { return _damage; }
  // Marks the picture as changed (for the object's own property changes).
  void changed() const;
  void effects_changed() const;

  // A new redraw without a change of the own picture (a container's list of children).
  void layout_changed() const;

  // For the container that adopts or releases this object.
  void set_parent(DisplayObjectContainer* p) { _parent = p; }

 protected:
  DisplayObject();
  EventDispatcher* event_parent() const override;

 private:
  double _x = 0, _y = 0, _scale_x = 1, _scale_y = 1, _rotation = 0, _alpha = 1;
  bool _visible = true;
  std::string _name;
  std::optional<Rectangle> _scroll_rect;
  Transform _transform;
  std::vector<DropShadowFilter> _filters;
  DisplayObjectContainer* _parent = nullptr;
  mutable std::uint64_t _version = 0;
  mutable std::uint64_t _effects_version = 0;
  std::uint64_t _scroll_moves = 0;
  mutable std::unique_ptr<RenderCache> _cache;
  mutable DamageRecord _damage;
};

}  // namespace display
