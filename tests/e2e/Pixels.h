// Checks on a window's picture (colours near a given one, brightness) and on a program's log.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/WindowShot.h"

// The largest difference of one colour channel.
inline int channel_gap(std::uint32_t a, std::uint32_t b) {
  int m = 0;
  for (int s : {0, 8, 16}) {
    int d = std::abs(int((a >> s) & 255) - int((b >> s) & 255));
    if (d > m) m = d;
  }
  return m;
}

// Pixels of the region (window coordinates) near `color`: anti-aliased text is never exact.
inline int count_near(const WindowShot& s, int x0, int y0, int x1, int y1, std::uint32_t color, int tolerance) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += channel_gap(s.pixel(x, y), color) <= tolerance;
  return n;
}

// Pixels of the region that have exactly `color`.
inline int count_color(const WindowShot& s, int x0, int y0, int x1, int y1, std::uint32_t color) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) n += s.pixel(x, y) == color;
  return n;
}

inline int brightness(std::uint32_t c) { return int((c >> 16) & 255) + int((c >> 8) & 255) + int(c & 255); }

inline double mean_brightness(const WindowShot& s, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) sum += brightness(s.pixel(x, y));
  return sum / double((x1 - x0) * (y1 - y0));
}

// Waits up to `seconds` for `text` to appear in the file (a program's log).
inline bool wait_for_text(const std::string& path, const std::string& text, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (ChildProcess::read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Takes pictures of the window until `done` holds for one, for up to `seconds`: a busy machine
// draws late, so a picture is judged only once what it should show has had time to arrive. The
// last picture stays in `shot` (to be checked, and written, when the time ran out).
template <class Done>
inline bool wait_for_shot(WindowShot& shot, const std::string& title, double seconds, Done&& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::string error;
    bool taken = shot.take(title, error);
    if (taken && done(shot)) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
