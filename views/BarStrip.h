// The bars of up to 16 frames of one graph, kept compact: a long session holds thousands of these.
#pragma once
#include <cairo.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "display/Rectangle.h"
#include "display/Shape.h"

// Draws like filled rectangles in a Shape's graphics, in the order they were added, but keeps
// each bar in 6 bytes instead of three drawing commands: its height and a tag (frame within the
// strip, colour, stacking). Its place follows from the frame and from the stack below it, the
// way the session window stacks bars; a bar placed any other way keeps its place beside it.
class BarStrip : public display::Shape {
 public:
  static std::shared_ptr<BarStrip> create() { return std::shared_ptr<BarStrip>(new BarStrip()); }

  // One filled rectangle x, y, w, h in `color`. `stacked` tells how its y came about (on top of
  // the bars since the last unstacked one), which lets most bars store no position at all.
  void add_bar(double x, double y, double w, double h, std::uint32_t color, bool stacked);
  // Drops the spare room of the bar lists once the strip has all its frames.
  void compact();

  std::size_t bar_count() const { return _h.size(); }
  display::Rectangle bounds() const { return _bounds; }
  std::uint64_t version() const { return _version; }
  // Heap bytes held by this strip's bar lists.
  std::size_t heap_bytes() const;

  display::Rectangle content_bounds() const override { return _bounds; }
  bool content_hit(double x, double y) const override;
  void render_content(cairo_t* cr) const override;
  // Draws the bars from the `first` one on as render_content does and returns how many reached
  // cairo: those the clip leaves something of.
  std::size_t draw(cairo_t* cr, std::size_t first = 0) const;
  // Bars handed to cairo so far, by every draw: what drawing this strip has cost.
  std::size_t bars_filled() const { return _filled; }
  std::uint64_t content_version() const override { return _version; }
  bool cacheable_content() const override { return !_h.empty(); }
  // Bars are only ever added: what changed since version `since` is the bars added after it.
  bool content_changed_since(std::uint64_t since, display::Rectangle& area) const override;
  // Filled rectangles: their edges colour only the pixels the rectangle covers. One pixel more
  // for rounding, which stays short of the next frame's bars one pixel apart.
  double content_change_margin() const override { return 1; }
  // Bars are only ever added, each on a slot of the strip's frame grid, of any height.
  bool content_grows() const override { return true; }
  display::Rectangle content_room() const override;
  bool render_content_since(cairo_t* cr, std::uint64_t since) const override;

 protected:
  BarStrip() = default;

 private:
  struct Placed {
    std::uint32_t bar;
    float x, y, w;
  };
  struct Bar {
    double x, y, w, h;
    std::uint32_t color;
  };
  template <class F>
  void for_each_bar(F&& visit) const;

  static constexpr std::uint16_t STACKED = 1u << 15;
  static constexpr int FRAME_BITS = 4;
  double _x0 = 0, _pitch = 0;  // x of the strip's first frame slot and the frame pitch
  bool _have_pitch = false;
  double _run = 0;  // height stacked so far, as the window's stack
  std::vector<float> _h;
  std::vector<std::uint16_t> _tag;  // frame slot | colour index << 4 | STACKED
  std::vector<std::uint32_t> _palette;
  std::vector<Placed> _placed;  // bars whose place does not follow from their tag
  display::Rectangle _bounds;
  bool _have_bounds = false;
  std::uint64_t _version = 0;
  mutable std::size_t _filled = 0;
};
