// The Activities tab: a range's table by name (sorting, the frames where a name took longest) and
// one frame's flame chart (boxes by depth, the hover's figures, zoom and pan), and find over both.
#include "views/ActivityView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ingest/RecordParser.h"
#include "store/FLMSession.h"
#include "tests/display/HeadlessApp.h"
#include "views/FilteredRows.h"
#include "views/Util.h"

using namespace display;
using testing_display::HeadlessApp;
using V = std::vector<std::string>;

namespace {

struct ActivityViewTest : ::testing::Test {
  HeadlessApp app{1000, 700};
  std::shared_ptr<Pane> pane;
  std::shared_ptr<ActivityView> view;
  std::shared_ptr<Tooltip> tip;
  store::FLMSession session{"0"};

  void SetUp() override {
    Util::stage = app.stage_ptr();
    pane = Pane::create(false, false, true, 812, 400);
    pane->x(20);
    pane->y(30);
    app.stage().addChild(pane);
    view = ActivityView::create(pane);
    tip = Tooltip::create();
    app.stage().addChild(tip);
    view->tooltip = tip;
    // Frame 1 (100 us): .exit [0,100) holding .as.event "enterFrame" [10,60) (holding
    // .as.actions [15,40)) and .swf.parse of 4096 bytes [70,90). Frame 2 (300 us): .as.event
    // [0,20) and [20,60), .as.actions [90,291).
    add(R"({"id":0,"inst_id":0,"offset":0,"duration":{"total":100},"activities":[[".as.actions",40,25],)"
        R"([".as.event",60,50,"enterFrame"],[".swf.parse",90,20,4096],[".exit",100,100]]})");
    add(R"({"id":1,"inst_id":0,"offset":100,"duration":{"total":300},"activities":[[".as.event",20,20,"click"],)"
        R"([".as.event",60,40,"enterFrame"],[".as.actions",291,201]]})");
  }
  void add(const std::string& json) {
    ingest::RecordParser parser;
    ingest::Record r;
    ASSERT_TRUE(parser.parse(json, r)) << json;
    session.receive_frame_data(r);
  }
  Point in_pane(double x, double y) { return view->localToGlobal(Point(x, y)); }
  void click_child(const std::string& name) {
    auto child = view->getChildByName(name);
    ASSERT_TRUE(child) << name;
    Point p = child->localToGlobal(Point(3, 3));
    app.click(p.x, p.y);
  }
};

}  // namespace

TEST_F(ActivityViewTest, TheRangeTableSortsByAnyColumn) {
  view->show(session, store::FrameRange{0, 1}, true);
  EXPECT_FALSE(view->chart_shown());
  // By total time, longest first: count, total, self, mean, max.
  EXPECT_EQ(view->table_lines(), (V{".as.actions\t2\t0.226\t0.226\t0.113\t0.201",
                                    ".as.event\t3\t0.110\t0.085\t0.037\t0.050",
                                    ".exit\t1\t0.100\t0.030\t0.100\t0.100",
                                    ".swf.parse\t1\t0.020\t0.020\t0.020\t0.020"}));
  struct Step {
    ActivityView::Column column;
    V first_names;  // the names in order after the click
  };
  const Step steps[] = {
      {ActivityView::COUNT, {".as.event", ".as.actions", ".exit", ".swf.parse"}},
      {ActivityView::COUNT, {".exit", ".swf.parse", ".as.actions", ".as.event"}},  // again: turned around
      {ActivityView::NAME, {".as.actions", ".as.event", ".exit", ".swf.parse"}},
      {ActivityView::SELF, {".as.actions", ".as.event", ".exit", ".swf.parse"}},
      {ActivityView::MEAN, {".as.actions", ".exit", ".as.event", ".swf.parse"}},
      {ActivityView::MAX, {".as.actions", ".exit", ".as.event", ".swf.parse"}},
  };
  for (const Step& s : steps) {
    click_child("head" + std::to_string(int(s.column)));
    EXPECT_EQ(view->sort_column(), s.column);
    V names;
    for (const auto& r : view->rows()) names.push_back(session.activities().name(r.name));
    EXPECT_EQ(names, s.first_names) << "column " << int(s.column);
  }
}

TEST_F(ActivityViewTest, AClickOnARowListsTheFramesWhereItTookLongest) {
  view->show(session, store::FrameRange{0, 1}, true);
  std::size_t picked = 99;
  view->select_frame = [&](std::size_t k) { picked = k; };
  click_child("row1");  // .as.event
  V lines = view->table_lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], ".as.event\t3\t0.110\t0.085\t0.037\t0.050");
  EXPECT_EQ(lines[2], "\tframe 2\t0.060 ms");
  EXPECT_EQ(lines[3], "\tframe 1\t0.050 ms");
  // A click on a listed frame selects it.
  auto row = view->getChildByName("row1");
  Point p = row->localToGlobal(Point(40, ActivityView::ROW_H + 4));
  app.click(p.x, p.y);
  EXPECT_EQ(picked, 1u);
  // A second click closes the row; another selection closes them all.
  click_child("row1");
  EXPECT_EQ(view->table_lines().size(), 4u);
  view->toggle_row(0);
  view->show(session, store::FrameRange{0, 0}, true);
  view->show(session, store::FrameRange{0, 1}, true);
  EXPECT_EQ(view->table_lines().size(), 4u);
}

TEST_F(ActivityViewTest, OneFrameIsAFlameChartWithTheHoversFigures) {
  view->show(session, store::FrameRange{0, 0}, true);
  ASSERT_TRUE(view->chart_shown());
  ASSERT_EQ(view->spans().size(), 4u);
  EXPECT_DOUBLE_EQ(view->view_start(), 0);
  EXPECT_DOUBLE_EQ(view->view_end(), 100);
  const double w = pane->innerWidth(), top = 20, h = ActivityView::ROW_H;
  struct Hover {
    double us;
    int depth;
    V lines;
  };
  const Hover hovers[] = {
      {5, 0, {".exit", "Duration: 0.100 ms", "Self: 0.030 ms", "Starts at 0.000 ms"}},
      {30, 1, {".as.event", "Value: enterFrame", "Duration: 0.050 ms", "Self: 0.025 ms", "Starts at 0.010 ms"}},
      {30, 2, {".as.actions", "Duration: 0.025 ms", "Self: 0.025 ms", "Starts at 0.015 ms"}},
      {80, 1, {".swf.parse", "Value: 4096", "Duration: 0.020 ms", "Self: 0.020 ms", "Starts at 0.070 ms"}},
      {65, 1, {}},  // between boxes
      {30, 3, {}},  // below the deepest
  };
  for (const Hover& hv : hovers) {
    SCOPED_TRACE(hv.us);
    EXPECT_EQ(view->hover_at(hv.us / 100 * w, top + (hv.depth + 0.5) * h), hv.lines);
  }
  // The pointer over a box shows the tooltip.
  Point p = in_pane(30.0 / 100 * w, top + 1.5 * h);
  app.move(p.x, p.y);
  EXPECT_TRUE(tip->showing());
  EXPECT_EQ(tip->lines().at(0), ".as.event");
}

TEST_F(ActivityViewTest, TheWheelZoomsAndADragPans) {
  view->show(session, store::FrameRange{1, 1}, true);
  ASSERT_TRUE(view->chart_shown());
  const double w = pane->innerWidth();
  // Zooming in keeps the time under the pointer in place.
  Point at = in_pane(w / 2, 20 + 4);
  app.move(at.x, at.y);
  app.wheel(1);
  const double span = view->view_end() - view->view_start();
  EXPECT_NEAR(span, 300 / 1.25, 1e-9);
  EXPECT_NEAR(view->view_start() + span / 2, 150, 1e-9);
  EXPECT_EQ(pane->scroll_rect().y, 0);  // the pane did not scroll
  // A drag to the right shows earlier time, never before the frame's start.
  app.down(at.x, at.y);
  app.move(at.x + w / 10, at.y);
  app.up(at.x + w / 10, at.y);
  EXPECT_NEAR(view->view_start(), 150 - span / 2 - span / 10, 1e-9);
  view->pan(10 * w);
  EXPECT_DOUBLE_EQ(view->view_start(), 0);
  view->pan(-10 * w);
  EXPECT_DOUBLE_EQ(view->view_end(), 300);
  // Zoomed out as far as it goes, the whole frame shows; new frames of a live session keep the zoom.
  for (int k = 0; k < 20; ++k) view->zoom(0.5, w / 2);
  EXPECT_DOUBLE_EQ(view->view_start(), 0);
  EXPECT_DOUBLE_EQ(view->view_end(), 300);
  view->zoom(4, 0);
  view->show(session, store::FrameRange{1, 1}, false);
  EXPECT_DOUBLE_EQ(view->view_end(), 75);
  view->show(session, store::FrameRange{1, 1}, true);  // another selection starts whole
  EXPECT_DOUBLE_EQ(view->view_end(), 300);
}

// A find text keeps the table's rows whose name holds it, in any case, their names marked; Enter
// goes round them. The chart keeps every span and outlines those whose name or value holds it.
TEST_F(ActivityViewTest, FindFiltersTheTableByNameAndOutlinesTheChartsSpans) {
  auto name_color = [&](std::size_t row) -> std::uint32_t {
    auto r = std::dynamic_pointer_cast<Sprite>(view->getChildByName("row" + std::to_string(row)));
    if (!r) return 0;
    for (int i = 0; i < r->numChildren(); ++i)
      if (auto t = std::dynamic_pointer_cast<TextField>(r->getChildAt(i)); t && t->x() > 0 && t->x() < 20)
        return t->getTextFormat(0).color.value_or(0);
    return 0;
  };
  struct Case {
    std::string find;  // folded
    store::FrameRange range;
    std::vector<std::string> names;  // the table's rows, or the chart's spans outlined
  };
  const std::vector<Case> cases = {
      {"as", {0, 1}, {".as.event", ".as.actions"}},
      {"e", {0, 1}, {".as.event", ".exit", ".swf.parse"}},
      {".swf", {0, 1}, {".swf.parse"}},
      {"missing", {0, 1}, {}},
      {"", {0, 1}, {".as.event", ".exit", ".as.actions", ".swf.parse"}},
      // The chart: a value matches as the hover writes it.
      {"enterframe", {0, 0}, {".as.event"}},
      {"4096", {0, 0}, {".swf.parse"}},
      {".as", {0, 0}, {".as.event", ".as.actions"}},
      {"click", {1, 1}, {".as.event"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.find);
    view->show(session, c.range, false, c.find);
    EXPECT_EQ(view->find_text(), c.find);
    V got;
    if (view->chart_shown()) {
      for (const auto& s : view->spans())
        if (view->span_matches(s)) got.push_back(session.activities().name(s.name));
      EXPECT_EQ(view->spans().size(), c.range.first == 0 ? 4u : 3u);  // every span stays
    } else {
      for (const auto& r : view->rows()) got.push_back(session.activities().name(r.name));
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(name_color(i), c.find.empty() ? 0xCCCCCCu : FilteredRows::MATCH_COLOR) << i;
    }
    std::sort(got.begin(), got.end());
    V want = c.names;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(view->match_count(), c.find.empty() ? 0u : want.size());
  }
  // Enter and Shift+Enter go round the rows kept.
  view->show(session, store::FrameRange{0, 1}, false, "e");
  EXPECT_EQ(view->current_match(), 0u);
  for (auto [d, want] : {std::pair{1, 1u}, {1, 2u}, {1, 0u}, {-1, 2u}, {-1, 1u}}) {
    view->step_match(d);
    EXPECT_EQ(view->current_match(), want);
  }
  // Another text starts from the first row again.
  view->show(session, store::FrameRange{0, 1}, false, "as");
  EXPECT_EQ(view->current_match(), 0u);
}
