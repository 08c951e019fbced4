// A display object with an ordered list of children, back to front.
#pragma once
#include <memory>
#include <vector>

#include "display/InteractiveObject.h"

namespace display {

class DisplayObjectContainer : public InteractiveObject {
 public:
  using Ptr = std::shared_ptr<DisplayObject>;

  // Adding a child that has a parent first takes it from there. Throws std::invalid_argument
  // for a null child or one that would contain its own ancestor.
  DisplayObject* addChild(const Ptr& child);
  DisplayObject* addChildAt(const Ptr& child, int index);
  // Throws std::invalid_argument when `child` is not a child of this container.
  Ptr removeChild(DisplayObject* child);
  // Throws std::out_of_range for an index outside 0..numChildren-1.
  Ptr removeChildAt(int index);
  Ptr getChildAt(int index) const;
  int getChildIndex(const DisplayObject* child) const;  // throws std::invalid_argument if absent
  void setChildIndex(DisplayObject* child, int index);
  Ptr getChildByName(const std::string& name) const;
  bool contains(const DisplayObject* o) const;  // true for itself and every descendant
  int numChildren() const { return static_cast<int>(_children.size()); }
  const std::vector<Ptr>& children() const { return _children; }

  // When false, presses anywhere in the subtree go to this container itself.
  bool mouseChildren() const { return _mouse_children; }
  void mouseChildren(bool v) { _mouse_children = v; }

 protected:
  DisplayObjectContainer() = default;

 private:
  std::vector<Ptr> _children;
  bool _mouse_children = true;
};

}  // namespace display
