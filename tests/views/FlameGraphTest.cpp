// The flame graph: boxes as wide as their total ticks, callees below callers, zoom and its way back, colours per package.
#include "views/FlameGraph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/RecordParser.h"
#include "store/FLMSession.h"
#include "tests/display/HeadlessApp.h"
#include "views/Util.h"

using store::CallTree;
using testing_display::HeadlessApp;

namespace {

void add_frame(store::FLMSession& s, int id, const std::string& more) {
  static ingest::RecordParser parser;
  std::string json = R"({"id":)" + std::to_string(id) +
                     R"(,"inst_id":0,"offset":0,"duration":{"total":5000,"as":4000},"cpu":0.5,"mem":{})" +
                     (more.empty() ? "" : "," + more) + "}";
  ingest::Record r;
  std::string error;
  ASSERT_TRUE(parser.parse(json, r, &error)) << error;
  s.receive_frame_data(r);
}

// main (10 ticks) calls a (6: b 4 of them, a itself 2) and c (3); main itself 1. idle 2 alone.
void fill(store::FLMSession& s) {
  add_frame(s, 0, R"("push_stack_strings":["pkg.one::main","pkg.one::a","pkg.two::b","c","idle"],"samples":[)"
                  R"({"numticks":4,"callstack":[3,2,1]},{"numticks":2,"callstack":[2,1]},{"numticks":3,"callstack":[4,1]},)"
                  R"({"numticks":1,"callstack":[1]},{"numticks":2,"callstack":[5]}])");
}

// A box as a line: name, x, width and depth ("^" for a caller drawn above the zoomed node).
std::vector<std::string> lines(const store::FLMSession& s, CallTree& t, const std::vector<FlameGraph::Box>& boxes) {
  std::vector<std::string> out;
  for (const auto& b : boxes) {
    std::string name = b.node == CallTree::ROOT ? "all" : s.method_label(t.method(b.node));
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s %.0f %.0f %d%s", name.c_str(), b.x, b.w, b.depth, b.above ? "^" : "");
    out.push_back(buf);
  }
  return out;
}

CallTree::Index find(CallTree& t, const store::FLMSession& s, const std::string& name, CallTree::Index from = CallTree::ROOT) {
  for (std::size_t k = 0; k < t.child_count(from); ++k) {
    CallTree::Index c = t.child(from, k);
    if (s.method_label(t.method(c)) == name) return c;
    if (CallTree::Index d = find(t, s, name, c)) return d;
  }
  return 0;
}

}  // namespace

TEST(FlameGraph, LaysOutBoxesByTotalTicksCallersAbove) {
  store::FLMSession s("0");
  fill(s);
  CallTree t = CallTree::top_down(s, store::FrameRange{0, 0});
  using V = std::vector<std::string>;
  struct Case {
    std::string zoom;  // empty: the root
    double width;
    std::size_t rows;
    V boxes;
  };
  const std::vector<Case> cases = {
      // 12 ticks over 1200 px: 100 px a tick, children left to right by total.
      {"", 1200, 10,
       {"all 0 1200 0", "pkg.one::main 0 1000 1", "pkg.one::a 0 600 2", "pkg.two::b 0 400 3", "c 600 300 2",
        "idle 1000 200 1"}},
      // Rows cut the depth.
      {"", 1200, 2, {"all 0 1200 0", "pkg.one::main 0 1000 1", "idle 1000 200 1"}},
      // Zoomed into a: its callers full width above, a full width, b over 4 of its 6 ticks.
      {"pkg.one::a", 600, 10, {"all 0 600 0^", "pkg.one::main 0 600 1^", "pkg.one::a 0 600 2", "pkg.two::b 0 400 3"}},
      // Boxes under half a pixel are left out, with all below them.
      {"", 5, 10, {"all 0 5 0", "pkg.one::main 0 4 1", "pkg.one::a 0 2 2", "pkg.two::b 0 2 3", "c 2 1 2", "idle 4 1 1"}},
      {"", 1.8, 10, {"all 0 2 0", "pkg.one::main 0 2 1", "pkg.one::a 0 1 2", "pkg.two::b 0 1 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zoom + " " + std::to_string(c.width));
    CallTree::Index z = c.zoom.empty() ? CallTree::ROOT : find(t, s, c.zoom);
    EXPECT_EQ(lines(s, t, FlameGraph::layout(t, z, c.width, c.rows)), c.boxes);
  }
}

TEST(FlameGraph, ColoursFollowThePackage) {
  struct Case {
    std::string name, package;
  };
  for (const Case& c : std::vector<Case>{{"com.demo.world::Level/buildNavMesh()", "com.demo.world"},
                                         {"flash.display::Graphics/lineTo()", "flash.display"},
                                         {"Main/run()", "Main"},
                                         {"game.World.step", "game.World"},
                                         {"global", "global"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FlameGraph::package_of(c.name), c.package);
  }
  EXPECT_EQ(FlameGraph::package_color("com.demo.world::Level/a()"), FlameGraph::package_color("com.demo.world::Player/b()"));
  EXPECT_NE(FlameGraph::package_color("com.demo.world::Level/a()"), FlameGraph::package_color("flash.display::Shape/b()"));
}

// A click zooms into a box; a click on the zoomed box goes one step out, on the root all the way;
// the zoom holds while the graph is shown again for another range.
TEST(FlameGraph, ClicksZoomInAndBackOut) {
  HeadlessApp app{800, 400};
  Util::stage = app.stage_ptr();
  store::FLMSession s("0");
  fill(s);
  add_frame(s, 1, R"("samples":[{"numticks":5,"callstack":[3,2,1]}])");
  auto g = FlameGraph::create();
  app.stage().addChild(g);
  auto tip = Tooltip::create();
  app.stage().addChild(tip);
  g->tooltip = tip;
  g->show(s, CallTree::top_down(s, store::FrameRange{0, 0}), 4000, 600, 200);
  auto click_on = [&](const std::string& name) {
    for (const auto& b : g->boxes())
      if (g->name_of(b.node).rfind(name, 0) == 0) {
        app.click(b.x + 2, b.y + 2);
        return;
      }
    ADD_FAILURE() << "no box " << name;
  };
  auto zoomed = [&] { return g->name_of(g->zoom()); };
  click_on("pkg.one::a");
  EXPECT_EQ(zoomed(), "pkg.one::a");
  click_on("pkg.two::b");
  EXPECT_EQ(zoomed(), "pkg.two::b");
  // Another range: the same path stays zoomed, with that range's figures.
  g->show(s, CallTree::top_down(s, store::FrameRange{0, 1}), 8000, 600, 200);
  EXPECT_EQ(zoomed(), "pkg.two::b");
  EXPECT_EQ(g->figures(g->zoom()), (std::vector<std::string>{"pkg.two::b", "Total: 9 ticks (100%)", "Self: 9 ticks (100%)"}));
  click_on("pkg.two::b");
  EXPECT_EQ(zoomed(), "pkg.one::a");
  click_on("all");
  EXPECT_EQ(g->zoom(), CallTree::ROOT);
  // Hover shows the box's figures.
  const auto& main_box = g->boxes()[1];
  app.move(main_box.x + 5, main_box.y + 5);
  EXPECT_TRUE(tip->showing());
}
