// An object's colour transform, reached as transform().colorTransform().
#pragma once
#include "display/ColorTransform.h"

namespace display {

class DisplayObject;

class Transform {
 public:
  explicit Transform(DisplayObject* owner) : _owner(owner) {}
  const ColorTransform& colorTransform() const { return _color; }
  // No tint is the identity transform (what the views pass as "null").
  void colorTransform(const ColorTransform& ct);

 private:
  DisplayObject* _owner;
  ColorTransform _color;
};

}  // namespace display
