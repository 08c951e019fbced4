// The scrolling pane: inner sizes, bottom alignment, wheel limits and scroll-bar thumbs.
#include <gtest/gtest.h>

#include <stdexcept>

#include "display/Shape.h"
#include "tests/display/HeadlessApp.h"
#include "views/Pane.h"
#include "views/Util.h"

using namespace display;
using testing_display::HeadlessApp;

namespace {

// Checks how the pane lays out, clamps and draws its scrolling, mostly by calling its methods
// directly and reading back scroll_rect. Each test makes a Pane, gives it content of a known size
// through fill, then feeds it wheel events or size changes. The expected numbers all rest on 6
// pixels of padding per side, so a 300 by 200 pane has a 288 by 188 view. Tests that need real
// event delivery or frame ticks add the pane to the headless stage instead.
struct PaneTest : ::testing::Test {
  HeadlessApp app{800, 600};
  // Util::stage is shared state outside the fixture, while each test gets its own app, so it is
  // pointed at the new stage before every test body.
  void SetUp() override { Util::stage = app.stage_ptr(); }
  // A block of content of the given size at the content's origin.
  static void fill(Pane& p, double w, double h) {
    auto s = Shape::create();
    s->graphics().beginFill(0x888888);
    s->graphics().drawRect(0, 0, w, h);
    p.get_cont()->addChild(s);
  }
  MouseEvent wheel(int delta) {
    MouseEvent e(MouseEvent::MOUSE_WHEEL);
    e.delta = delta;
    return e;
  }
};

}  // namespace

TEST_F(PaneTest, InnerAreaAndContentPlacement) {
  // Inner size is the outer size less 12 and is not clamped: a pane of size 0 reports -12.
  struct Case {
    double w, h, inner_w, inner_h;
  } cases[] = {{300, 200, 288, 188}, {0, 0, -12, -12}, {12, 12, 0, 0}};
  for (auto& c : cases) {
    auto p = Pane::create(false, false, false, c.w, c.h);
    EXPECT_EQ(p->innerWidth(), c.inner_w);
    EXPECT_EQ(p->innerHeight(), c.inner_h);
    EXPECT_EQ(p->cont->x(), 6);
    EXPECT_EQ(p->cont->y(), 6);
    EXPECT_EQ(p->width(), c.w);
    EXPECT_EQ(p->height(), c.h);
    EXPECT_EQ(p->scroll_rect().width, c.inner_w);
    EXPECT_EQ(p->scroll_rect().height, c.inner_h);
  }
}

TEST_F(PaneTest, SizeIsTheGivenOneNotTheContents) {
  auto p = Pane::create(false, false, true, 300, 200);
  fill(*p, 1000, 1000);
  EXPECT_EQ(p->width(), 300);
  EXPECT_EQ(p->height(), 200);
  EXPECT_EQ(p->set_width(320), 320);
  EXPECT_EQ(p->innerWidth(), 308);
}

// The view is moved up by its own height, so content drawn at negative y, growing upwards from 0,
// is what shows: 100 - 12 = 88 gives y -88, and 60 - 12 = 48 gives -48. Setting an unchanged
// height or only the width must leave this offset in place.
TEST_F(PaneTest, BottomAlignedShowsNegativeYAfterEveryLayout) {
  auto p = Pane::create(true, false, false, 200, 100);
  EXPECT_EQ(p->scroll_rect().y, -88);
  p->height(100);
  EXPECT_EQ(p->scroll_rect().y, -88);
  p->width(400);
  EXPECT_EQ(p->scroll_rect().y, -88);
  p->height(60);
  EXPECT_EQ(p->scroll_rect().y, -48);
}

TEST_F(PaneTest, TopAlignedPaneMadeWithASizeStartsAtTheTop) {
  // Content at y 0 must be visible in a pane that does not scroll.
  auto p = Pane::create(false, false, false, 300, 200);
  EXPECT_EQ(p->scroll_rect().y, 0);
  EXPECT_EQ(p->scroll_rect().x, 0);
}

TEST_F(PaneTest, BottomAlignedWithVerticalBarIsRefused) {
  try {
    Pane::create(true, false, true, 100, 100);
    // FAIL returns from the test rather than throwing, so it cannot land in the catch below.
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "This combination of options is not yet supported");
  }
}

TEST_F(PaneTest, WheelScrollsIn25PixelStepsWithinTheContent) {
  auto p = Pane::create(false, false, true, 300, 200);
  fill(*p, 100, 1000);
  // The furthest scroll is content less view: 1000 - 188 = 812.
  EXPECT_EQ(p->max_scroll_y(), 812);
  auto down = wheel(-1), up = wheel(1);
  p->handle_scroll_wheel(down);
  EXPECT_EQ(p->scroll_rect().y, 25);
  p->handle_scroll_wheel(down);
  EXPECT_EQ(p->scroll_rect().y, 50);
  // Forty steps would add 1000 pixels, so this runs into the limit.
  for (int i = 0; i < 40; ++i) p->handle_scroll_wheel(down);
  EXPECT_EQ(p->scroll_rect().y, 812);
  p->handle_scroll_wheel(up);
  // Steps count from the clamped position, 812 - 25, and do not snap back to multiples of 25.
  EXPECT_EQ(p->scroll_rect().y, 787);
  for (int i = 0; i < 40; ++i) p->handle_scroll_wheel(up);
  EXPECT_EQ(p->scroll_rect().y, 0);
  EXPECT_TRUE(p->scroll_invalid());
}

TEST_F(PaneTest, WheelOverThePaneOnStageScrolls) {
  auto p = Pane::create(false, false, true, 300, 200);
  fill(*p, 100, 1000);
  app.stage().addChild(p);
  app.move(50, 50);
  app.wheel(-1);
  EXPECT_EQ(p->scroll_rect().y, 25);
}

TEST_F(PaneTest, ContentThatFitsNeitherScrollsNorDrawsABar) {
  auto p = Pane::create(false, false, true, 300, 200);
  // Exactly the inner height, the largest content that still needs no scrolling.
  fill(*p, 100, 188);
  EXPECT_EQ(p->max_scroll_y(), 0);
  auto down = wheel(-1);
  p->handle_scroll_wheel(down);
  EXPECT_EQ(p->scroll_rect().y, 0);
  Event f(Event::ENTER_FRAME);
  p->handle_enter_frame(f);
  EXPECT_TRUE(p->scrollbars->graphics().empty());
  EXPECT_FALSE(p->scroll_invalid());
}

TEST_F(PaneTest, BothBarsScrollVerticallyOnlyAndBothAreDrawn) {
  auto p = Pane::create(false, true, true, 300, 200);
  fill(*p, 1000, 1000);
  // Only the sign of delta counts here: -3 moves one 25 pixel step, just as -1 does.
  auto down = wheel(-3);
  p->handle_scroll_wheel(down);
  EXPECT_EQ(p->scroll_rect().y, 25);
  EXPECT_EQ(p->scroll_rect().x, 0);
  Event f(Event::ENTER_FRAME);
  p->handle_enter_frame(f);
  Rectangle b = p->scrollbars->graphics().bounds();
  // The vertical track stands right of the inner width, the horizontal one below the inner height.
  EXPECT_GE(b.right(), 288 + 1 + 6);
  EXPECT_GE(b.bottom(), 188 + 2 + 4);
  EXPECT_LE(b.left(), 6 + 1);
  EXPECT_LE(b.top(), 6 + 1);
}

TEST_F(PaneTest, HorizontalOnlyPaneScrollsSideways) {
  // With no vertical bar the same wheel event moves x instead, up to 1000 - 288 = 712.
  auto p = Pane::create(false, true, false, 300, 200);
  fill(*p, 1000, 100);
  auto down = wheel(-1);
  p->handle_scroll_wheel(down);
  EXPECT_EQ(p->scroll_rect().x, 25);
  EXPECT_EQ(p->max_scroll_x(), 712);
}

// With r = visible / content, the length is r of the track plus (1 - r) of a tenth of it: 100 of
// 1000 gives 10 + 9 = 19. The offset spreads the scroll range over the track left free: at 50 of
// 100 with length 55, half of 45 is 22.5.
TEST_F(PaneTest, ThumbCoversAtLeastATenthOfTheTrack) {
  struct Case {
    double visible, content, position, offset, length;
  } cases[] = {
      {100, 1000, 0, 0, 19},        // ten times the visible size: 0.19 of the track
      {100, 1000, 900, 81, 19},     // at the end the thumb touches the track's end
      {100, 200, 50, 22.5, 55},     // half visible
      {188, 1000, 812, 188 - (0.812 * 18.8 + 0.188 * 188), 0.812 * 18.8 + 0.188 * 188},
  };
  for (auto& c : cases) {
    Pane::Thumb t = Pane::thumb(c.visible, c.content, c.position);
    EXPECT_NEAR(t.length, c.length, 1e-9) << c.visible << " " << c.content;
    EXPECT_NEAR(t.offset, c.offset, 1e-9) << c.visible << " " << c.content;
  }
}

TEST_F(PaneTest, ClampingChangesOnlyTheGivenRectangle) {
  auto p = Pane::create(false, true, true, 300, 200);
  // Sized so both axes share one limit: 500 - 288 and 400 - 188 are both 212.
  fill(*p, 500, 400);
  struct Case {
    double in, out_x, out_y;
  } cases[] = {{-10, 0, 0}, {100, 100, 100}, {1000, 212, 212}};
  for (auto& c : cases) {
    Rectangle r(c.in, c.in, 288, 188);
    p->limit_scrollx(r);
    p->limit_scrolly(r);
    EXPECT_EQ(r.x, c.out_x);
    EXPECT_EQ(r.y, c.out_y);
  }
  // The pane's own scroll stays put, since the limit methods work on the rectangle passed in.
  EXPECT_EQ(p->scroll_rect().x, 0);
  EXPECT_EQ(p->scroll_rect().y, 0);
}

TEST_F(PaneTest, LayoutKeepsTheScrollWithinTheNewMaximum) {
  auto p = Pane::create(false, false, true, 300, 200);
  fill(*p, 100, 400);
  // Twenty steps ask for 500 pixels, enough to reach the limit of 400 - 188 = 212.
  for (int i = 0; i < 20; ++i) {
    auto down = wheel(-1);
    p->handle_scroll_wheel(down);
  }
  EXPECT_EQ(p->scroll_rect().y, 212);
  p->height(300);  // the maximum is taken from the rectangle still in force: 212
  EXPECT_EQ(p->scroll_rect().y, 212);
  p->height(300);  // now from 288 high: 112
  EXPECT_EQ(p->scroll_rect().y, 112);
}

TEST_F(PaneTest, ChildrenInOrderAndBarsRedrawnOnlyWhenMarked) {
  auto p = Pane::create(false, false, true, 300, 200);
  // Child order is drawing order, so the bars must come last to lie over the content.
  ASSERT_EQ(p->numChildren(), 3);
  EXPECT_EQ(p->getChildAt(0), p->backdrop);
  EXPECT_EQ(p->getChildAt(1), p->cont);
  EXPECT_EQ(p->getChildAt(2), p->scrollbars);
  fill(*p, 100, 1000);
  app.stage().addChild(p);
  // The first tick draws the bars and clears the mark; the next must leave the graphics version
  // alone until invalidate_scrollbars sets the mark again.
  app.advance(40);
  EXPECT_FALSE(p->scroll_invalid());
  auto v = p->scrollbars->graphics().version();
  app.advance(40);
  EXPECT_EQ(p->scrollbars->graphics().version(), v);
  p->invalidate_scrollbars();
  app.advance(40);
  EXPECT_NE(p->scrollbars->graphics().version(), v);
}
