// Every profiler a test starts (in the test's process or as a child, which inherits the
// environment) records into, and reads settings from, a folder of the test program's own: no
// test writes to the user's ~/.local/share/lumora or reads their settings.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct PrivateHome {
  std::string dir;
  PrivateHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-test-home-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    dir = pattern;
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  }
  ~PrivateHome() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const PrivateHome home;

}  // namespace
