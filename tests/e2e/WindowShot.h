// Takes a picture of a top-level X window found by its title, as the X server shows it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class WindowShot {
 public:
  // False when there is no X display or no window with that title; `error` says which.
  bool take(const std::string& title, std::string& error);
  int width() const { return _w; }
  int height() const { return _h; }
  // 0xRRGGBB at (x, y) of the window; 0 outside it.
  std::uint32_t pixel(int x, int y) const;
  // Throws std::runtime_error when the file cannot be written.
  void write_png(const std::string& path) const;

 private:
  int _w = 0, _h = 0;
  std::vector<std::uint32_t> _pixels;
};
