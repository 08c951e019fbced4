// A file dropped on the window from the desktop: its path, dispatched to the stage.
#pragma once
#include <string>

#include "display/Event.h"

namespace display {

class FileDropEvent : public Event {
 public:
  static constexpr const char* DROP_FILE = "dropFile";

  explicit FileDropEvent(std::string dropped) : Event(DROP_FILE), path(std::move(dropped)) {}

  std::string path;  // as the window system gave it (UTF-8)
};

}  // namespace display
