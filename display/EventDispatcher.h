// Holds listeners per event type and runs an event through capture, target and bubble phases.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display/Event.h"
#include "display/Listener.h"

namespace display {

class EventDispatcher : public std::enable_shared_from_this<EventDispatcher> {
 public:
  EventDispatcher() = default;
  EventDispatcher(const EventDispatcher&) = delete;
  EventDispatcher& operator=(const EventDispatcher&) = delete;
  virtual ~EventDispatcher() = default;

  // Adding the same listener twice for the same type and phase keeps one registration.
  void addEventListener(const std::string& type, const Listener& listener, bool useCapture = false,
                        int priority = 0);
  void removeEventListener(const std::string& type, const Listener& listener, bool useCapture = false);
  bool hasEventListener(const std::string& type) const;
  std::size_t listener_count(const std::string& type) const;

  // Runs the event from the root of this object's ancestry down (capture), at this object
  // (target) and, when the event bubbles, back up to the root. Returns false when a listener
  // stopped it.
  bool dispatchEvent(Event& event);
  // Calls this object's own non-capture listeners only (frame and timer broadcasts).
  void dispatch_at_target(Event& event);

 protected:
  // The next dispatcher up the event path (a display object's parent); none for plain ones.
  virtual EventDispatcher* event_parent() const { return nullptr; }

 private:
  struct Entry {
    Listener listener;
    bool capture;
    int priority;
  };
  void invoke(Event& event, bool capture_phase);
  std::map<std::string, std::vector<Entry>, std::less<>> _listeners;
};

}  // namespace display
