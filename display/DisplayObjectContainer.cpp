/*
 * Keeps the ordered child list and each child's parent pointer in step, and sends events when a
 * child comes or goes. Additions end in addChildAt, which first takes the child from its old
 * parent through removeChild, so the removal events go out before the added ones. Handlers run in
 * the middle of both operations and may change the lists, which is why removeChildAt looks the
 * child up again afterwards. A change of the list or its order ends in layout_changed(), which
 * asks for a redraw.
 */
#include "display/DisplayObjectContainer.h"

#include <algorithm>
#include <stdexcept>

#include "display/Scheduler.h"
#include "display/Stage.h"

namespace display {

namespace {

// The object first, then its descendants, each over a snapshot of the children.
void broadcast(const std::shared_ptr<DisplayObject>& o, const char* type) {
  // Each object gets an event of its own, because the target, phase and stop flags stay in an
  // event after its dispatch.
  Event e(type);
  o->dispatchEvent(e);
  if (auto* c = dynamic_cast<DisplayObjectContainer*>(o.get())) {
    // The copied pointers keep the children alive and in the walk even when a handler takes them
    // out of the list.
    auto kids = c->children();
    for (auto& k : kids) broadcast(k, type);
  }
}

}  // namespace

DisplayObject* DisplayObjectContainer::addChild(const Ptr& child) { return addChildAt(child, numChildren()); }

DisplayObject* DisplayObjectContainer::addChildAt(const Ptr& child, int index) {
  if (!child) throw std::invalid_argument("addChild: null child");
  // Without this test the parent chain could close into a loop, and walks up it such as contains()
  // would never end.
  if (auto* c = dynamic_cast<DisplayObjectContainer*>(child.get()); c && (c == this || c->contains(this)))
    throw std::invalid_argument("addChild: an object cannot be added to itself or its descendants");
  Ptr keep = child;
  if (child->parent() == this) {
    // Moving within the same container only reorders.
    auto it = std::find(_children.begin(), _children.end(), child);
    _children.erase(it);
    // The erase made the list one shorter, so the index addChild passes can be too large: with 3
    // children it passes 3, which becomes 2, the end.
    index = std::clamp(index, 0, numChildren());
    _children.insert(_children.begin() + index, child);
    layout_changed();
    return child.get();
  }
  if (child->parent()) child->parent()->removeChild(child.get());
  if (index < 0 || index > numChildren()) throw std::out_of_range("addChildAt: index out of range");
  _children.insert(_children.begin() + index, child);
  // The parent is set before the events so that ADDED can travel through the new ancestors.
  child->set_parent(this);
  layout_changed();
  Event added(Event::ADDED, true);
  child->dispatchEvent(added);
  if (stage()) broadcast(child, Event::ADDED_TO_STAGE);
  return child.get();
}

DisplayObjectContainer::Ptr DisplayObjectContainer::removeChild(DisplayObject* child) {
  auto it = std::find_if(_children.begin(), _children.end(), [&](const Ptr& p) { return p.get() == child; });
  if (it == _children.end()) throw std::invalid_argument("removeChild: not a child of this container");
  return removeChildAt(static_cast<int>(it - _children.begin()));
}

DisplayObjectContainer::Ptr DisplayObjectContainer::removeChildAt(int index) {
  if (index < 0 || index >= numChildren()) throw std::out_of_range("removeChildAt: index out of range");
  // An owning copy: the child outlives its erasure from the list and can be handed to the caller.
  Ptr child = _children[index];
  // The place it was drawn at is drawn again without it.
  if (Stage* s = stage()) s->damage_tracker().removed(*child);
  // The events go out while the child is still in place (its stage is still set).
  Event removed(Event::REMOVED, true);
  child->dispatchEvent(removed);
  if (stage()) broadcast(child, Event::REMOVED_FROM_STAGE);
  // A handler may have moved it already.
  auto it = std::find(_children.begin(), _children.end(), child);
  if (it != _children.end()) {
    _children.erase(it);
    child->set_parent(nullptr);
  }
  if (auto* s = dynamic_cast<Stage*>(const_cast<DisplayObject*>(root_object()))) s->forget(child.get());
  layout_changed();
  return child;
}

DisplayObjectContainer::Ptr DisplayObjectContainer::getChildAt(int index) const {
  if (index < 0 || index >= numChildren()) throw std::out_of_range("getChildAt: index out of range");
  return _children[index];
}

int DisplayObjectContainer::getChildIndex(const DisplayObject* child) const {
  for (int i = 0; i < numChildren(); ++i)
    if (_children[i].get() == child) return i;
  throw std::invalid_argument("getChildIndex: not a child of this container");
}

// The index is the place in the finished list, as the insertion follows the erasure: moving A in A
// B C to 2 gives B C A. No events are sent.
void DisplayObjectContainer::setChildIndex(DisplayObject* child, int index) {
  int from = getChildIndex(child);
  if (index < 0 || index >= numChildren()) throw std::out_of_range("setChildIndex: index out of range");
  Ptr p = _children[from];
  _children.erase(_children.begin() + from);
  _children.insert(_children.begin() + index, p);
  layout_changed();
}

// Looks at direct children only; of several with the same name the one furthest back is returned,
// and null when there is none.
DisplayObjectContainer::Ptr DisplayObjectContainer::getChildByName(const std::string& name) const {
  for (auto& c : _children)
    if (c->name() == name) return c;
  return nullptr;
}

bool DisplayObjectContainer::contains(const DisplayObject* o) const {
  for (const DisplayObject* p = o; p; p = p->parent())
    if (p == this) return true;
  return false;
}

}  // namespace display
