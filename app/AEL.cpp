/*
 * Keeps a map from each object to the listeners added through it, and takes them off together
 * after the object leaves the stage. Adding and removing change both the map and the object, so
 * the two stay in step. The first add for an object also hooks the cleanup, which waits on a timer
 * and does nothing if the object is on a stage again. The map is static and takes no lock, so
 * calls must not overlap across threads.
 */
#include "app/AEL.h"

#include <algorithm>

#include "app/GlobalTimer.h"
#include "display/DisplayObject.h"

std::map<const display::EventDispatcher*, AEL::Entry> AEL::_ael_do;

const display::Listener& AEL::cleanup_listener() {
  static const display::Listener l([](display::Event& e) { cleanup(e); });
  return l;
}

void AEL::add(const std::shared_ptr<display::EventDispatcher>& target, const std::string& type,
              const display::Listener& listener) {
  if (!target) return;
  auto it = _ael_do.find(target.get());
  // An entry whose object is gone belongs to an earlier object at the same address.
  if (it != _ael_do.end() && it->second.target.expired()) {
    _ael_do.erase(it);
    it = _ael_do.end();
  }
  if (it == _ael_do.end()) {
    _ael_do[target.get()] = Entry{target, {}};
    // The entry must already exist here: this nested call then finds it and goes one level deep
    // instead of recursing without end.
    add(target, display::Event::REMOVED_FROM_STAGE, cleanup_listener());
  }
  _ael_do[target.get()].types[type].push_back(listener);
  target->addEventListener(type, listener);
}

void AEL::remove(const std::shared_ptr<display::EventDispatcher>& target, const std::string& type,
                 const display::Listener& listener) {
  if (!target) return;
  auto it = _ael_do.find(target.get());
  if (it == _ael_do.end()) return;
  auto t = it->second.types.find(type);
  if (t == it->second.types.end()) return;
  auto& list = t->second;
  auto pos = std::find(list.begin(), list.end(), listener);
  if (pos == list.end()) return;
  target->removeEventListener(type, listener);
  list.erase(pos);
}

void AEL::cleanup(display::Event& e) {
  display::EventDispatcher* raw = e.target();
  if (!raw) return;
  std::weak_ptr<display::EventDispatcher> weak = raw->weak_from_this();
  // Decided a moment later: an object that is only being moved is back on a stage by then.
  GlobalTimer::setTimeout(
      [weak, raw]() {
        auto target = weak.lock();
        if (!target) {
          // With the object gone, raw is only a key and is not dereferenced; the expired check
          // spares a newer object's entry at the same address.
          if (auto it = _ael_do.find(raw); it != _ael_do.end() && it->second.target.expired()) _ael_do.erase(it);
          return;
        }
        if (auto* d = dynamic_cast<display::DisplayObject*>(target.get()); d && d->stage()) return;
        auto it = _ael_do.find(target.get());
        if (it == _ael_do.end()) return;
        // These lists include the cleanup listener itself, so a later add starts a new entry and
        // hooks it again.
        for (auto& [type, list] : it->second.types)
          for (auto& l : list) target->removeEventListener(type, l);
        _ael_do.erase(it);
      },
      2);
}
