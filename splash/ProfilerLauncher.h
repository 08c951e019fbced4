// Starts the profiler beside the launcher as a program of its own, with no shell in between.
#pragma once
#include <string>

namespace splash {

class ProfilerLauncher {
 public:
  static constexpr const char* PROFILER = "lumoraMain";

  // The profiler in the running executable's own folder; "" when that folder is unknown.
  static std::string profiler_path();

  // Starts the program at `path` with no arguments, in a session of its own so that it
  // outlives the launcher and the terminal it may have been started from; its input is
  // /dev/null and its output goes where the launcher's goes. Returns "" once it has
  // started, otherwise a line saying why it could not.
  static std::string start(const std::string& path);
};

}  // namespace splash
