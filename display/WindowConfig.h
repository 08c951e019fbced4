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
  // The smallest size the user may make the window; 0 for none.
  int minWidth = 0;
  int minHeight = 0;
  double frameRate = 30;
  std::uint32_t background = 0xFFFFFF;
  unsigned flags = 0;
  std::string title = "Lumora";
  // What the program registers about itself (file name, version, maker, package).
  std::string file;
  std::string version = "1.0.0";
  std::string company;
  std::string packageName;

  // A window asked for larger than the screen (`screen_w` x `screen_h`, the part a window may
  // take) opens at the screen's size; one that fits keeps its size. Unknown screens (0) change
  // nothing.
  static void fit_to_screen(int& w, int& h, int screen_w, int screen_h) {
    if (screen_w <= 0 || screen_h <= 0) return;
    if (w > screen_w || h > screen_h) w = screen_w, h = screen_h;
  }
};

}  // namespace display
