#include "splash/ProfilerLauncher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>

#include "display/Application.h"

extern char** environ;

namespace splash {

std::string ProfilerLauncher::profiler_path() {
  std::string dir = display::Application::executable_dir();
  return dir.empty() ? std::string() : dir + PROFILER;
}

std::string ProfilerLauncher::start(const std::string& path) {
  if (path.empty()) return std::string("cannot find the launcher's own folder to start ") + PROFILER + " from";
  // The path goes to the kernel as it is: a folder name with spaces, quotes or semicolons
  // names that folder and nothing else.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&attr, flags);
  // The profiler starts with every signal at its default and none blocked, whatever the
  // launcher's window library did to its own.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // It reads nothing from a terminal; its log lines go to the launcher's output (the
  // terminal it was started from, or the desktop session's log).
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing else of the launcher's (its connection to the window system) is handed on.
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
#endif

  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  int rc = posix_spawn(&pid, path.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return "cannot start " + path + ": " + std::strerror(rc);
  return "";
}

}  // namespace splash
