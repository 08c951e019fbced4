#include "display/DamageTracker.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "display/DisplayObjectContainer.h"
#include "display/Renderer.h"
#include "display/Stage.h"

namespace display {

namespace {

// Pass numbers are unique across trackers, so a record never matches another stage's pass.
std::uint64_t g_passes = 0;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

Rectangle grow(const Rectangle& r, double by) { return {r.x - by, r.y - by, r.width + 2 * by, r.height + 2 * by}; }

// Two rectangles are drawn as one when that costs at most this many more pixels than apart:
// each rectangle costs a walk of the display list and an upload of its own.
constexpr std::int64_t MERGE_SLACK = 64 * 64;

}  // namespace

double DamageTracker::filter_margin(const DisplayObject& o) {
  double margin = 0;
  for (auto& f : o.filters())
    margin = std::max(margin, std::max(f.blurX, f.blurY) * std::clamp(f.quality, 1, 3) / 2 + f.distance + 2);
  return margin;
}

Rectangle DamageTracker::extent_of(const DisplayObject& o, const Matrix& m) {
  auto sr = o.scrollRect();
  Rectangle extent;
  Rectangle own = m.transformRect(o.content_bounds());
  if (!own.isEmpty()) extent = grow(own, CONTENT_MARGIN);
  if (auto* c = dynamic_cast<const DisplayObjectContainer*>(&o)) {
    for (auto& ch : c->children()) {
      if (!ch->visible() || ch->alpha() <= 0) continue;
      Matrix cm = ch->local_matrix();
      cm.concat(m);
      if (auto csr = ch->scrollRect(); !cm.invertible() || (csr && csr->isEmpty())) continue;
      extent = extent.unionWith(extent_of(*ch, cm));
    }
  }
  Rectangle window = sr ? m.transformRect(*sr) : Rectangle();
  if (sr) extent = extent.intersection(window);
  if (double margin = filter_margin(o); margin > 0 && !extent.isEmpty()) {
    extent = grow(extent, margin);
    if (sr) extent = extent.intersection(window);
  }
  return extent;
}

void DamageTracker::add(const Rectangle& device) {
  if (!device.isEmpty()) _pending.push_back(device);
}

void DamageTracker::removed(const DisplayObject& o) {
  DamageRecord& r = o.damage_record();
  if (r.pass != 0 && r.pass == _pass) {
    add(r.painted);
    _removed.push_back(r.painted);
  }
  // Should it come back, it is new: its whole area is drawn then.
  r.pass = 0;
}

// `parent` maps the parent's content to the device, `clip` is what the ancestors' scroll
// rectangles leave of the stage. `covered`: an ancestor's whole area is drawn again anyway.
// `moved`: the object changed places with a sibling. (`sdx`, `sdy`): inside a window whose
// picture moves, by how many device pixels; the object is unchanged when it stands where it
// stood, moved along. `grouped`: an ancestor is drawn on a layer of its own (alpha, tint,
// shadow). Returns the object's extent: the device area its subtree draws into, limited by its
// own and its descendants' scroll rectangles but not by its ancestors' (a shadow can reach in
// from just outside them).
Rectangle DamageTracker::visit(const DisplayObject& o, const Matrix& parent, const Rectangle& clip, bool covered,
                               bool moved, int sdx, int sdy, bool grouped) {
  DamageRecord& r = o.damage_record();
  bool was = r.pass != 0 && r.pass == _prev;
  Rectangle extent, painted;
  std::uint64_t key = 0, content = 0, still = 0;
  bool drawn = false;
  const bool shifted = sdx != 0 || sdy != 0;
  auto moved_along = [&](const Rectangle& a) { return Rectangle(a.x + sdx, a.y + sdy, a.width, a.height); };
  std::size_t entry = _drawn.size();
  _drawn.push_back({&o, Matrix(), Rectangle(), Rectangle(), was ? r.painted : Rectangle(), true, grouped});
  if (o.visible() && o.alpha() > 0) {
    Matrix m = o.local_matrix();
    m.concat(parent);
    auto sr = o.scrollRect();
    // A flat placement or an empty window shows nothing of the subtree.
    if (m.invertible() && (!sr || !sr->isEmpty())) {
      drawn = true;
      auto placed = [&](std::uint64_t h, const Matrix& at, double dx, double dy) {
        for (double v : {at.a, at.b, at.c, at.d, at.tx - dx, at.ty - dy}) h = mix(h, std::bit_cast<std::uint64_t>(v));
        return h;
      };
      std::uint64_t props = mix(o.version(), o.effects_version());
      key = placed(props, m, 0, 0);
      content = o.content_version();
      bool changed = !was || moved || r.key != (shifted ? placed(props, m, sdx, sdy) : key);
      // A drawing that grew or changed in place, all else the same: only that part is drawn again.
      Rectangle part;
      bool in_part = !changed && r.content != content && o.content_changed_since(r.content, part);
      if (!changed && r.content != content && !in_part) changed = true;
      Rectangle window = sr ? m.transformRect(*sr) : Rectangle();
      Rectangle inner = sr ? clip.intersection(window) : clip;
      // A window that only looks elsewhere, by whole device pixels, with nothing else of it
      // changed: its last picture is moved and only what that uncovers is drawn.
      int mdx = 0, mdy = 0;
      PixelRect area;
      bool group = grouped || o.alpha() < 1 || !o.transform().colorTransform().isIdentity() || !o.filters().empty();
      if (sr) {
        Matrix at = m;  // where the window's own place is, wherever it looks
        at.tx += m.a * sr->x + m.c * sr->y;
        at.ty += m.b * sr->x + m.d * sr->y;
        still = mix(placed(mix(mix(o.version() - o.scroll_moves(), o.effects_version()), content), at, 0, 0),
                    std::bit_cast<std::uint64_t>(sr->width) ^ (std::bit_cast<std::uint64_t>(sr->height) << 1));
        double ddx = -(sr->x - r.scroll_x) * m.a, ddy = -(sr->y - r.scroll_y) * m.d;
        // Only the pixels wholly inside the window move.
        int ax0 = std::max(int(std::ceil(inner.x)), 0), ay0 = std::max(int(std::ceil(inner.y)), 0);
        int ax1 = std::min(int(std::floor(inner.right())), _w), ay1 = std::min(int(std::floor(inner.bottom())), _h);
        area = PixelRect(ax0, ay0, ax1 - ax0, ay1 - ay0);
        if (changed && was && !moved && !covered && !shifted && !group && r.still == still && m.b == 0 && m.c == 0 &&
            ddx == std::round(ddx) && ddy == std::round(ddy) && (ddx != 0 || ddy != 0) && !area.empty() &&
            std::abs(ddx) < area.w && std::abs(ddy) < area.h) {
          mdx = int(ddx), mdy = int(ddy);
          changed = false;
        }
      }
      Rectangle own = m.transformRect(o.content_bounds());
      if (!own.isEmpty()) extent = grow(own, CONTENT_MARGIN);
      _drawn[entry].m = m;
      _drawn[entry].own = extent.isEmpty() ? Rectangle() : extent.intersection(clip);
      _drawn[entry].changed = changed || in_part;
      _drawn[entry].grouped = group;
      std::size_t first = _drawn.size();
      if (auto* c = dynamic_cast<const DisplayObjectContainer*>(&o)) {
        int last_index = -1, i = 0;
        for (auto& ch : c->children()) {
          DamageRecord& cr = ch->damage_record();
          // A child drawn before a sibling it used to be drawn after changes the picture
          // where they overlap: that is within its own area.
          bool reordered = false;
          if (cr.pass != 0 && cr.pass == _prev && cr.parent == &o) {
            if (cr.index < last_index)
              reordered = true;
            else
              last_index = cr.index;
          }
          bool moving = mdx != 0 || mdy != 0;
          extent = extent.unionWith(visit(*ch, m, inner, covered || changed, reordered, moving ? mdx : sdx,
                                          moving ? mdy : sdy, group));
          cr.parent = &o;
          cr.index = i++;
        }
      }
      if (mdx != 0 || mdy != 0) _candidates.push_back({first, _drawn.size(), inner, area, mdx, mdy});
      if (sr) extent = extent.intersection(window);
      if (double margin = filter_margin(o); margin > 0 && !extent.isEmpty()) {
        extent = grow(extent, margin);
        // The own window clips the shadow as well.
        if (sr) extent = extent.intersection(window);
      }
      painted = extent.intersection(clip);
      _drawn[entry].painted = painted;
      if (changed && !covered) {
        if (was) {
          add(r.painted);
          if (shifted) add(moved_along(r.painted));
        }
        add(painted);
      } else if (in_part && !covered && !part.isEmpty()) {
        Rectangle d = grow(m.transformRect(part), std::min(CONTENT_MARGIN, o.content_change_margin()));
        if (double margin = filter_margin(o); margin > 0) d = grow(d, margin);
        if (sr) d = d.intersection(window);
        add(d.intersection(clip));
      }
    }
  }
  if (!drawn && was && !covered) {
    add(r.painted);
    if (shifted) add(moved_along(r.painted));
  }
  r.pass = drawn ? _pass : 0;
  r.key = key;
  r.content = content;
  r.still = still;
  if (auto sr = o.scrollRect()) r.scroll_x = sr->x, r.scroll_y = sr->y;
  r.painted = painted;
  r.extent = extent;
  return extent;
}

// Each window that may move: it moves when what shows through it from below holds still under
// the move (a kept picture that repeats itself along it, as a plain or cross-wise shaded
// backdrop does), and what lies over it is drawn again in both places; else all of it is drawn.
void DamageTracker::settle_moves(int width, int height) {
  _moves.clear();
  auto within = [](const Rectangle& a, const PixelRect& b) { return a.intersection(b.rect()); };
  for (const Candidate& c : _candidates) {
    const PixelRect& b = c.area;
    // The pixels that land where they come from inside the window; the rest it uncovers.
    int lx = std::max(b.x, b.x + c.dx), ly = std::max(b.y, b.y + c.dy);
    PixelRect landed(lx, ly, std::min(b.right(), b.right() + c.dx) - lx, std::min(b.bottom(), b.bottom() + c.dy) - ly);
    bool ok = Renderer::caching();
    // The window's own object is the entry just before its first child.
    for (std::size_t i = 0; ok && i + 1 < c.first; ++i) {
      const Drawn& d = _drawn[i];
      bool under = !within(d.own, b).isEmpty() || (d.grouped && !within(d.painted, b).isEmpty());
      if (!under) {
        // Gone from under it since the last pass: that area moved as well.
        if (!within(d.old, b).isEmpty() && d.changed) ok = false;
        continue;
      }
      if (d.changed || d.grouped || !Renderer::kept_picture_repeats(*d.o, d.m, landed, c.dx, c.dy)) ok = false;
    }
    if (!ok) {
      // Drawn again where the window's picture was and is, as any change of it would be.
      const Drawn& w = _drawn[c.first - 1];
      add(w.old);
      add(w.painted);
      continue;
    }
    _moves.push_back({b, c.dx, c.dy});
    auto moved = [&](const Rectangle& a) { return Rectangle(a.x + c.dx, a.y + c.dy, a.width, a.height); };
    // Over the window: drawn again where it is and where its last picture went.
    for (std::size_t i = c.end; i < _drawn.size(); ++i) {
      const Drawn& d = _drawn[i];
      add(within(d.painted, b));
      add(within(d.old, b));
      add(within(moved(d.old), b));
    }
    for (const Rectangle& gone : _removed) add(within(moved(gone), b));
    // What the move uncovers, and the window's part pixels at its edges.
    if (c.dx > 0) add(PixelRect(b.x, b.y, c.dx, b.h).rect());
    if (c.dx < 0) add(PixelRect(b.right() + c.dx, b.y, -c.dx, b.h).rect());
    if (c.dy > 0) add(PixelRect(b.x, b.y, b.w, c.dy).rect());
    if (c.dy < 0) add(PixelRect(b.x, b.bottom() + c.dy, b.w, -c.dy).rect());
    PixelRect outer = PixelRect::covering(c.window, width, height);
    if (outer.x < b.x) add(PixelRect(outer.x, outer.y, b.x - outer.x, outer.h).rect());
    if (outer.right() > b.right()) add(PixelRect(b.right(), outer.y, outer.right() - b.right(), outer.h).rect());
    if (outer.y < b.y) add(PixelRect(outer.x, outer.y, outer.w, b.y - outer.y).rect());
    if (outer.bottom() > b.bottom()) add(PixelRect(outer.x, b.bottom(), outer.w, outer.bottom() - b.bottom()).rect());
  }
  _candidates.clear();
  _drawn.clear();
  _removed.clear();
}

const std::vector<PixelRect>& DamageTracker::collect(const Stage& stage) {
  _prev = _pass;
  _pass = ++g_passes;
  int w = std::max(1, stage.stageWidth()), h = std::max(1, stage.stageHeight());
  DamageRecord& sr = stage.damage_record();
  // What the whole picture depends on: its size, the background and the drawing modes.
  bool all = _all || w != _w || h != _h || sr.pass != _prev || sr.key != stage.version() ||
             _smoothing != Renderer::force_smoothing() || _caching != Renderer::caching();
  _all = false;
  _w = w, _h = h;
  _smoothing = Renderer::force_smoothing(), _caching = Renderer::caching();
  sr.pass = _pass;
  sr.key = stage.version();
  Rectangle whole(0, 0, w, h);
  sr.painted = sr.extent = whole;
  Matrix identity;
  int i = 0;
  for (auto& ch : stage.children()) {
    DamageRecord& cr = ch->damage_record();
    bool reordered = cr.pass != 0 && cr.pass == _prev && cr.parent == &stage && cr.index < i;
    visit(*ch, identity, whole, all, reordered, 0, 0, false);
    cr.parent = &stage;
    cr.index = i++;
  }
  _rects.clear();
  if (all) {
    _candidates.clear();
    _drawn.clear();
    _removed.clear();
    _moves.clear();
    _pending.clear();
    _rects.push_back(PixelRect(0, 0, w, h));
    return _rects;
  }
  settle_moves(w, h);
  merge(w, h);
  return _rects;
}

void DamageTracker::merge(int width, int height) {
  std::vector<PixelRect>& out = _rects;
  for (const Rectangle& d : _pending) {
    PixelRect r = PixelRect::covering(d, width, height);
    if (r.empty()) continue;
    // Rectangles that overlap or lie close together become one.
    for (bool again = true; again;) {
      again = false;
      for (std::size_t k = 0; k < out.size(); ++k) {
        if (r.united(out[k]).area() <= r.area() + out[k].area() - r.overlap(out[k]) + MERGE_SLACK) {
          r = r.united(out[k]);
          out.erase(out.begin() + std::ptrdiff_t(k));
          again = true;
          break;
        }
      }
    }
    out.push_back(r);
    // Scattered changes everywhere: one box around them all.
    if (out.size() > 64) {
      PixelRect box;
      for (auto& o : out) box = box.united(o);
      out.assign(1, box);
    }
  }
  _pending.clear();
  // Then the pairs that waste the fewest pixels together, until few are left.
  while (out.size() > MAX_RECTS) {
    std::size_t bi = 0, bj = 1;
    std::int64_t best = -1;
    for (std::size_t i = 0; i < out.size(); ++i)
      for (std::size_t j = i + 1; j < out.size(); ++j) {
        std::int64_t waste = out[i].united(out[j]).area() - out[i].area() - out[j].area();
        if (best < 0 || waste < best) best = waste, bi = i, bj = j;
      }
    out[bi] = out[bi].united(out[bj]);
    out.erase(out.begin() + std::ptrdiff_t(bj));
  }
  // Most of the window: one pass over all of it is cheaper than several.
  std::int64_t total = 0;
  for (auto& r : out) total += r.area();
  if (out.size() > 1 && total * 10 >= std::int64_t(width) * height * 7) {
    out.clear();
    out.push_back(PixelRect(0, 0, width, height));
  }
}

}  // namespace display
