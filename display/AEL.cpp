#include "display/AEL.h"

#include <algorithm>

#include "display/Application.h"
#include "display/DisplayObject.h"
#include "display/Timer.h"

namespace display {
namespace {
// How long after leaving the stage an object's listeners go: an object only being moved from one
// container to another is back on a stage by then.
constexpr double CLEANUP_DELAY_MS = 2;
}  // namespace

AEL* AEL::current() {
  Application* app = Application::current();
  return app ? &app->listeners() : nullptr;
}

const Listener& AEL::cleanup_listener() {
  static const Listener l([](Event& e) {
    if (AEL* ael = current()) ael->cleanup(e);
  });
  return l;
}

void AEL::add(const std::shared_ptr<EventDispatcher>& target, const std::string& type, const Listener& listener) {
  if (!target) return;
  if (AEL* ael = current()) ael->track(target, type, listener);
  else target->addEventListener(type, listener);
}

void AEL::remove(const std::shared_ptr<EventDispatcher>& target, const std::string& type, const Listener& listener) {
  if (!target) return;
  if (AEL* ael = current()) ael->untrack(target, type, listener);
  else target->removeEventListener(type, listener);
}

void AEL::track(const std::shared_ptr<EventDispatcher>& target, const std::string& type, const Listener& listener) {
  auto it = _entries.find(target.get());
  // An entry whose object is gone belongs to an earlier object at the same address.
  if (it != _entries.end() && it->second.target.expired()) {
    _entries.erase(it);
    it = _entries.end();
  }
  if (it == _entries.end()) {
    _entries[target.get()] = Entry{target, {}};
    track(target, Event::REMOVED_FROM_STAGE, cleanup_listener());
  }
  _entries[target.get()].types[type].push_back(listener);
  target->addEventListener(type, listener);
}

void AEL::untrack(const std::shared_ptr<EventDispatcher>& target, const std::string& type, const Listener& listener) {
  auto it = _entries.find(target.get());
  if (it == _entries.end()) return;
  auto t = it->second.types.find(type);
  if (t == it->second.types.end()) return;
  auto& list = t->second;
  auto pos = std::find(list.begin(), list.end(), listener);
  if (pos == list.end()) return;
  target->removeEventListener(type, listener);
  list.erase(pos);
}

const AEL::Entry* AEL::entry(const EventDispatcher* target) const {
  auto it = _entries.find(target);
  return it == _entries.end() ? nullptr : &it->second;
}

void AEL::cleanup(Event& e) {
  EventDispatcher* raw = e.target();
  if (!raw) return;
  std::weak_ptr<EventDispatcher> weak = raw->weak_from_this();
  // Decided a moment later, by a one-shot timer of the frame loop: the scheduler lets go of it
  // (and of this listener) once it has fired.
  auto timer = Timer::create(CLEANUP_DELAY_MS, 1);
  timer->addEventListener(Timer::TIMER, Listener([this, weak, raw](Event&) {
    auto target = weak.lock();
    if (!target) {
      if (auto it = _entries.find(raw); it != _entries.end() && it->second.target.expired()) _entries.erase(it);
      return;
    }
    if (auto* d = dynamic_cast<DisplayObject*>(target.get()); d && d->stage()) return;
    auto it = _entries.find(target.get());
    if (it == _entries.end()) return;
    for (auto& [type, list] : it->second.types)
      for (auto& l : list) target->removeEventListener(type, l);
    _entries.erase(it);
  }));
  timer->start();
}

}  // namespace display
