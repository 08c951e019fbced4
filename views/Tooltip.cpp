/*
 * Fills, places and hides one reusable text box. A call to show with no lines hides it; otherwise
 * the labels and background are rebuilt if the lines differ from the last ones, and the box is
 * then placed. The stored lines survive hide, so showing them again reuses the labels.
 */
#include "views/Tooltip.h"

#include <algorithm>

#include "display/Stage.h"
#include "views/Util.h"

std::shared_ptr<Tooltip> Tooltip::create() {
  auto t = std::shared_ptr<Tooltip>(new Tooltip());
  t->mouseEnabled(false);
  t->mouseChildren(false);
  t->visible(false);
  return t;
}

void Tooltip::show(const std::vector<std::string>& lines, double stage_x, double stage_y) {
  if (lines.empty()) {
    hide();
    return;
  }
  if (lines != _lines) {
    _lines = lines;
    Util::remove_children(*this);
    _labels.clear();
    double y = 4, w = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto label = Util::make_label(lines[i], 12, i == 0 ? 0xEEEEEE : 0xCCCCCC, -1,
                                    i == 0 ? std::optional<std::string>("DroidSans-Bold.ttf") : std::nullopt);
      label->x(6);
      label->y(y);
      y += label->height();
      w = std::max(w, label->width());
      _labels.push_back(label);
      addChild(label);
    }
    auto& g = graphics();
    g.clear();
    g.lineStyle(1, 0x111111, 0.9);
    g.beginFill(0x222222, 0.94);
    g.drawRoundRect(0, 0, w + 12, y + 4, 6);
    g.endFill();
  }
  visible(true);
  // Placed in the parent's space, kept on the stage.
  double box_w = width(), box_h = height();
  double x = stage_x + 14, y = stage_y + 18;
  if (auto* st = stage()) {
    // The box moves to the pointer's other side when it would stick out. With a stage 800 wide,
    // stage_x 750 and a box 100 wide, x = 764 would end at 864, so it becomes 644.
    if (x + box_w > st->stageWidth()) x = std::max(0.0, stage_x - box_w - 6);
    if (y + box_h > st->stageHeight()) y = std::max(0.0, stage_y - box_h - 6);
  }
  display::Point p = parent() ? parent()->globalToLocal(display::Point(x, y)) : display::Point(x, y);
  this->x(p.x);
  this->y(p.y);
}

void Tooltip::hide() {
  if (visible()) visible(false);
}
