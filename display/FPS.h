// The frame-rate counter: a text field showing how many frames ran in the last second.
#pragma once
#include <deque>
#include <memory>

#include "display/TextField.h"

namespace display {

class FPS : public TextField {
 public:
  static std::shared_ptr<FPS> create(double x = 10, double y = 10, std::uint32_t color = 0x000000);
  int currentFPS() const { return _current; }

 protected:
  FPS() = default;

 private:
  void on_frame();
  std::deque<double> _times;
  int _current = -1;
};

}  // namespace display
