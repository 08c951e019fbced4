// The selection: mouse and keys, the rectangle, the summary's figures and layout, and when the summary and trees are rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "display/Keyboard.h"
#include "display/KeyboardEvent.h"
#include "display/MouseEvent.h"
#include "tests/views/WindowFixture.h"
#include "views/SelectionController.h"

using namespace display;

namespace {

struct Selection : testing_views::WindowFixture {
  std::shared_ptr<store::FLMSession> s;
  // What the detail area was asked to show, call by call.
  struct Fill {
    const store::FLMSession* session;
    std::optional<store::FrameRange> range;
    bool selection_changed;
  };
  std::vector<Fill> fills;

  void SetUp() override {
    open();
    s = session("0");
    gui->add_session(s);
    gui->nav_ctrl->following = false;
    gui->sel_ctrl->fill_detail = [this](const store::FLMSession* ses, std::optional<store::FrameRange> r,
                                        bool changed) { fills.push_back({ses, r, changed}); };
  }
  SelectionController& sel() { return *gui->sel_ctrl; }
  void select(int a, int b) {
    sel().start_sel = a;
    sel().end_sel = b;
    sel().redraw();
    render();
  }
  // Where the frame budget's labels start, after the memory rows.
  static constexpr std::size_t BUDGET_LABELS = 38;
  // Stage x of the middle of frame number n (from 1) with the graphs unscrolled.
  static double frame_x(int n) { return GRAPH_X + (n - 1) * 5 + 3; }
  std::string label(std::size_t i) { return summary_texts().at(i); }
  // The summary's category rows: name -> value text, in order.
  std::vector<std::pair<std::string, std::string>> rows() {
    auto t = summary_texts();
    std::vector<std::pair<std::string, std::string>> out;
    // Labels 1 to 14, five timing rows of two labels, labels 15 to 18, then the memory rows
    // (the frame budget's labels follow them).
    for (std::size_t i = 14; i < 24; i += 2) out.emplace_back(t[i], t[i + 1]);
    for (std::size_t i = 28; i + 1 < std::min(t.size(), BUDGET_LABELS); i += 2) out.emplace_back(t[i], t[i + 1]);
    return out;
  }
};

}  // namespace

TEST_F(Selection, FrameRateIsCountOverTotalTruncatedToOneDecimal) {
  struct Case {
    int frames;
    std::int64_t each_us;
    const char* want;
  } cases[] = {
      {300, 33334, "29.9 fps"},  // a little over ten seconds: 29.999 truncated
      {3, 33333, "30.0 fps"},    // 0.099999 s
      {2, 150000, "6.6 fps"},    // 0.3 s: 6.67 truncated
      {4, 0, "--"},              // no time at all
  };
  EXPECT_EQ(SelectionController::frame_rate_text(300, 10000000), "30.0 fps");
  EXPECT_EQ(SelectionController::frame_rate_text(3, 100000), "30.0 fps");
  EXPECT_EQ(SelectionController::frame_rate_text(2, 300000), "6.6 fps");
  // A selection of an hour at 60 fps does not overflow.
  EXPECT_EQ(SelectionController::frame_rate_text(216000, 216000LL * 16667), "59.9 fps");
  for (auto& c : cases) {
    open();
    s = session("0");
    gui->add_session(s);
    for (int i = 0; i < c.frames; ++i) add_frame(*s, c.each_us);
    select(1, c.frames);
    EXPECT_EQ(label(1), c.want) << c.frames << " x " << c.each_us;
  }
}

TEST_F(Selection, SummaryLabelsHaveTheirTextsSizesColoursFontsAndPlaces) {
  ingest::Duration d;
  d.total = 20000, d.as = 8000, d.rend = 4000, d.net = 1000, d.gc = 2000, d.other = 1000;
  for (int i = 0; i < 10; ++i)
    add_frame(*s, d, {{"total", 40000}, {"used", 30000}, {"managed.used", 20000}, {"bitmap", 6000}}, true,
              i == 2 ? 0.125 : 0.5);
  select(3, 7);
  std::filesystem::create_directories(LUMORA_ARTIFACT_DIR);
  app->app->snapshot_png(std::string(LUMORA_ARTIFACT_DIR) + "/selection_summary.png");
  auto l = summary_labels();
  ASSERT_EQ(l.size(), 18u + 2 * 5 + 2 * 5 + 6);
  std::string bold = Util::fonts.at("DroidSans-Bold.ttf")->fontName();
  std::string regular = Util::fonts.at("DroidSans.ttf")->fontName();
  struct Want {
    const char* text;
    double size;
    std::uint32_t color;
    bool bold;
  } want[] = {
      {"Framerate", 12, 0x777777, true},       {"50.0 fps", 18, 0xEEEEEE, false},
      {"Target", 12, 0x777777, true},          {"--", 12, 0xEEEEEE, true},
      {"Frames", 12, 0x777777, true},          {"3 - 7", 12, 0xEEEEEE, true},
      {"Time", 12, 0x777777, true},            {"0:00.040 - 0:00.140", 12, 0xEEEEEE, true},
      {"CPU", 12, 0x777777, true},             {"12.5 %", 12, 0xEEEEEE, true},
      {"Total Frame Time", 12, 0x777777, false}, {"100 ms", 12, 0xEEEEEE, true},
      {"Active Time", 12, 0x777777, false},    {"80", 12, 0xEEEEEE, true},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l[i]->text(), want[i].text);
    const TextFormat& f = l[i]->defaultTextFormat();
    EXPECT_EQ(f.size.value_or(0), want[i].size);
    EXPECT_EQ(f.color.value_or(0), want[i].color);
    EXPECT_EQ(f.font.value_or(""), want[i].bold ? bold : regular);
  }
  auto at = [&](std::size_t i) { return std::pair(l[i]->x(), l[i]->y()); };
  double x1 = 10, y1 = 5, w1 = l[0]->width(), col = x1 + w1 * 1.3;
  double x6 = col + 55, edge = x6 + 30;
  EXPECT_EQ(at(0), std::pair(10.0, 5.0));
  EXPECT_EQ(at(1), std::pair(10.0, y1 + 14));
  EXPECT_EQ(at(2), std::pair(10.0, y1 + 36));
  EXPECT_EQ(at(3), std::pair(10.0 + 55, y1 + 36));
  EXPECT_EQ(at(4), std::pair(col, 5.0));
  EXPECT_EQ(at(5), std::pair(x6, 5.0));
  EXPECT_EQ(at(6), std::pair(col, y1 + 18));
  EXPECT_EQ(at(7), std::pair(x6, y1 + 18));
  EXPECT_EQ(at(9), std::pair(x6, y1 + 36));
  EXPECT_EQ(at(10), std::pair(10.0, y1 + 72));
  // Right-aligned on x6 + 30, a unit hanging past it.
  EXPECT_DOUBLE_EQ(l[11]->x() + l[11]->width(), edge + 21);
  EXPECT_DOUBLE_EQ(l[13]->x() + l[13]->width(), edge);
  EXPECT_EQ(l[12]->y(), l[10]->y() + l[10]->height());
  // Timing rows from under "Active Time", names at 20 in their colours.
  EXPECT_EQ(l[14]->text(), "ActionScript");
  EXPECT_EQ(l[14]->x(), 20);
  EXPECT_EQ(l[14]->y(), l[12]->y() + l[12]->height());
  EXPECT_EQ(l[14]->defaultTextFormat().color.value_or(0), 0x2288CCu);
  EXPECT_EQ(l[15]->text(), "40");
  double after_timing = l[22]->y() + l[22]->height();
  EXPECT_EQ(l[24]->text(), "Average Total Mem");
  EXPECT_EQ(l[24]->y(), after_timing + l[12]->height());
  EXPECT_EQ(l[25]->text(), "40,000 KB");
  EXPECT_DOUBLE_EQ(l[25]->x() + l[25]->width(), edge + 19);
  EXPECT_EQ(l[26]->text(), "Used Memory");
  EXPECT_EQ(l[27]->text(), "26,000");  // the figures with a row: 20,000 + 6,000
  EXPECT_EQ(l[28]->y(), l[26]->y() + l[26]->height());

  // Bands, swatches and bars: ActionScript's bar is 8 / 16 of the room right of x6 + 35.
  Rectangle b = gui->summary_pane->cont->graphics().bounds();
  EXPECT_NEAR(b.left(), 10, 1);
  EXPECT_NEAR(b.right(), gui->summary_pane->innerWidth() - 10, 1);
  EXPECT_EQ(rows()[0], (std::pair<std::string, std::string>("ActionScript", "40")));
}

TEST_F(Selection, OneFrameOrARangeInTheCaption) {
  for (int i = 0; i < 5; ++i) add_frame(*s, 10000);
  select(2, 2);
  EXPECT_EQ(label(4), "Frame");
  EXPECT_EQ(label(5), "2");
  select(4, 2);  // either way round
  EXPECT_EQ(label(4), "Frames");
  EXPECT_EQ(label(5), "2 - 4");
  select(0, 0);  // nothing: both ends before frame 1
  EXPECT_TRUE(summary_labels().empty());
}

TEST_F(Selection, MouseSelectsFramesAndAPressLeftOfTheFirstSelectsFrameOne) {
  for (int i = 0; i < 20; ++i) add_frame(*s, 10000, 5000);
  app->down(frame_x(5), TIMING_Y + 100);
  app->move(frame_x(9), TIMING_Y + 100);
  app->up(frame_x(9), TIMING_Y + 100);
  EXPECT_EQ(sel().start_sel, 5);
  EXPECT_EQ(sel().end_sel, 9);
  app->move(frame_x(12), TIMING_Y + 100);  // after the release: no drag any more
  EXPECT_EQ(sel().end_sel, 9);

  // Shift+press keeps the anchor and moves the end, on the memory graph as well.
  app->down(frame_x(14), MEMORY_Y + 100, true);
  app->up(frame_x(14), MEMORY_Y + 100, true);
  EXPECT_EQ(sel().start_sel, 5);
  EXPECT_EQ(sel().end_sel, 14);

  app->down(GRAPH_X - 3, TIMING_Y + 100);  // in the pane's padding, left of frame 1
  app->up(GRAPH_X - 3, TIMING_Y + 100);
  EXPECT_EQ(sel().start_sel, 1);
  EXPECT_EQ(sel().end_sel, 1);
}

TEST_F(Selection, ADragPastTheLastFrameSelectsUpToIt) {
  for (int i = 0; i < 20; ++i) add_frame(*s, 10000, 5000);
  app->down(frame_x(3), TIMING_Y + 100);
  app->move(frame_x(100), TIMING_Y + 100);
  EXPECT_EQ(sel().end_sel, 100);
  render();
  app->up(frame_x(100), TIMING_Y + 100);
  EXPECT_EQ(label(5), "3 - 20");
  EXPECT_EQ(label(11), "180 ms");  // 18 frames of 10 ms
  // The rectangle covers frames 3 to 20 (drawn in graph coordinates, from 5 x lo).
  Rectangle r = sel().selection->graphics().bounds();
  EXPECT_NEAR(r.left(), 5 * 3, 1);
  EXPECT_NEAR(r.width, 5 * 18, 2);
  EXPECT_EQ(sel().selection->parent(), gui->memory_pane.get());
}

TEST_F(Selection, KeysMoveTheSelection) {
  for (int i = 0; i < 10; ++i) add_frame(*s, 10000);
  enum : unsigned { RIGHT = 39, LEFT = 37, HOME = 36, END = 35, A = 65 };
  struct Case {
    int start, end;
    unsigned key;
    bool ctrl, shift;
    int want_start, want_end;
  } cases[] = {
      {3, 5, RIGHT, false, false, 4, 6},   {3, 5, END, false, false, 4, 6},
      {3, 10, RIGHT, false, false, 3, 10},  // the end is on the last frame
      {10, 4, RIGHT, false, false, 10, 4},  // the anchor is
      {3, 5, RIGHT, false, true, 3, 6},     {3, 10, RIGHT, false, true, 3, 10},
      {3, 5, END, false, true, 3, 10},      {3, 5, RIGHT, true, true, 3, 10},
      {3, 5, RIGHT, true, false, 3, 5},     // Ctrl alone is the navigation's
      {3, 5, LEFT, false, false, 2, 4},     {3, 5, HOME, false, false, 2, 4},
      {1, 5, LEFT, false, false, 1, 5},     {5, 1, LEFT, false, true, 5, 1},
      {1, 5, LEFT, false, true, 1, 4},      {4, 8, HOME, false, true, 1, 7},
      {4, 8, LEFT, true, true, 1, 7},       {4, 8, A, true, true, 1, 10},
      {4, 8, A, false, false, 4, 8},        {4, 8, 40, false, false, 4, 8},
  };
  for (auto& c : cases) {
    sel().start_sel = c.start;
    sel().end_sel = c.end;
    sel().invalid = false;
    app->key(c.key, c.ctrl, c.shift);
    EXPECT_EQ(std::pair(sel().start_sel, sel().end_sel), std::pair(c.want_start, c.want_end))
        << "key " << c.key << " ctrl " << c.ctrl << " shift " << c.shift << " from " << c.start << "," << c.end;
    bool moved = c.start != c.want_start || c.end != c.want_end;
    EXPECT_EQ(sel().invalid, moved);
  }
  gui->set_active_session(-1);
  sel().start_sel = 3;
  sel().end_sel = 5;
  app->key(RIGHT);  // no session: nothing
  EXPECT_EQ(sel().end_sel, 5);
}

TEST_F(Selection, NetworkMemoryIsCountedUnderOtherWithNoRowOfItsOwn) {
  for (int i = 0; i < 4; ++i)
    add_frame(*s, 10000, 0, 0, {{"total", 9000}, {"used", 4000}, {"network", 300}, {"telemetry.overhead", 100}});
  select(1, 4);
  auto r = rows();
  std::vector<std::string> memory_rows;
  for (std::size_t i = 5; i < r.size(); ++i) memory_rows.push_back(r[i].first);
  EXPECT_EQ(memory_rows,
            (std::vector<std::string>{"ActionScript Objects", "Bitmap", "ByteArrays", "SWF Files", "Other"}));
  EXPECT_EQ(r.back(), (std::pair<std::string, std::string>("Other", "400")));
  EXPECT_EQ(label(27), "400");  // used memory: every figure with a row, network included
}

TEST_F(Selection, ZeroTotalsShowDashesAndNoBars) {
  for (int i = 0; i < 3; ++i) add_frame(*s, 0, 0, 0, {{"total", 0}});
  select(1, 3);
  EXPECT_EQ(label(1), "--");
  EXPECT_EQ(label(11), "0 ms");
  // Only bands and swatches: no bar in a category colour right of x6 + 35 in any row.
  render();
  auto l = summary_labels();
  double x6 = l[5]->x();
  double left = 640 + gui->summary_pane->x() + gui->summary_pane->PAD;
  double top = 512 + gui->summary_pane->y() + gui->summary_pane->PAD;
  int coloured = 0;
  for (std::size_t i = 14; i < BUDGET_LABELS; i += 2) {
    if (i == 24) i = 28;  // the memory captions between the two kinds of rows
    int y = static_cast<int>(top + l[i]->y() + l[i]->height() * 0.5);
    for (int x = static_cast<int>(left + x6 + 40); x < static_cast<int>(left + x6 + 80); ++x) {
      std::uint32_t c = app->pixel(x, y);
      int r = testing_display::channel(c, 16), g = testing_display::channel(c, 8), b = testing_display::channel(c, 0);
      coloured += std::max({r, g, b}) - std::min({r, g, b}) > 30;
    }
  }
  EXPECT_EQ(coloured, 0);
  // With time and memory in them, the same rows have their bars.
  open();
  s = session("0");
  gui->add_session(s);
  add_frame(*s, 10000, 8000, 0, {{"total", 9000}, {"used", 4000}, {"managed.used", 3000}});
  select(1, 1);
  render();
  l = summary_labels();
  int y = static_cast<int>(top + l[14]->y() + l[14]->height() * 0.5);
  EXPECT_EQ(app->pixel(static_cast<int>(left + l[5]->x() + 40), y), 0x2288CCu);
}

TEST_F(Selection, ScrollingAndFollowingRebuildNothingButTheRectangle) {
  for (int i = 0; i < 400; ++i) add_frame(*s, 16000, 8000);
  select(10, 20);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_TRUE(fills[0].selection_changed);
  EXPECT_EQ(fills[0].range, (store::FrameRange{9, 19}));
  auto builds = sel().summary_builds();
  // Following while frames arrive outside the selection: the graphs scroll every frame.
  gui->nav_ctrl->following = true;
  for (int k = 0; k < 30; ++k) {
    add_frame(*s, 16000, 8000);
    add_frame(*s, 16000, 8000);
    render();
  }
  EXPECT_GT(gui->timing_pane->scroll_rect().x, 0);
  EXPECT_EQ(fills.size(), 1u);
  EXPECT_EQ(sel().summary_builds(), builds);
  // The rectangle keeps to its frames: its scroll follows the graphs'.
  EXPECT_EQ(sel().selection->scrollRect()->x, gui->timing_pane->scroll_rect().x);
  // A resize asks for a rebuild, but the same selection rebuilds nothing.
  gui->resize(1280, 1024);
  render();
  EXPECT_EQ(fills.size(), 1u);
}

TEST_F(Selection, FramesArrivingInsideASelectionThatRunsPastTheEndRebuild) {
  for (int i = 0; i < 50; ++i) add_frame(*s, 16000, 8000);
  select(40, 1000);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].range, (store::FrameRange{39, 49}));
  EXPECT_EQ(label(5), "40 - 50");
  add_frame(*s, 16000, 8000);
  render();
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[1].range, (store::FrameRange{39, 50}));
  EXPECT_FALSE(fills[1].selection_changed);  // the tree keeps its scroll and open rows
  EXPECT_EQ(label(5), "40 - 51");
  render();  // nothing new: nothing rebuilt
  EXPECT_EQ(fills.size(), 2u);
}

TEST_F(Selection, ATabSwitchRebuildsTheSummaryAndTheTree) {
  for (int i = 0; i < 20; ++i) add_frame(*s, 16000, 8000);
  select(2, 6);
  auto builds = sel().summary_builds();
  gui->detail_ui->set_sel_index(1);
  render();
  EXPECT_EQ(sel().summary_builds(), builds + 1);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_FALSE(fills[1].selection_changed);
  EXPECT_EQ(fills[1].range, (store::FrameRange{1, 5}));
  // A switch to another session and back shows the selection again as a new one.
  auto b = session("1");
  gui->add_session(b);
  gui->set_active_session(1);
  render();
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_EQ(fills[2].session, b.get());
  EXPECT_FALSE(fills[2].range);
  EXPECT_TRUE(summary_labels().empty());
  gui->set_active_session(0);
  render();
  ASSERT_EQ(fills.size(), 4u);
  EXPECT_TRUE(fills[3].selection_changed);
  EXPECT_EQ(label(5), "2 - 6");
}

TEST_F(Selection, ARebuildHappensAtMostOncePerRenderedFrame) {
  for (int i = 0; i < 20; ++i) add_frame(*s, 16000, 8000);
  auto builds = sel().summary_builds();
  render();  // nothing asked yet: both ends are -1 after the session was shown
  EXPECT_EQ(sel().summary_builds(), builds);
  for (int n = 2; n < 12; ++n) sel().select_at(5.0 * n - 2.5, n == 2);  // the middle of frame n
  EXPECT_EQ(sel().summary_builds(), builds);
  render();
  EXPECT_EQ(sel().summary_builds(), builds + 1);
  EXPECT_EQ(label(5), "2 - 11");
}

// Pixel by pixel across the timing graph, at every frame width: the bar under the pointer, the
// frame its tooltip names and the frame a press there selects are one frame.
TEST_F(Selection, TheFrameATooltipNamesIsTheFrameAPressSelects) {
  // Odd frames tall (100 px of total), even ones short (10 px): at 50 px up only odd frames show.
  for (int i = 0; i < 60; ++i) add_frame(*s, i % 2 == 0 ? 30000 : 3000);
  const int base = 50 + 6 + 168;  // the timing pane's inner bottom edge on the stage
  for (double fw : {2.0, 3.0, 5.0, 8.0}) {
    gui->layout->frame_width = fw;
    gui->nav_ctrl->on_change_layout();
    gui->nav_ctrl->following = false;
    set_scroll(0);
    render();
    for (int px = 0; px < int(40 * fw); ++px) {
      SCOPED_TRACE("frame width " + std::to_string(fw) + ", pixel " + std::to_string(px));
      const int bar = px / int(fw) + 1;  // bar n covers pixels (n - 1) * fw .. n * fw - 2
      const bool in_gap = px % int(fw) == int(fw) - 1;
      const double x = GRAPH_X + px + 0.5;
      if (!in_gap) {
        EXPECT_EQ(app->pixel(int(GRAPH_X) + px, base - 50) == 0x444444u, bar % 2 == 1);
      }
      app->move(x, TIMING_Y + 100);
      ASSERT_TRUE(gui->tooltip->showing());
      EXPECT_EQ(gui->tooltip->lines()[0], "Frame " + std::to_string(bar));
      app->down(x, TIMING_Y + 100);
      app->up(x, TIMING_Y + 100);
      EXPECT_EQ(sel().start_sel, bar);
      EXPECT_EQ(sel().end_sel, bar);
    }
  }
}

// The selection rectangle lies over both graphs (in the memory pane, above the timing pane): the
// graphs under it still take the pointer, so the tooltip shows over a selection on either.
TEST_F(Selection, TooltipsShowOverTheSelectionOnBothGraphs) {
  for (int i = 0; i < 40; ++i) add_frame(*s, 10000, 5000, 0, {{"total", 20000}});
  render();
  app->down(frame_x(5), TIMING_Y + 100);
  app->move(frame_x(15), TIMING_Y + 100);
  app->up(frame_x(15), TIMING_Y + 100);
  render();
  ASSERT_EQ(sel().start_sel, 5);
  ASSERT_EQ(sel().end_sel, 15);
  for (double y : {TIMING_Y + 30, TIMING_Y + 150, MEMORY_Y + 30, MEMORY_Y + 150})
    for (int n : {4, 5, 9, 15, 16}) {
      app->move(frame_x(n), y);
      ASSERT_TRUE(gui->tooltip->showing()) << "frame " << n << " at y " << y;
      EXPECT_EQ(gui->tooltip->lines()[0], "Frame " + std::to_string(n));
    }
  // A click inside it starts a new selection there.
  app->click(frame_x(9), TIMING_Y + 100);
  EXPECT_EQ(std::pair(sel().start_sel, sel().end_sel), std::pair(9, 9));
}

TEST(SelectionTexts, TargetOverBudgetAndMilliseconds) {
  const std::vector<std::pair<std::int64_t, std::string>> targets = {
      {16667, "60 fps"}, {33333, "30 fps"}, {41667, "24 fps"}, {17000, "59 fps"}, {33367, "30 fps"},
      {8333, "120 fps"}, {100000, "10 fps"}, {400000, "2.5 fps"}, {1000000, "1.0 fps"}, {3000000, "0.3 fps"},
      {0, "--"}, {-5, "--"}};
  for (const auto& [us, want] : targets) EXPECT_EQ(SelectionController::target_text(us), want) << us;
  EXPECT_EQ(SelectionController::over_budget_text(12, 350, true), "12 (3.4 %)");  // 3.43 truncated
  EXPECT_EQ(SelectionController::over_budget_text(0, 350, true), "0 (0.0 %)");
  EXPECT_EQ(SelectionController::over_budget_text(3, 3, true), "3 (100.0 %)");
  EXPECT_EQ(SelectionController::over_budget_text(0, 350, false), "--");
  EXPECT_EQ(SelectionController::ms_text(16667), "16.7");
  EXPECT_EQ(SelectionController::ms_text(16649), "16.6");
  EXPECT_EQ(SelectionController::ms_text(0), "0.0");
  EXPECT_EQ(SelectionController::ms_text(125000), "125.0");
}

TEST_F(Selection, SummaryShowsTheTargetFramesOverItAndTheFrameTimes) {
  // Without a rate from the stream: no target, nothing over it, frame times all the same.
  for (int i = 0; i < 4; ++i) add_frame(*s, 20000);
  select(1, 4);
  auto l = summary_labels();
  ASSERT_EQ(l.size(), BUDGET_LABELS + 6);
  EXPECT_EQ(label(3), "--");
  EXPECT_EQ(label(BUDGET_LABELS), "Over Budget");
  EXPECT_EQ(label(BUDGET_LABELS + 1), "--");
  EXPECT_EQ(label(BUDGET_LABELS + 3), "20.0 / 20.0 ms");

  // The stream's rate from the first frame on: ten frames, every fifth 50 ms, the rest 10 ms.
  open();
  s = session("0");
  gui->add_session(s);
  for (int i = 0; i < 10; ++i) {
    ingest::Record r;
    r.inst_key = s->inst_id;
    r.id = i;
    r.duration.total = i % 5 == 4 ? 50000 : 10000;
    r.swf_rate = i == 0 ? 16667 : 0;
    s->receive_frame_data(r);
  }
  select(1, 10);
  l = summary_labels();
  EXPECT_EQ(label(3), "60 fps");
  EXPECT_EQ(label(BUDGET_LABELS + 1), "2 (20.0 %)");
  EXPECT_EQ(label(BUDGET_LABELS + 2), "Frames p50 / p95");
  EXPECT_EQ(label(BUDGET_LABELS + 3), "10.0 / 50.0 ms");
  EXPECT_EQ(label(BUDGET_LABELS + 4), "p99 / Max");
  EXPECT_EQ(label(BUDGET_LABELS + 5), "50.0 / 50.0 ms");
  // The target stays clear of its caption and of the CPU caption beside it.
  EXPECT_LT(l[3]->x() + l[3]->width(), l[8]->x());
  EXPECT_GT(l[3]->x(), l[2]->x() + l[2]->width());
  // Over Budget stands under the target, its figure on the column of the frames and time.
  EXPECT_EQ(l[BUDGET_LABELS]->x(), 10);
  EXPECT_EQ(l[BUDGET_LABELS]->y(), l[2]->y() + 18);
  EXPECT_EQ(l[BUDGET_LABELS + 1]->x(), l[5]->x());
  // The frame times after the memory rows, values ending where the other millisecond values do.
  EXPECT_GT(l[BUDGET_LABELS + 2]->y(), l[BUDGET_LABELS - 1]->y());
  EXPECT_DOUBLE_EQ(l[BUDGET_LABELS + 3]->x() + l[BUDGET_LABELS + 3]->width(), l[11]->x() + l[11]->width());
  select(2, 4);
  EXPECT_EQ(label(BUDGET_LABELS + 1), "0 (0.0 %)");
  std::filesystem::create_directories(LUMORA_ARTIFACT_DIR);
  select(1, 10);
  app->app->snapshot_png(std::string(LUMORA_ARTIFACT_DIR) + "/selection_budget.png");
}

namespace {

// The summary's labels from the first one whose text is `caption`: that row's texts.
std::vector<std::string> row_of(const std::vector<std::string>& texts, const std::string& caption, std::size_t n) {
  auto it = std::find(texts.begin(), texts.end(), caption);
  if (it == texts.end() || std::size_t(texts.end() - it) < n + 1) return {};
  return std::vector<std::string>(it + 1, it + 1 + std::ptrdiff_t(n));
}

}  // namespace

// The baseline's allocations per frame beside the selection's, in the summary and in the trees,
// after the baseline's session was closed: the baseline holds it.
TEST_F(Selection, APinnedBaselineComparesAllocationsPerFrameAndOutlivesItsClosedSession) {
  auto frame_with = [](store::FLMSession& session, const std::string& type, int objects) {
    ingest::Record r;
    r.inst_key = session.inst_id;
    r.id = static_cast<std::int32_t>(session.frame_count());
    r.offset = std::int64_t(session.frame_count()) * 20000;
    r.duration.total = 20000;
    for (int k = 0; k < objects; ++k) r.new_objects.push_back({type, 0, 1024, 0, 0, false});
    session.receive_frame_data(r);
  };
  // The baseline: 3 Points of 1 KB over 2 frames; the selection: 2 Sprites of 1 KB over 4 frames.
  frame_with(*s, "[object Point]", 2);
  frame_with(*s, "[object Point]", 1);
  auto other = session("1");
  for (int objects : {1, 0, 1, 0}) frame_with(*other, "[object Sprite]", objects);
  gui->add_session(other);
  // The detail area fills its trees, as in the window.
  gui->sel_ctrl->fill_detail = [this](const store::FLMSession* ses, std::optional<store::FrameRange> r, bool changed) {
    gui->detail_ui->fill(ses, r, changed);
  };
  gui->set_active_session(0);
  select(1, 2);
  app->key(80);  // P
  ASSERT_TRUE(sel().baseline().has_value());
  s.reset();  // the window's is the only other reference
  gui->remove_session(gui->sessions[0].get());
  ASSERT_EQ(gui->sessions.size(), 1u);
  gui->set_active_session(0);
  gui->detail_ui->set_sel_index(DetailUI::MEMORY_TAB);
  select(1, 4);
  const auto texts = summary_texts();
  EXPECT_EQ(row_of(texts, "Alloc KB / frame", 3), (std::vector<std::string>{"1.5", "0.5", "-1.0"}));
  EXPECT_EQ(row_of(texts, "Objects / frame", 3), (std::vector<std::string>{"1.5", "0.5", "-1.0"}));
  EXPECT_EQ(row_of(texts, "Objects", 3), (std::vector<std::string>{"3", "2", "-1"}));
  TreeView& t = *gui->detail_ui->alloc_tree;
  ASSERT_EQ(t.row_count(), 2u);
  EXPECT_EQ(t.rows()->row(t.node_at(0)).name, "[gone] Point");
  EXPECT_EQ(t.rows()->row(t.node_at(0)).numbers[0], "1.50");
  EXPECT_EQ(t.rows()->row(t.node_at(1)).name, "[new] Sprite");
  EXPECT_EQ(t.rows()->row(t.node_at(1)).numbers[3], "+0.50");
}

TEST_F(Selection, APinnedBaselineFromAnotherSessionStandsBesideTheSelectionPerFrame) {
  // The baseline: 4 frames of 20 ms (8 of script) here; the selection: 10 frames of 30 ms (12 of
  // script) in another session.
  for (int i = 0; i < 10; ++i) add_frame(*s, 20000, 8000);
  auto other = session("1");
  for (int i = 0; i < 10; ++i) add_frame(*other, 30000, 12000);
  gui->add_session(other);
  gui->set_active_session(0);
  select(3, 6);
  ASSERT_EQ(label(0), "Framerate");
  app->key(80);  // P
  ASSERT_TRUE(sel().baseline().has_value());
  EXPECT_EQ(sel().baseline()->range, (store::FrameRange{2, 5}));
  EXPECT_EQ(sel().baseline()->frames, 4u);
  gui->set_active_session(1);
  select(1, 10);
  const auto texts = summary_texts();
  // Per frame: both ranges' figures and the change; the raw totals below.
  EXPECT_EQ(row_of(texts, "Frames", 3), (std::vector<std::string>{"4", "10", "+6"}));
  EXPECT_EQ(row_of(texts, "ms / frame", 3), (std::vector<std::string>{"20.00", "30.00", "+10.00"}));
  EXPECT_EQ(row_of(texts, "  ActionScript", 3), (std::vector<std::string>{"8.00", "12.00", "+4.00"}));
  EXPECT_EQ(row_of(texts, "Framerate", 3), (std::vector<std::string>{"50.0", "33.3", "-16.7"}));
  EXPECT_EQ(row_of(texts, "Total ms", 3), (std::vector<std::string>{"80", "300", "+220"}));
  EXPECT_EQ(row_of(texts, "Frame max ms", 3), (std::vector<std::string>{"20.0", "30.0", "+10.0"}));
  // The same range against itself changes nothing, and shows no "-0".
  gui->set_active_session(0);
  select(3, 6);
  EXPECT_EQ(row_of(summary_texts(), "ms / frame", 3), (std::vector<std::string>{"20.00", "20.00", "+0.00"}));
  // P again unpins: the summary as before.
  app->key(80);
  render();
  EXPECT_FALSE(sel().baseline().has_value());
  EXPECT_EQ(label(0), "Framerate");
  // Ctrl+P or Shift+P pin nothing.
  app->key(80, true, false);
  app->key(80, false, true);
  EXPECT_FALSE(sel().baseline().has_value());
}

TEST_F(Selection, ThePinControlUnderTheSummaryPinsAndUnpins) {
  for (int i = 0; i < 10; ++i) add_frame(*s, 20000);
  select(1, 5);
  auto control = [&]() -> std::shared_ptr<display::Sprite> {
    for (auto& c : gui->summary_pane->cont->children())
      if (auto sp = std::dynamic_pointer_cast<display::Sprite>(c); sp && sp->buttonMode()) return sp;
    return nullptr;
  };
  for (bool pinned : {true, false}) {
    auto c = control();
    ASSERT_TRUE(c);
    display::MouseEvent click(display::MouseEvent::CLICK);
    c->dispatchEvent(click);
    render();
    EXPECT_EQ(sel().baseline().has_value(), pinned);
    EXPECT_EQ(label(0), pinned ? "Baseline" : "Framerate");
  }
}
