// The frame budget in the window: the budget line and the marks of frames over it, and the keys that jump to such frames.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "display/Bitmap.h"
#include "tests/views/WindowFixture.h"
#include "views/NavController.h"

using namespace display;
using Jump = NavController::Jump;

namespace {

struct Budget : testing_views::WindowFixture {
  std::shared_ptr<store::FLMSession> s;
  void SetUp() override {
    open();
    s = session("0");
    gui->add_session(s);
  }
  // A frame of `total` microseconds; `rate` the .swf.rate it received (0 for none).
  void add(std::int64_t total, std::int64_t rate = 0) {
    ingest::Record r;
    r.inst_key = s->inst_id;
    r.id = static_cast<std::int32_t>(s->frame_count());
    r.duration.total = total;
    r.duration.as = total / 2;
    r.swf_rate = rate;
    s->receive_frame_data(r);
  }
  // Column x of the overview carries a mark along its top: drawn 0.8 pixels wide at one pixel per
  // frame, it is not quite opaque and takes a little of what lies under it, but reads red.
  bool marked(int x) {
    std::uint32_t p = overview(x, 1);
    std::uint32_t r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
    return (p >> 24) > 0x80 && r > 0xA0 && g < 0x70 && b < 0x70;
  }
  std::uint32_t overview(int x, int y) {
    auto bd = std::static_pointer_cast<Bitmap>(gui->nav_pane->cont->getChildAt(0))->bitmapData();
    return bd->getPixel32(x, y);
  }
  // The timing pane's inner left edge and bottom edge on the stage, at 1280 x 1024; frames are 5
  // pixels apart and its inside is 168 pixels high.
  static constexpr int LEFT = 200 + 6, BASE = 50 + 6 + 168, HEIGHT = 168;
};

}  // namespace

TEST_F(Budget, TheLineStandsAtTheTargetAndFramesOverItAreMarked) {
  add(10000, 16667);
  add(30000);  // over budget
  add(12000);
  app->advance(40);
  std::filesystem::create_directories(LUMORA_ARTIFACT_DIR);
  app->app->snapshot_png(std::string(LUMORA_ARTIFACT_DIR) + "/budget_line.png");
  // 16667 us at 300 us per pixel: 55.6 pixels up, the line's pixel row just above.
  EXPECT_EQ(LumoraClientGUI::budget_y(16667, 300, 1), -56);
  const int line = BASE - 57;
  for (int frame : {0, 2, 40}) EXPECT_EQ(app->pixel(LEFT + frame * 5 + 2, line), LumoraClientGUI::BUDGET_COLOR) << frame;
  EXPECT_NE(app->pixel(LEFT + 2, line + 2), LumoraClientGUI::BUDGET_COLOR);
  // The mark over frame 1 along the graph's top edge; none over its neighbours.
  const int top = BASE - HEIGHT + 1;
  EXPECT_EQ(app->pixel(LEFT + 5 + 2, top), LumoraClientGUI::OVER_COLOR);
  EXPECT_NE(app->pixel(LEFT + 2, top), LumoraClientGUI::OVER_COLOR);
  EXPECT_NE(app->pixel(LEFT + 10 + 2, top), LumoraClientGUI::OVER_COLOR);
  // And in the overview, one pixel per frame: column 1 carries the mark.
  EXPECT_TRUE(marked(1)) << std::hex << overview(1, 1);
  EXPECT_EQ(overview(0, 1) >> 24, 0u);
  EXPECT_EQ(overview(2, 1) >> 24, 0u);

  // Zoomed in twice as high, the line moves up with the bars and stays one pixel thick.
  gui->nav_ctrl->timing_scaley = 2;
  for (auto& child : gui->timing_pane->cont->children()) child->scaleY(2);
  app->advance(40);
  EXPECT_EQ(LumoraClientGUI::budget_y(16667, 300, 2), -111);
  EXPECT_EQ(app->pixel(LEFT + 2, BASE - 112), LumoraClientGUI::BUDGET_COLOR);
  EXPECT_NE(app->pixel(LEFT + 2, BASE - 111), LumoraClientGUI::BUDGET_COLOR);
  EXPECT_NE(app->pixel(LEFT + 2, BASE - 113), LumoraClientGUI::BUDGET_COLOR);
}

TEST_F(Budget, NoTargetNoLineAndALateFirstTargetMarksTheFramesBeforeIt) {
  add(10000);
  add(30000);
  app->advance(40);
  EXPECT_TRUE(gui->budget_marks->graphics().empty());
  EXPECT_EQ(overview(1, 1) >> 24, 0u);
  add(10000, 16667);  // the content's rate held from the start: frame 1 was over it
  app->advance(40);
  EXPECT_FALSE(gui->budget_marks->graphics().empty());
  EXPECT_TRUE(marked(1)) << std::hex << overview(1, 1);
  EXPECT_EQ(app->pixel(LEFT + 5 + 2, BASE - HEIGHT + 1), LumoraClientGUI::OVER_COLOR);
}

TEST_F(Budget, ANewFrameWithinBudgetLeavesTheOverlayAsDrawn) {
  add(10000, 16667);
  add(30000);
  app->advance(40);
  const std::uint64_t drawn = gui->budget_marks->graphics().version();
  add(10000);
  add(12000);
  app->advance(40);
  EXPECT_EQ(gui->budget_marks->graphics().version(), drawn);
  add(40000);  // over budget, in view: its mark is added
  app->advance(40);
  EXPECT_NE(gui->budget_marks->graphics().version(), drawn);
}

TEST_F(Budget, EachJumpLandsOnTheRightFrame) {
  // Over budget: frames 3, 7 and 12 of 20; the slowest is 12, the slowest of 0..6 is 3, and
  // frame 9 is the slowest of the frames within budget.
  for (int k = 0; k < 20; ++k) {
    std::int64_t total = k == 3 ? 20000 : k == 7 ? 18000 : k == 12 ? 40000 : k == 9 ? 16000 : 10000;
    add(total, k == 0 ? 16667 : 0);
  }
  struct Case {
    const char* what;
    Jump jump;
    int start_sel, end_sel;
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"next, nothing selected: the first", Jump::NEXT_OVER_BUDGET, 0, 0, 3},
      {"next after frame 4 (from 1)", Jump::NEXT_OVER_BUDGET, 4, 4, 7},
      {"next after a range 2..8, either way round", Jump::NEXT_OVER_BUDGET, 8, 2, 12},
      {"next after the last", Jump::NEXT_OVER_BUDGET, 13, 13, std::nullopt},
      {"previous, nothing selected: the last", Jump::PREVIOUS_OVER_BUDGET, -1, -1, 12},
      {"previous before frame 8 (from 1)", Jump::PREVIOUS_OVER_BUDGET, 8, 8, 3},
      {"previous before a range 9..14", Jump::PREVIOUS_OVER_BUDGET, 9, 14, 7},
      {"previous before the first", Jump::PREVIOUS_OVER_BUDGET, 4, 4, std::nullopt},
      {"slowest, nothing selected: of the session", Jump::SLOWEST, 0, 0, 12},
      {"slowest of the selection 1..7", Jump::SLOWEST, 1, 7, 3},
      {"slowest of 14..20", Jump::SLOWEST, 20, 14, 14 - 1},
      {"slowest with one frame selected: of the session", Jump::SLOWEST, 5, 5, 12},
      {"a selection past the end is clamped", Jump::SLOWEST, 9, 500, 12},
  };
  for (const Case& c : cases) EXPECT_EQ(NavController::jump_target(*s, c.jump, c.start_sel, c.end_sel), c.want) << c.what;
  store::FLMSession none("x");
  EXPECT_EQ(NavController::jump_target(none, Jump::SLOWEST, 0, 0), std::nullopt);
  EXPECT_EQ(NavController::jump_target(none, Jump::NEXT_OVER_BUDGET, 0, 0), std::nullopt);
}

TEST_F(Budget, TheKeysSelectTheFrameAndScrollTheGraphsToIt) {
  for (int k = 0; k < 600; ++k) add(k == 300 ? 30000 : k == 450 ? 50000 : k == 20 ? 20000 : 10000, k == 0 ? 16667 : 0);
  app->advance(40);
  auto& sel = *gui->sel_ctrl;
  auto in_view = [&](std::size_t k) {
    double x = gui->timing_pane->scroll_rect().x, w = gui->timing_pane->innerWidth();
    return 5.0 * double(k) >= x && 5.0 * double(k + 1) <= x + w;
  };
  app->key('B');
  EXPECT_EQ(sel.start_sel, 21);
  EXPECT_EQ(sel.end_sel, 21);
  EXPECT_FALSE(gui->nav_ctrl->following);
  app->key('B');
  EXPECT_EQ(sel.end_sel, 301);
  EXPECT_TRUE(in_view(300));
  app->key('M');
  EXPECT_EQ(sel.start_sel, 451);
  EXPECT_TRUE(in_view(450));
  app->key('B', false, true);  // Shift+B: back to the one before
  EXPECT_EQ(sel.end_sel, 301);
  EXPECT_TRUE(in_view(300));
  // The selection's summary and tree follow on the next rendered frame; the rectangle is there.
  app->advance(40);
  EXPECT_EQ(sel.start_sel, 301);
  // Ctrl+B is not a jump.
  app->key('B', true);
  EXPECT_EQ(sel.end_sel, 301);
}

TEST_F(Budget, LettersTypedIntoAFieldAreNotJumps) {
  for (int k = 0; k < 50; ++k) add(k == 30 ? 30000 : 10000, k == 0 ? 16667 : 0);
  app->advance(40);
  auto field = Util::make_label("", 12);
  field->type(TextField::INPUT);
  app->stage().addChild(field);
  app->stage().focus(field);
  const int start = gui->sel_ctrl->start_sel, end = gui->sel_ctrl->end_sel;
  app->key('B');
  app->key('M');
  EXPECT_EQ(gui->sel_ctrl->start_sel, start);
  EXPECT_EQ(gui->sel_ctrl->end_sel, end);
  app->stage().focus(nullptr);
  app->key('M');
  EXPECT_EQ(gui->sel_ctrl->end_sel, 31);
}

TEST_F(Budget, ASpikeReachingTheOverviewsTopKeepsItsMark) {
  add(10000, 16667);
  add(900000);  // far taller than the overview
  app->advance(40);
  EXPECT_TRUE(marked(1)) << std::hex << overview(1, 1);
  // Squeezed below a pixel a frame, the column holding it is marked all the same.
  for (int k = 0; k < 5000; ++k) add(10000);
  app->advance(40);
  ASSERT_LT(gui->nav_scalex, 1);
  EXPECT_TRUE(marked(0)) << std::hex << overview(0, 1);
  EXPECT_FALSE(marked(100));
}
