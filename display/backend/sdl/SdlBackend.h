// The real window: SDL2, frames copied into its surface and only the changed parts shown.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "display/backend/Backend.h"

namespace display {

class SdlBackend : public Backend {
 public:
  SdlBackend();
  ~SdlBackend() override;

  void open(const WindowConfig& config) override;
  void opened_size(int& w, int& h) override;
  double now_ms() override;
  bool poll(InputEvent& out) override;
  void wait_until(double deadline_ms) override;
  void present(cairo_surface_t* frame, const std::vector<PixelRect>& changed) override;
  cairo_surface_t* frame_buffer(int width, int height, bool& fresh) override;
  void set_hand_cursor(bool on) override;
  void set_title(const std::string& title) override;
  void set_clipboard_text(const std::string& text) override;

  // What the window shows now, as 0xAARRGGBB rows (for tests); empty when nothing was shown.
  std::vector<std::uint32_t> read_window(int& width, int& height);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace display
