#include "views/BarStrip.h"

#include <algorithm>
#include <cmath>

#include "display/Scheduler.h"

void BarStrip::add_bar(double x, double y, double w, double h, std::uint32_t color, bool stacked) {
  std::uint32_t index = static_cast<std::uint32_t>(_h.size());
  if (!_have_pitch) {
    // The first bar fixes the slot grid: x = x0 + slot * (w + 1).
    _pitch = w + 1;
    _x0 = x;
    _have_pitch = true;
  }
  std::uint16_t ci = 0;
  auto it = std::find(_palette.begin(), _palette.end(), color);
  if (it == _palette.end()) {
    _palette.push_back(color);
    ci = static_cast<std::uint16_t>(_palette.size() - 1);
  } else {
    ci = static_cast<std::uint16_t>(it - _palette.begin());
  }
  if (!stacked) _run = 0;
  float hf = static_cast<float>(h);
  double slot_d = _pitch != 0 ? (x - _x0) / _pitch : 0;
  long slot = std::lround(slot_d);
  double want_x = _x0 + slot * _pitch;
  double want_y = -double(hf) - _run;
  bool fits = slot >= 0 && slot < (1 << FRAME_BITS) && ci < (1u << (15 - FRAME_BITS)) && want_x == x &&
              w + 1 == _pitch && static_cast<float>(want_y) == static_cast<float>(y);
  _h.push_back(hf);
  std::uint16_t tag = static_cast<std::uint16_t>((fits ? slot : 0) | (ci << FRAME_BITS));
  if (stacked) tag |= STACKED;
  _tag.push_back(tag);
  if (!fits) _placed.push_back({index, static_cast<float>(x), static_cast<float>(y), static_cast<float>(w)});
  if (stacked) _run += hf;

  double l = std::min(x, x + w), t = std::min(y, y + h);
  display::Rectangle r(l, t, std::abs(w), std::abs(h));
  if (!_have_bounds) {
    _bounds = r;
    _have_bounds = true;
  } else {
    _bounds = _bounds.cover(r);
  }
  ++_version;
  display::Scheduler::instance().invalidate();
}

void BarStrip::compact() {
  _h.shrink_to_fit();
  _tag.shrink_to_fit();
  _placed.shrink_to_fit();
}

std::size_t BarStrip::heap_bytes() const {
  return _h.capacity() * sizeof(float) + _tag.capacity() * sizeof(std::uint16_t) +
         _palette.capacity() * sizeof(std::uint32_t) + _placed.capacity() * sizeof(Placed);
}

template <class F>
void BarStrip::for_each_bar(F&& visit) const {
  double run = 0;
  std::size_t p = 0;
  for (std::size_t i = 0; i < _h.size(); ++i) {
    std::uint16_t tag = _tag[i];
    bool stacked = tag & STACKED;
    double h = _h[i];
    if (!stacked) run = 0;
    Bar b;
    if (p < _placed.size() && _placed[p].bar == i) {
      b = {_placed[p].x, _placed[p].y, _placed[p].w, h, 0};
      ++p;
    } else {
      int slot = tag & ((1 << FRAME_BITS) - 1);
      b = {_x0 + slot * _pitch, double(static_cast<float>(-h - run)), _pitch - 1, h, 0};
    }
    b.color = _palette[(tag & ~STACKED) >> FRAME_BITS];
    if (stacked) run += h;
    visit(b);
  }
}

bool BarStrip::content_changed_since(std::uint64_t since, display::Rectangle& area) const {
  // Every version is one bar more.
  if (since > _h.size()) return false;
  area = display::Rectangle();
  std::size_t i = 0;
  for_each_bar([&](const Bar& b) {
    if (i++ < since || b.w == 0 || b.h == 0) return;
    display::Rectangle r(std::min(b.x, b.x + b.w), std::min(b.y, b.y + b.h), std::abs(b.w), std::abs(b.h));
    area = area.isEmpty() ? r : area.unionWith(r);
  });
  return true;
}

bool BarStrip::content_hit(double x, double y) const {
  bool hit = false;
  for_each_bar([&](const Bar& b) {
    double l = std::min(b.x, b.x + b.w), t = std::min(b.y, b.y + b.h);
    if (x >= l && x < l + std::abs(b.w) && y >= t && y < t + std::abs(b.h)) hit = true;
  });
  return hit;
}

void BarStrip::render_content(cairo_t* cr) const { draw(cr); }

display::Rectangle BarStrip::content_room() const {
  if (!_have_bounds) return _bounds;
  // Every slot of the grid, at any height the graph's window may show.
  constexpr double TALL = 1e7;
  display::Rectangle slots(_x0, -TALL, _pitch * (1 << FRAME_BITS), 2 * TALL);
  return slots.cover(_bounds);
}

bool BarStrip::render_content_since(cairo_t* cr, std::uint64_t since) const {
  // Every version is one bar more.
  if (since > _h.size()) return false;
  draw(cr, static_cast<std::size_t>(since));
  return true;
}

std::size_t BarStrip::draw(cairo_t* cr, std::size_t first) const {
  // As filled rectangles one after another, each its own fill. A new bar draws again only the
  // little the clip leaves of the strip: the bars wholly outside it would put no pixel there,
  // so they are not handed to cairo at all (each fill costs a path, a transform and a clip test).
  // A bar that only touches the clip's edge covers none of its pixels either.
  double cx0, cy0, cx1, cy1;
  cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
  std::size_t drawn = 0, i = 0;
  for_each_bar([&](const Bar& b) {
    if (i++ < first || b.w == 0 || b.h == 0) return;
    const double l = std::min(b.x, b.x + b.w), r = std::max(b.x, b.x + b.w);
    const double t = std::min(b.y, b.y + b.h), bo = std::max(b.y, b.y + b.h);
    if (r <= cx0 || l >= cx1 || bo <= cy0 || t >= cy1) return;
    cairo_new_path(cr);
    cairo_rectangle(cr, b.x, b.y, b.w, b.h);
    cairo_set_source_rgb(cr, ((b.color >> 16) & 255) / 255.0, ((b.color >> 8) & 255) / 255.0,
                         (b.color & 255) / 255.0);
    cairo_fill(cr);
    ++drawn;
  });
  cairo_new_path(cr);
  _filled += drawn;
  return drawn;
}
