// The base event: its type, whether it bubbles, its target and the phase it is in.
#pragma once
#include <string>

namespace display {

// Only pointers to the dispatcher are stored here, so this declaration is enough;
// EventDispatcher.h itself includes this header.
class EventDispatcher;

// Carries the state of one trip through the listeners. The dispatcher rewrites target, current
// target and phase at each stop, but the stop flags are never cleared, so an event that was
// stopped stays stopped if it is dispatched again.
class Event {
 public:
  static constexpr const char* ENTER_FRAME = "enterFrame";
  static constexpr const char* RESIZE = "resize";
  static constexpr const char* ADDED = "added";
  static constexpr const char* REMOVED = "removed";
  static constexpr const char* ADDED_TO_STAGE = "addedToStage";
  static constexpr const char* REMOVED_FROM_STAGE = "removedFromStage";
  static constexpr const char* CHANGE = "change";
  static constexpr const char* CONNECT = "connect";
  static constexpr const char* CLOSE = "close";
  static constexpr const char* COMPLETE = "complete";
  static constexpr const char* IO_ERROR = "ioError";
  static constexpr const char* SOCKET_DATA = "socketData";

  static constexpr int CAPTURING_PHASE = 1;
  static constexpr int AT_TARGET = 2;
  static constexpr int BUBBLING_PHASE = 3;

  explicit Event(std::string type, bool bubbles = false) : _type(std::move(type)), _bubbles(bubbles) {}
  virtual ~Event() = default;

  const std::string& type() const { return _type; }
  bool bubbles() const { return _bubbles; }
  EventDispatcher* target() const { return _target; }
  EventDispatcher* currentTarget() const { return _current_target; }
  int eventPhase() const { return _phase; }
  // The remaining listeners of the current object still run; dispatchEvent tests this flag only
  // between objects.
  void stopPropagation() { _stop = true; }
  // Sets both flags: one ends the listener loop of the current object, the other ends the trip.
  void stopImmediatePropagation() {
    _stop = true;
    _stop_now = true;
  }

  // Set by the dispatcher while the event travels.
  void set_flow(EventDispatcher* target, EventDispatcher* current, int phase) {
    _target = target;
    _current_target = current;
    _phase = phase;
  }
  bool propagation_stopped() const { return _stop; }
  bool immediate_stopped() const { return _stop_now; }

  template <class T>
  T& as() {
    // A cast of a reference throws std::bad_cast when the event is not a T.
    return dynamic_cast<T&>(*this);
  }

 private:
  std::string _type;
  bool _bubbles;
  // These pointers own nothing; dispatchEvent keeps the objects alive only while it runs.
  EventDispatcher* _target = nullptr;
  EventDispatcher* _current_target = nullptr;
  int _phase = AT_TARGET;
  bool _stop = false;
  bool _stop_now = false;
};

}  // namespace display
