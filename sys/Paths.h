// Where a user's data and settings live (the XDG base directories), and small file helpers.
#pragma once
#include <string>

namespace sys {

class Paths {
 public:
  // $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
  static std::string data_home();
  // $XDG_CONFIG_HOME, or ~/.config.
  static std::string config_home();
  // The folder captures are recorded into: <data home>/lumora/captures.
  static std::string capture_folder();
  // The settings file: <config home>/lumora/settings.conf.
  static std::string settings_file();
  // Makes the folder and its parents; false (with the reason) when it cannot.
  static bool make_folders(const std::string& path, std::string* error = nullptr);

 private:
  static std::string home();
};

}  // namespace sys
