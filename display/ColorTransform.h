// Per-channel multipliers and offsets applied to an object's colours (offsets in 0..255 units).
#pragma once

namespace display {

// A plain value whose defaults leave colours as they are: every multiplier 1, every offset 0.
struct ColorTransform {
  double redMultiplier = 1, greenMultiplier = 1, blueMultiplier = 1, alphaMultiplier = 1;
  double redOffset = 0, greenOffset = 0, blueOffset = 0, alphaOffset = 0;

  ColorTransform() = default;
  ColorTransform(double rm, double gm, double bm, double am, double ro = 0, double go = 0, double bo = 0,
                 double ao = 0)
      : redMultiplier(rm), greenMultiplier(gm), blueMultiplier(bm), alphaMultiplier(am),
        redOffset(ro), greenOffset(go), blueOffset(bo), alphaOffset(ao) {}

  // Compares exactly, so an alphaMultiplier of 0.999 is no identity and DamageTracker treats the
  // object as grouped.
  bool isIdentity() const {
    return redMultiplier == 1 && greenMultiplier == 1 && blueMultiplier == 1 && alphaMultiplier == 1 &&
           redOffset == 0 && greenOffset == 0 && blueOffset == 0 && alphaOffset == 0;
  }
  // Memberwise; Transform's setter relies on it to ignore an assignment that changes nothing.
  bool operator==(const ColorTransform&) const = default;
};

}  // namespace display
