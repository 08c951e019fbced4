// Adds event listeners and remembers them, so they are all removed once their object has left the stage for good.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "display/EventDispatcher.h"
#include "display/Listener.h"

class AEL {
 public:
  struct Entry {
    std::weak_ptr<display::EventDispatcher> target;
    std::map<std::string, std::vector<display::Listener>> types;  // listeners in the order of adding
  };
  // Keyed by object identity. The entry holds the object weakly, so remembering its
  // listeners does not keep a discarded object alive.
  static std::map<const display::EventDispatcher*, Entry> _ael_do;

  static void add(const std::shared_ptr<display::EventDispatcher>& target, const std::string& type,
                  const display::Listener& listener);
  static void remove(const std::shared_ptr<display::EventDispatcher>& target, const std::string& type,
                     const display::Listener& listener);
  // The "removedFromStage" listener that add installs first on every target.
  static void cleanup(display::Event& e);
  static const display::Listener& cleanup_listener();
};
