// A drop shadow drawn under an object: offset by distance along angle, blurred, tinted.
#pragma once
#include <cstdint>

namespace display {

// Holds plain values and neither checks nor clamps them. A display object gives its filters out as
// a const list, so a change takes effect by assigning a new list through filters().
struct DropShadowFilter {
  double distance = 4;
  double angle = 45;  // degrees
  std::uint32_t color = 0x000000;
  double alpha = 1;
  double blurX = 4;
  double blurY = 4;
  double strength = 1;
  int quality = 1;
  bool inner = false;
  bool knockout = false;
  bool hideObject = false;

  DropShadowFilter() = default;
  // The defaults from strength_ on repeat those of the fields, so both places must change
  // together.
  DropShadowFilter(double distance_, double angle_, std::uint32_t color_, double alpha_, double blurX_,
                   double blurY_, double strength_ = 1, int quality_ = 1, bool inner_ = false,
                   bool knockout_ = false, bool hideObject_ = false)
      : distance(distance_), angle(angle_), color(color_), alpha(alpha_), blurX(blurX_), blurY(blurY_),
        strength(strength_), quality(quality_), inner(inner_), knockout(knockout_), hideObject(hideObject_) {}
};

}  // namespace display
