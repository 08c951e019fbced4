// Adds event listeners and remembers them, so they are all removed once their object has left the stage for good.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display/EventDispatcher.h"
#include "display/Listener.h"

namespace display {

// One belongs to each Application, which lives as long as the display list it tracks; the static
// functions reach the running application's. With no application running, a listener is added
// without being tracked (nothing would run the clean-up).
class AEL {
 public:
  struct Entry {
    std::weak_ptr<EventDispatcher> target;
    std::map<std::string, std::vector<Listener>> types;  // listeners in the order of adding
  };

  static void add(const std::shared_ptr<EventDispatcher>& target, const std::string& type, const Listener& listener);
  static void remove(const std::shared_ptr<EventDispatcher>& target, const std::string& type,
                     const Listener& listener);
  // The "removedFromStage" listener that add installs first on every target.
  static const Listener& cleanup_listener();
  // The running application's registry, or null.
  static AEL* current();

  void track(const std::shared_ptr<EventDispatcher>& target, const std::string& type, const Listener& listener);
  void untrack(const std::shared_ptr<EventDispatcher>& target, const std::string& type, const Listener& listener);
  // What is tracked for an object (null when nothing is).
  const Entry* entry(const EventDispatcher* target) const;

 private:
  void cleanup(Event& e);
  // Keyed by object identity. The entry holds the object weakly, so remembering its listeners
  // does not keep a discarded object alive.
  std::map<const EventDispatcher*, Entry> _entries;
};

}  // namespace display
