// Rendered pixels kept with a display object, reused while its content and placement stay the same.
#pragma once
#include "display/CachedImage.h"

namespace display {

struct RenderCache {
  CachedImage content;  // the object's own drawing
  CachedImage layer;    // the object with its children and effects (alpha, tint, shadow)
};

}  // namespace display
