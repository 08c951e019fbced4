// A scene made of the helpers, kept as a picture in the build tree to look at.
#include <gtest/gtest.h>

#include <filesystem>

#include "display/Shape.h"
#include "tests/display/HeadlessApp.h"
#include "views/Util.h"

using namespace display;
using testing_display::channel;
using testing_display::HeadlessApp;

// Builds a panel from the Util helpers, with labels, an input and an indented list of rows, then
// collapses one row by a real click and saves the result as a PNG. The checks cover only the
// hidden row, the file's existence and the gradient's direction; the rest is for the eye.
// Util::stage is set before any helper runs and cleared at the end, because it would otherwise
// outlive the app it points to.
TEST(UtilScene, PanelLabelsInputAndRowsSnapshot) {
  HeadlessApp t(480, 320, 0x333333);
  Util::stage = t.stage_ptr();

  auto panel = Sprite::create();
  panel->x(10);
  panel->y(10);
  auto& g = panel->graphics();
  g.lineStyle(3, 0x111111, 1);
  // The helper begins the gradient fill and leaves the drawing to the caller, so the shape has to
  // come after it.
  Util::gray_gradient(g, 460, 300);
  g.drawRoundRect(0, 0, 460, 300, 7);
  // Zero alpha turns the outline off, so the dark inner overlay gets no border. It is inset 3 on
  // each side: 460 - 6 = 454 and 300 - 6 = 294.
  g.lineStyle(0, 0x000000, 0);
  g.beginFill(0x000000, 0.25);
  g.drawRoundRect(3, 3, 454, 294, 5);  // left open, as panes do
  t.stage().addChild(panel);

  auto title = Util::make_label("Frame Summary", 15, 0xeeeeee);
  title->filters({Util::TEXT_SHADOW});
  title->x(12);
  title->y(10);
  panel->addChild(title);
  const char* names[] = {"Framerate", "Time", "CPU"};
  const std::string values[] = {"29.9 fps", Util::time_format(125500000), "12.5 %"};
  for (int i = 0; i < 3; ++i) {
    auto n = Util::make_label(names[i], 12, 0x777777, {}, "DroidSans-Bold.ttf");
    n->x(12);
    n->y(40 + i * 18);
    auto v = Util::make_label(values[i], 12, 0xeeeeee, {}, "DroidSans-Bold.ttf");
    v->x(100);
    v->y(40 + i * 18);
    panel->addChild(n);
    panel->addChild(v);
  }
  auto total = Util::make_label(Util::add_commas(1234567) + " KB", 12, 0xeeeeee);
  total->x(220);
  total->y(40);
  panel->addChild(total);

  auto in = Util::make_input(220, 14, 0xaaaaaa, "localhost:7933");
  in.cont->x(12);
  in.cont->y(110);
  panel->addChild(in.cont);

  auto rows = Sprite::create();
  rows->x(12);
  rows->y(150);
  panel->addChild(rows);
  struct R {
    int depth;
    const char* text;
  } tree[] = {{0, "[object Sprite]"}, {1, "Main.update"}, {2, "Renderer.draw"}, {2, "Physics.step"},
              {1, "Closure [tick (Game)]"}, {0, "[class String]"}, {1, "Util.format"}};
  std::vector<std::shared_ptr<Sprite>> made;
  for (auto& r : tree) {
    auto row = Sprite::create();
    auto tf = Util::make_label(r.text, 11, 0xeeeeee);
    tf->x(14);
    row->addChild(tf);
    // The collapse helper is given no depth, so the indent carries it: depth 2 puts a row at x 28.
    row->x(r.depth * 14.0);
    // The size is read before push_back, so it is this row's own index: 0, 18, 36 and so on.
    row->y(double(made.size()) * 18);
    rows->addChild(row);
    made.push_back(row);
    (void)tf;
  }
  // Rows 0, 1 and 5 are the ones followed by a deeper row. The label is child 0, as it was added
  // first.
  Util::add_collapse_button(made[0], std::static_pointer_cast<TextField>(made[0]->getChildAt(0)), false, nullptr);
  Util::add_collapse_button(made[1], std::static_pointer_cast<TextField>(made[1]->getChildAt(0)), false, nullptr);
  Util::add_collapse_button(made[5], std::static_pointer_cast<TextField>(made[5]->getChildAt(0)), false, nullptr);
  // Collapse the second top-level row by clicking its triangle.
  auto btn = made[5]->getChildByName("collapse_btn");
  Point p = btn->localToGlobal(Point(0, 0));
  t.click(p.x, p.y);
  // Gives the triangle time to finish turning before the picture is taken.
  t.advance(400);
  EXPECT_FALSE(made[6]->visible());

  std::filesystem::create_directories(LUMORA_ARTIFACT_DIR);
  std::string path = std::string(LUMORA_ARTIFACT_DIR) + "/util_scene.png";
  t.app->snapshot_png(path);
  EXPECT_TRUE(std::filesystem::exists(path));

  // The panel's gradient shows between the labels: lighter at the top than at the bottom.
  EXPECT_GT(channel(t.pixel(400, 20), 16), channel(t.pixel(400, 300), 16));
  Util::stage = nullptr;
}
