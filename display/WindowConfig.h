// How the application window is made: size, frame rate, background, flags and title.
#pragma once
#include <cstdint>
#include <string>

namespace display {

struct WindowConfig {
  // The framework's window flag values.
  static constexpr unsigned BORDERLESS = 2;
  static constexpr unsigned RESIZABLE = 4;
  static constexpr unsigned HARDWARE = 8;
  static constexpr unsigned ALLOW_SHADERS = 128;

  int width = 800;
  int height = 600;
  double frameRate = 30;
  std::uint32_t background = 0xFFFFFF;
  unsigned flags = 0;
  std::string title = "Lumora";
  // What the program registers about itself (file name, version, maker, package).
  std::string file;
  std::string version = "1.0.0";
  std::string company;
  std::string packageName;
};

}  // namespace display
