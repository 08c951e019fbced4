// A small box of text beside the pointer, drawn over the rest of the window; it never takes the mouse.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "display/Sprite.h"
#include "display/TextField.h"

class Tooltip : public display::Sprite {
 public:
  static std::shared_ptr<Tooltip> create();

  // Shows the lines (the first in bold) just below and right of the stage point, moved back
  // inside the stage where it would stick out. Showing the same lines again only moves the box.
  void show(const std::vector<std::string>& lines, double stage_x, double stage_y);
  void hide();
  bool showing() const { return visible() && !_lines.empty(); }
  const std::vector<std::string>& lines() const { return _lines; }

 protected:
  Tooltip() = default;

 private:
  std::vector<std::string> _lines;
  std::vector<std::shared_ptr<display::TextField>> _labels;
};
