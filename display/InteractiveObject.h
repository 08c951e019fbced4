// A display object that can take mouse and keyboard input.
#pragma once
#include "display/DisplayObject.h"

namespace display {

class InteractiveObject : public DisplayObject {
 public:
  // When false the object's own content is transparent to the mouse: the press goes to
  // whatever lies beneath it (its children can still take it).
  bool mouseEnabled() const { return _mouse_enabled; }
  void mouseEnabled(bool v) { _mouse_enabled = v; }
  bool is_interactive() const override { return true; }

 protected:
  InteractiveObject() = default;

 private:
  bool _mouse_enabled = true;
};

}  // namespace display
