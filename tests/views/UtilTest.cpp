// The interface helpers: labels, inputs, gradient, fades, shakes, tree rows and number formats.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "display/KeyboardEvent.h"
#include "display/Shape.h"
#include "display/Tweener.h"
#include "tests/display/HeadlessApp.h"
#include "views/Util.h"

using namespace display;
using testing_display::channel;
using testing_display::HeadlessApp;

// Checks the number formats against tables of inputs and expected texts, and the visual helpers by
// their effect on sprites. The interactive tests put the sprites on a headless stage, send clicks,
// keys and pointer moves, and advance the time so that animations run. They then read x, alpha,
// rotation or visibility, often once before the animation ends and once after. The collapse tests
// build their rows with the Tree fixture, which encodes depth as indent.
TEST(UtilFormat, AddCommas) {
  struct Case {
    std::int64_t n;
    std::string sep, want;
  } cases[] = {
      {0, ",", "0"},          {7, ",", "7"},
      {100, ",", "100"},      {1000, ",", "1,000"},
      {-45000, ",", "-45,000"}, {100000, ",", "100,000"},
      {1200000, ",", "1,200,000"}, {1000, " ", "1 000"},
      {-1, ",", "-1"},        {INT64_MIN, ",", "-9,223,372,036,854,775,808"},
  };
  // INT64_MIN is the edge case here: its magnitude does not fit in an int64, so simply negating it
  // to split off the sign would overflow.
  for (auto& c : cases) EXPECT_EQ(Util::add_commas(c.n, c.sep), c.want) << c.n;
}

// Microseconds become minutes, seconds and milliseconds, cut off rather than rounded: 59999999
// gives 0:59.999, not 1:00.000. Minutes do not roll over into hours, so 3600000000 gives
// 60:00.000.
TEST(UtilFormat, TimeFormat) {
  struct Case {
    std::int64_t us;
    std::string want;
  } cases[] = {
      {0, "0:00.000"},         {1234567, "0:01.234"}, {61000000, "1:01.000"},
      {125500000, "2:05.500"}, {9999, "0:00.009"},    {10000000, "0:10.000"},
      {290000, "0:00.290"},    {3600000000LL, "60:00.000"}, {59999999, "0:59.999"},
  };
  for (auto& c : cases) EXPECT_EQ(Util::time_format(c.us), c.want) << c.us;
}

TEST(UtilLabel, WidthRulesAndFontCache) {
  HeadlessApp t;
  auto fit = Util::make_label("Framerate", 12);
  EXPECT_DOUBLE_EQ(fit->width(), fit->textWidth() + 4);
  EXPECT_DOUBLE_EQ(fit->height(), fit->textHeight() + 4);
  EXPECT_FALSE(fit->selectable());
  EXPECT_TRUE(fit->embedFonts());
  EXPECT_EQ(fit->defaultTextFormat().color.value(), 0xaaaaaau);
  EXPECT_EQ(fit->defaultTextFormat().size.value(), 12);
  // A width of 0 is a real width and differs from leaving it out, which fits the label to its
  // text.
  EXPECT_EQ(Util::make_label("x", {}, {}, 0)->width(), 0);
  EXPECT_EQ(Util::make_label("x", {}, {}, 50)->width(), 50);
  auto bold = Util::make_label("Framerate", 12, 0x777777, {}, "DroidSans-Bold.ttf");
  EXPECT_EQ(bold->defaultTextFormat().font.value(), "Droid Sans Bold");
  EXPECT_GT(bold->textWidth(), fit->textWidth());
  EXPECT_EQ(Util::fonts.count("DroidSans.ttf"), 1u);
  EXPECT_EQ(Util::fonts.count("DroidSans-Bold.ttf"), 1u);
  // A font file that is not embedded: the label still comes, in the default font.
  auto missing = Util::make_label("x", {}, {}, {}, "Nope.ttf");
  EXPECT_GT(missing->textWidth(), 0);
}

TEST(UtilInput, SizesAndPositionsAndSubmit) {
  HeadlessApp t;
  std::vector<std::string> got;
  // With size 17 the button's side is 25.5, so its left edge falls at 200 - 25.5 = 174.5.
  auto in = Util::make_input(200, 17, {}, "localhost:7933", [&](const std::string& s) { got.push_back(s); });
  ASSERT_EQ(in.cont->numChildren(), 4);
  EXPECT_EQ(in.input->width(), 170);
  EXPECT_EQ(in.input->x(), 2);
  EXPECT_EQ(in.input->type(), TextField::INPUT);
  EXPECT_TRUE(in.input->selectable());
  auto button = in.cont->getChildAt(2);
  EXPECT_DOUBLE_EQ(button->x(), 174.5);
  EXPECT_NEAR(button->width(), 25.5 + 1, 1e-9);  // the side plus the outline
  EXPECT_DOUBLE_EQ(button->alpha(), 0.5);
  auto arrow = std::static_pointer_cast<TextField>(in.cont->getChildAt(3));
  EXPECT_NEAR(arrow->x(), 179.6, 1e-9);
  EXPECT_FALSE(arrow->mouseEnabled());
  EXPECT_EQ(arrow->text(), ">");
  EXPECT_NEAR(in.bug, in.cont->width(), 1e-9);
  EXPECT_GE(in.bug, 200);

  in.cont->x(20);
  in.cont->y(20);
  t.stage().addChild(in.cont);
  // Enter in the field and a click on the button (through the arrow) send the same text.
  t.click(40, 30);
  // Key 65 is not Enter, so nothing is sent; key 13 below is.
  t.key(65);
  EXPECT_TRUE(got.empty());
  t.key(13);
  t.click(20 + 180, 30);  // on the arrow, which lets the press through to the button
  EXPECT_EQ(got, (std::vector<std::string>{"localhost:7933", "localhost:7933"}));

  // The button brightens under the pointer and dims again when it leaves.
  t.move(20 + 176, 25);
  t.advance(500);
  EXPECT_DOUBLE_EQ(button->alpha(), 1);
  t.move(5, 5);
  t.advance(500);
  EXPECT_DOUBLE_EQ(button->alpha(), 0.5);

  // A null callback does nothing.
  auto quiet = Util::make_input();
  t.stage().addChild(quiet.cont);
  quiet.cont->y(200);
  t.click(190, 205);
  // No expectation follows: the test passes if the key press gets through without a callback to
  // call.
  t.key(13);
}

TEST(UtilGradient, GreyFromTopToBottom) {
  HeadlessApp t(100, 200, 0x000000);
  auto s = Shape::create();
  Util::gray_gradient(s->graphics(), 100, 200);
  s->graphics().drawRect(0, 0, 100, 200);
  s->graphics().endFill();
  t.stage().addChild(s);
  // The shared matrix holds the box of the latest call, centred on the area: 100 / 2 = 50 and 200
  // / 2 = 100.
  EXPECT_EQ(Util::GRADIENT_M.tx, 50);
  EXPECT_EQ(Util::GRADIENT_M.ty, 100);
  std::uint32_t top = t.pixel(50, 0), bottom = t.pixel(50, 199), mid = t.pixel(50, 100);
  // The tolerance of 1 allows for a pixel row being sampled slightly inside the gradient's end.
  EXPECT_NEAR(channel(top, 16), 0x53, 1);
  EXPECT_NEAR(channel(bottom, 16), 0x44, 1);
  EXPECT_GT(channel(mid, 16), 0x44);
  EXPECT_LT(channel(mid, 16), 0x53);
  EXPECT_EQ(channel(top, 16), channel(top, 0));  // grey
}

TEST(UtilFade, CallbacksRunLastRegisteredFirstAfterTheFade) {
  HeadlessApp t;
  auto s = Sprite::create();
  t.stage().addChild(s);
  std::vector<int> order;
  auto f = Util::fade_away(s);
  f.then([&] { order.push_back(1); });
  f.then([&] { order.push_back(2); });
  // The mouse is switched off at once, before any time passes, so a fading object takes no more
  // clicks.
  EXPECT_FALSE(s->mouseEnabled());
  t.advance(300);
  EXPECT_TRUE(order.empty());
  t.advance(200);
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  EXPECT_EQ(s->alpha(), 0);
  EXPECT_EQ(s->parent(), &t.stage());  // it stays where it was
}

TEST(UtilShake, EndsWhereItStartedAndARepeatRestartsFromTheCurrentX) {
  HeadlessApp t;
  auto s = Sprite::create();
  s->x(100);
  t.stage().addChild(s);
  Util::shake(s);
  std::vector<double> xs;
  for (int i = 0; i < 20; ++i) {
    t.advance(20);
    xs.push_back(s->x());
  }
  // Twenty steps of 20 ms make 400 ms, enough for the whole shake to end back at 100.
  EXPECT_EQ(s->x(), 100);
  EXPECT_LT(*std::min_element(xs.begin(), xs.end()), 95);
  EXPECT_GT(*std::max_element(xs.begin(), xs.end()), 105);

  Util::shake(s);
  t.advance(100);
  double mid = s->x();
  Util::shake(s);  // replaces the running sequence; the new one centres on the current x
  // Five tweens make up one sequence; a higher count would mean that the interrupted one was still
  // running.
  EXPECT_EQ(Tweener::running(), 5u);
  t.advance(600);
  // The resting place is now mid rather than 100, so interrupting a shake can leave the object
  // displaced.
  EXPECT_DOUBLE_EQ(s->x(), mid);
}

namespace {

// Rows of a small tree in one container: depth is x.
struct Tree {
  std::shared_ptr<Sprite> parent = Sprite::create();
  std::vector<std::shared_ptr<Sprite>> rows;
  // Parallel to rows: labels[i] is the text field inside rows[i].
  std::vector<std::shared_ptr<TextField>> labels;
  explicit Tree(const std::vector<int>& depths) {
    for (int d : depths) {
      auto row = Sprite::create();
      auto tf = Util::make_label("row " + std::to_string(rows.size()), 11, 0xeeeeee);
      tf->x(10);
      row->addChild(tf);
      // Depth is stored only as the indent, so depth 2 becomes x 24.
      row->x(d * 12);
      // Read before the push, the size is the row's index, which spaces the rows 20 apart.
      row->y(double(rows.size()) * 20);
      parent->addChild(row);
      rows.push_back(row);
      labels.push_back(tf);
    }
  }
  std::vector<bool> visible() const {
    std::vector<bool> v;
    for (auto& r : rows) v.push_back(r->visible());
    return v;
  }
};

}  // namespace

TEST(UtilCollapse, ButtonShapeAndPlace) {
  HeadlessApp t;
  Tree tree({0, 1});
  Util::add_collapse_button(tree.rows[0], tree.labels[0], true, nullptr);
  auto btn = tree.rows[0]->getChildByName("collapse_btn");
  ASSERT_TRUE(btn);
  double h = tree.labels[0]->getBounds(tree.rows[0].get()).height;
  // The label starts at x 10 and the button sits a third of its height to the left: a height of 15
  // would give x 5 and y 7.5.
  EXPECT_DOUBLE_EQ(btn->x(), 10 - h / 3);
  EXPECT_DOUBLE_EQ(btn->y(), h * 0.5);
  // The flag true means the row starts collapsed, with the triangle at -90 degrees; false below
  // starts it open at 0.
  EXPECT_DOUBLE_EQ(btn->rotation(), -90);
  Util::add_collapse_button(tree.rows[1], tree.labels[1], false, nullptr);
  EXPECT_DOUBLE_EQ(tree.rows[1]->getChildByName("collapse_btn")->rotation(), 0);
}

TEST(UtilCollapse, CollapseHidesTheDeeperRowsThatFollowAndExpandShowsOneLevel) {
  HeadlessApp t;
  //            0  1  2  2  1  0
  Tree tree({0, 1, 2, 2, 1, 0});
  t.stage().addChild(tree.parent);
  int calls = 0;
  for (int i : {0, 1, 4}) Util::add_collapse_button(tree.rows[i], tree.labels[i], false, [&] { ++calls; });
  // Rows below move up by the height of each hidden row, not by the 20 spacing, so the height is
  // measured here.
  double row_h = tree.rows[2]->height();

  auto btn1 = tree.rows[1]->getChildByName("collapse_btn");
  Point p = btn1->localToGlobal(Point(0, 0));
  t.click(p.x, p.y);  // collapse row 1: rows 2 and 3 go
  EXPECT_EQ(tree.visible(), (std::vector<bool>{true, true, false, false, true, true}));
  // Row 4 started at 4 * 20 = 80 and row 5 at 100; each rises by the two rows hidden above it.
  // This happens at once, while the triangle takes time to turn.
  EXPECT_DOUBLE_EQ(tree.rows[4]->y(), 80 - 2 * row_h);
  EXPECT_DOUBLE_EQ(tree.rows[5]->y(), 100 - 2 * row_h);
  t.advance(300);
  EXPECT_DOUBLE_EQ(btn1->rotation(), -90);

  auto btn0 = tree.rows[0]->getChildByName("collapse_btn");
  // Row 0 does not move, and turning the button leaves its own origin in place, so this point
  // serves for all the later clicks.
  p = btn0->localToGlobal(Point(0, 0));
  t.click(p.x, p.y);  // collapse row 0: rows 1 and 4 go too (2 and 3 already hidden)
  // Hiding stops at row 5, which has the same depth as the clicked row.
  EXPECT_EQ(tree.visible(), (std::vector<bool>{true, false, false, false, false, true}));
  t.advance(300);

  t.click(p.x, p.y);  // expand one level: rows 1 and 4 only; 2 and 3 stay hidden
  EXPECT_EQ(tree.visible(), (std::vector<bool>{true, true, false, false, true, true}));
  EXPECT_DOUBLE_EQ(btn1->rotation(), -90);  // its children are still hidden
  EXPECT_DOUBLE_EQ(tree.rows[1]->y(), 20);
  // Row 4 returns only to its place below the still hidden rows 2 and 3, not to 80.
  EXPECT_DOUBLE_EQ(tree.rows[4]->y(), 80 - 2 * row_h);
  t.advance(300);

  t.click(p.x, p.y);  // collapse again, then expand every level with Shift
  t.advance(300);
  t.click(p.x, p.y, true);
  EXPECT_EQ(tree.visible(), (std::vector<bool>(6, true)));
  // Expanding every level also resets the nested button, which was not clicked itself.
  EXPECT_DOUBLE_EQ(btn1->rotation(), 0);
  // One call for each of the five clicks, whether it collapsed or expanded and however many rows
  // changed.
  EXPECT_EQ(calls, 5);
}
