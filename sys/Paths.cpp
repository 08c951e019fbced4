/*
 * Builds the program's paths from the environment, looked up anew on each call. The data and
 * settings paths fall back on home(), which tries HOME, then the user database, then /tmp. Naming
 * a path creates nothing; make_folders() does that.
 */
#include "sys/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace sys {
namespace {
// An empty string stands for unset, empty and relative alike, so callers test one thing.
std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // The base directory rules ignore a relative path.
  if (!v || v[0] != '/') return {};
  return v;
}
}  // namespace

std::string Paths::home() {
  if (std::string h = absolute_env("HOME"); !h.empty()) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::string Paths::data_home() {
  std::string d = absolute_env("XDG_DATA_HOME");
  return d.empty() ? home() + "/.local/share" : d;
}

std::string Paths::config_home() {
  std::string d = absolute_env("XDG_CONFIG_HOME");
  return d.empty() ? home() + "/.config" : d;
}

std::string Paths::capture_folder() { return data_home() + "/lumora/captures"; }

std::string Paths::settings_file() { return config_home() + "/lumora/settings.conf"; }

bool Paths::make_folders(const std::string& path, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // An error does not count if the folder is there after all.
  if (ec && !std::filesystem::is_directory(path)) {
    if (error) *error = ec.message();
    return false;
  }
  return true;
}

}  // namespace sys
