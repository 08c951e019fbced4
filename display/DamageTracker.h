// Finds the parts of the frame whose picture changed since the last pass, so only those are drawn.
#pragma once
#include <cstdint>
#include <vector>

#include "display/Matrix.h"
#include "display/PixelRect.h"
#include "display/Rectangle.h"

namespace display {

class DisplayObject;
class Stage;

class DamageTracker {
 public:
  // At most this many rectangles come out of a pass; more are merged.
  static constexpr std::size_t MAX_RECTS = 8;

  // Walks the stage's display list and compares every drawn object with what it was at the
  // last pass: its own properties, drawing, effects and device placement, its place among
  // its siblings, and whether it is drawn at all. Returns the device rectangles whose picture
  // changed (old and new places both), merged into a few, within the stage; empty when
  // nothing changed. The first pass, a resize and a change of the stage colour give the
  // whole stage. Every drawn object's record then holds this pass, for the renderer to skip
  // objects outside the rectangles.
  const std::vector<PixelRect>& collect(const Stage& stage);
  // The number of the last pass (objects found drawn then carry it in their record).
  std::uint64_t pass() const { return _pass; }
  // An object leaves the display list: the area it covered at the last pass is drawn again.
  void removed(const DisplayObject& o);
  // The whole stage is drawn at the next pass (a new frame buffer).
  void invalidate_all() { _all = true; }

  // The device area `o` and its subtree draw into under `device` (its content-to-device
  // matrix): drawings with their anti-aliased edges, shadows, limited by its own and its
  // descendants' scroll rectangles. What a pass records as the object's extent.
  static Rectangle extent_of(const DisplayObject& o, const Matrix& device);
  // The space a drop shadow adds around an object's drawing on every side.
  static double filter_margin(const DisplayObject& o);
  // Anti-aliased edges reach a little beyond exact content bounds.
  static constexpr double CONTENT_MARGIN = 2;

 private:
  Rectangle visit(const DisplayObject& o, const Matrix& parent, const Rectangle& clip, bool covered, bool moved);
  void add(const Rectangle& device);
  void merge(int width, int height);

  std::uint64_t _pass = 0, _prev = 0;
  bool _all = true;
  int _w = -1, _h = -1;
  bool _smoothing = false, _caching = true;
  std::vector<Rectangle> _pending;
  std::vector<PixelRect> _rects;
};

}  // namespace display
