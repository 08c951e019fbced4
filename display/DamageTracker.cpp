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
  if (r.pass != 0 && r.pass == _pass) add(r.painted);
  // Should it come back, it is new: its whole area is drawn then.
  r.pass = 0;
}

// `parent` maps the parent's content to the device, `clip` is what the ancestors' scroll
// rectangles leave of the stage. `covered`: an ancestor's whole area is drawn again anyway.
// `moved`: the object changed places with a sibling. Returns the object's extent: the device
// area its subtree draws into, limited by its own and its descendants' scroll rectangles
// but not by its ancestors' (a shadow can reach in from just outside them).
Rectangle DamageTracker::visit(const DisplayObject& o, const Matrix& parent, const Rectangle& clip, bool covered,
                               bool moved) {
  DamageRecord& r = o.damage_record();
  bool was = r.pass != 0 && r.pass == _prev;
  Rectangle extent, painted;
  std::uint64_t key = 0, content = 0;
  bool drawn = false;
  if (o.visible() && o.alpha() > 0) {
    Matrix m = o.local_matrix();
    m.concat(parent);
    auto sr = o.scrollRect();
    // A flat placement or an empty window shows nothing of the subtree.
    if (m.invertible() && (!sr || !sr->isEmpty())) {
      drawn = true;
      key = mix(o.version(), o.effects_version());
      for (double v : {m.a, m.b, m.c, m.d, m.tx, m.ty}) key = mix(key, std::bit_cast<std::uint64_t>(v));
      content = o.content_version();
      bool changed = !was || moved || r.key != key;
      // A drawing that grew or changed in place, all else the same: only that part is drawn again.
      Rectangle part;
      bool in_part = !changed && r.content != content && o.content_changed_since(r.content, part);
      if (!changed && r.content != content && !in_part) changed = true;
      Rectangle window = sr ? m.transformRect(*sr) : Rectangle();
      Rectangle inner = sr ? clip.intersection(window) : clip;
      Rectangle own = m.transformRect(o.content_bounds());
      if (!own.isEmpty()) extent = grow(own, CONTENT_MARGIN);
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
          extent = extent.unionWith(visit(*ch, m, inner, covered || changed, reordered));
          cr.parent = &o;
          cr.index = i++;
        }
      }
      if (sr) extent = extent.intersection(window);
      if (double margin = filter_margin(o); margin > 0 && !extent.isEmpty()) {
        extent = grow(extent, margin);
        // The own window clips the shadow as well.
        if (sr) extent = extent.intersection(window);
      }
      painted = extent.intersection(clip);
      if (changed && !covered) {
        if (was) add(r.painted);
        add(painted);
      } else if (in_part && !covered && !part.isEmpty()) {
        Rectangle d = grow(m.transformRect(part), CONTENT_MARGIN);
        if (double margin = filter_margin(o); margin > 0) d = grow(d, margin);
        if (sr) d = d.intersection(window);
        add(d.intersection(clip));
      }
    }
  }
  if (!drawn && was && !covered) add(r.painted);
  r.pass = drawn ? _pass : 0;
  r.key = key;
  r.content = content;
  r.painted = painted;
  r.extent = extent;
  return extent;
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
    visit(*ch, identity, whole, all, reordered);
    cr.parent = &stage;
    cr.index = i++;
  }
  _rects.clear();
  if (all) {
    _pending.clear();
    _rects.push_back(PixelRect(0, 0, w, h));
    return _rects;
  }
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
