/*
 * Stores listeners by event type and calls them as an event travels. dispatchEvent collects the
 * ancestors through event_parent(), then hands the event to invoke at each stop, which picks the
 * listeners registered for that phase. Objects are held by shared pointers during a dispatch so
 * that handlers may release them; this works only for dispatchers owned by a shared_ptr, as
 * weak_from_this() is empty otherwise.
 */
#include "display/EventDispatcher.h"

#include <algorithm>

#include "display/Scheduler.h"

namespace display {

void EventDispatcher::addEventListener(const std::string& type, const Listener& listener, bool useCapture,
                                       int priority) {
  if (!listener) return;
  auto& list = _listeners[type];
  for (auto& e : list)
    if (e.listener == listener && e.capture == useCapture) return;
  // Higher priority first; equal priorities keep the order of adding.
  auto pos = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.priority < priority; });
  // With priorities 5, 0, 0 in the list, a new 3 goes in after the 5 and a new 0 goes last.
  list.insert(pos, Entry{listener, useCapture, priority});
  // Inside a constructor weak_from_this() is still empty, so frame listeners have to be added once
  // a shared_ptr owns the object.
  if (type == Event::ENTER_FRAME) Scheduler::instance().watch_enter_frame(weak_from_this());
}

void EventDispatcher::removeEventListener(const std::string& type, const Listener& listener, bool useCapture) {
  auto it = _listeners.find(type);
  if (it == _listeners.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Entry& e) { return e.listener == listener && e.capture == useCapture; }),
             list.end());
  if (list.empty()) _listeners.erase(it);
}

bool EventDispatcher::hasEventListener(const std::string& type) const {
  auto it = _listeners.find(type);
  return it != _listeners.end() && !it->second.empty();
}

std::size_t EventDispatcher::listener_count(const std::string& type) const {
  auto it = _listeners.find(type);
  return it == _listeners.end() ? 0 : it->second.size();
}

void EventDispatcher::invoke(Event& event, bool capture_phase) {
  auto it = _listeners.find(event.type());
  if (it == _listeners.end()) return;
  // A snapshot: listeners added or removed by a handler take effect from the next event.
  std::vector<Entry> snapshot = it->second;
  for (auto& e : snapshot) {
    if (e.capture != capture_phase) continue;
    e.listener(event);
    if (event.immediate_stopped()) return;
  }
}

void EventDispatcher::dispatch_at_target(Event& event) {
  auto keep = weak_from_this().lock();
  event.set_flow(this, this, Event::AT_TARGET);
  invoke(event, false);
}

bool EventDispatcher::dispatchEvent(Event& event) {
  // Hold the whole path: a handler may take objects off the display list while it runs.
  std::vector<std::shared_ptr<EventDispatcher>> keep;
  // The route is fixed before the first listener runs, so a handler that moves the object does not
  // change it.
  std::vector<EventDispatcher*> path;  // ancestors, nearest first
  for (EventDispatcher* p = event_parent(); p; p = p->event_parent()) {
    path.push_back(p);
    keep.push_back(p->weak_from_this().lock());
  }
  keep.push_back(weak_from_this().lock());

  // The path is nearest first, so capture walks it backwards: for a button in a panel on a stage
  // it visits stage, then panel, and bubbling visits panel, then stage.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    event.set_flow(this, *it, Event::CAPTURING_PHASE);
    (*it)->invoke(event, true);
    if (event.propagation_stopped()) return false;
  }
  event.set_flow(this, this, Event::AT_TARGET);
  // Capture listeners registered on the target itself are passed over.
  invoke(event, false);
  if (event.propagation_stopped()) return false;
  if (event.bubbles()) {
    for (EventDispatcher* p : path) {
      event.set_flow(this, p, Event::BUBBLING_PHASE);
      p->invoke(event, false);
      if (event.propagation_stopped()) return false;
    }
  }
  return true;
}

}  // namespace display
