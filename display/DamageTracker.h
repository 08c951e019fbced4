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
  // A part of the frame whose last picture moves by whole pixels before the rectangles are drawn:
  // a scroll window that only looks elsewhere, all that shows through it unchanged or drawn
  // again. `area` is where the moved pixels land; what they uncover is among the rectangles.
  struct Move {
    PixelRect area;
    int dx = 0, dy = 0;
  };
  // The moves of the last pass, to be made before its rectangles are drawn (none after a
  // whole-stage pass).
  const std::vector<Move>& moves() const { return _moves; }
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
  // What shows in a window that may move: inside (from `first` to `end` of _drawn), below and above.
  struct Drawn {
    const DisplayObject* o;
    Matrix m;
    Rectangle own, painted, old;  // own drawing, subtree now, subtree at the last pass (device)
    bool changed, grouped;
  };
  struct Candidate {
    std::size_t first, end;
    Rectangle window;
    PixelRect area;
    int dx, dy;
  };
  Rectangle visit(const DisplayObject& o, const Matrix& parent, const Rectangle& clip, bool covered, bool moved,
                  int sdx, int sdy, bool grouped);
  void settle_moves(int width, int height);
  void add(const Rectangle& device);
  void merge(int width, int height);

  std::uint64_t _pass = 0, _prev = 0;
  bool _all = true;
  int _w = -1, _h = -1;
  bool _smoothing = false, _caching = true;
  std::vector<Rectangle> _pending;
  std::vector<Rectangle> _removed;  // areas of objects taken off since the last pass
  std::vector<Drawn> _drawn;
  std::vector<Candidate> _candidates;
  std::vector<Move> _moves;
  std::vector<PixelRect> _rects;
};

}  // namespace display
