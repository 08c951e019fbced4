// Navigation: dragging on the overview, follow mode, keys, horizontal and vertical zoom, and the overlay on the overview.
#include <gtest/gtest.h>

#include "display/MouseEvent.h"
#include "tests/views/WindowFixture.h"
#include "views/NavController.h"

using namespace display;

namespace {

struct Nav : testing_views::WindowFixture {
  std::shared_ptr<store::FLMSession> s;
  void SetUp() override {
    open(912, 1024);  // a timing pane 400 pixels wide inside: frame width 5, overview scale 1 gives f = 5
    s = session("0");
    gui->add_session(s);
    // Fewer frames than the overview holds at one pixel each.
    for (int i = 0; i < 600; ++i) add_frame(*s, 16000, 8000, 0, {{"total", 20000}});
  }
  NavController& nav() { return *gui->nav_ctrl; }
  double scroll() { return gui->timing_pane->scroll_rect().x; }
  // The overview pane's top-left corner on the stage.
  static constexpr double NAV_X = 200, NAV_Y = 0;
  void wheel(double x, double y, int delta, bool shift = false) {
    app->move(x, y);
    InputEvent e;
    e.kind = InputEvent::Kind::Wheel;
    e.delta = delta;
    e.shift = shift;
    app->send(e);
  }
};

}  // namespace

TEST_F(Nav, APressOnTheOverviewCentresTheWindowThereAndADragFollows) {
  ASSERT_EQ(gui->layout->frame_width / gui->nav_scalex, 5);
  // Pressed at x 30 of the overview pane: max(0, 30 - 40) * 5.
  app->down(NAV_X + 30, NAV_Y + 20);
  EXPECT_EQ(scroll(), 0);
  EXPECT_FALSE(nav().following);
  // Moves are taken in the content's coordinates, PAD further right: 100 there is 106 on the pane.
  app->move(NAV_X + 106, NAV_Y + 20);
  EXPECT_EQ(scroll(), (100 - 40) * 5);
  EXPECT_EQ(gui->memory_pane->scroll_rect().x, 300);
  // Released elsewhere on the stage: the drag ends all the same.
  app->up(NAV_X + 106, 600);
  app->move(NAV_X + 306, NAV_Y + 20);
  EXPECT_EQ(scroll(), 300);
  // A fresh press at x 100 of the pane itself.
  app->down(NAV_X + 100, NAV_Y + 20);
  app->up(NAV_X + 100, NAV_Y + 20);
  EXPECT_EQ(scroll(), 300);
}

TEST_F(Nav, FollowingShowsTheNewestFrameAndTheBoxMarksTheWindow) {
  open(912, 1024);
  s = session("0");
  gui->add_session(s);
  for (int i = 0; i < 200; ++i) add_frame(*s, 16000);
  render();
  EXPECT_TRUE(nav().following);
  EXPECT_EQ(scroll(), 5 * 200 - 400);
  // The window box: 400 / 5 = 80 overview pixels wide, at PAD + 600 / 5.
  Rectangle box = gui->nav_pane->scrollbars->graphics().bounds();
  EXPECT_NEAR(box.left(), 6 + 120, 1.5);
  EXPECT_NEAR(box.width, 80, 3);
  // A click on a graph ends following; End takes it up again, Home goes to the start.
  app->click(300, 150);
  EXPECT_FALSE(nav().following);
  app->key(35);
  EXPECT_TRUE(nav().following);
  app->key(36);
  EXPECT_FALSE(nav().following);
  EXPECT_EQ(scroll(), 0);
  app->key(39, true);  // Ctrl+Right
  EXPECT_TRUE(nav().following);
  app->key(37, true);  // Ctrl+Left
  EXPECT_FALSE(nav().following);
}

TEST_F(Nav, ShiftWheelZoomsHorizontallyBetweenTwoAndEight) {
  render();
  int redraws = 0;
  auto change = nav().on_change_layout;
  nav().on_change_layout = [&] {
    ++redraws;
    change();
  };
  struct Case {
    double from;
    int delta;
    double want;
  } cases[] = {{5, 1, 6}, {5, -1, 4}, {8, 1, 8}, {2, -1, 2}, {3, 0, 2}};
  for (auto& c : cases) {
    gui->layout->frame_width = c.from;
    int before = redraws;
    wheel(300, 150, c.delta, true);
    EXPECT_EQ(gui->layout->frame_width, c.want) << c.from << " " << c.delta;
    EXPECT_EQ(redraws, before + 1);  // every step redraws the session
  }
  // The session is drawn again at the new width from its store.
  gui->layout->frame_width = 5;
  wheel(300, 150, 1, true);
  render();
  EXPECT_EQ(gui->layout->frame_width, 6);
  ASSERT_FALSE(gui->timing_shapes.empty());
  auto strip = gui->timing_shapes[static_cast<std::size_t>(scroll() / (6 * 16))];
  ASSERT_NE(strip, nullptr);
  EXPECT_NEAR(strip->bounds().width, 6 * 16 - 1, 0.01);
}

TEST_F(Nav, TheWheelZoomsTheGraphUnderThePointer) {
  render();
  wheel(300, 150, -1);  // over the timing graph
  EXPECT_DOUBLE_EQ(nav().timing_scaley, 0.8);
  EXPECT_DOUBLE_EQ(nav().memory_scaley, 1.0);
  for (auto& child : gui->timing_pane->cont->children()) EXPECT_DOUBLE_EQ(child->scaleY(), 0.8);
  EXPECT_TRUE(nav().memory_fit);
  wheel(300, 320, 0);  // over the memory graph; no delta counts as up
  EXPECT_DOUBLE_EQ(nav().memory_scaley, 1.2);
  EXPECT_DOUBLE_EQ(nav().timing_scaley, 0.8);
  for (auto& child : gui->memory_pane->cont->children()) EXPECT_DOUBLE_EQ(child->scaleY(), 1.2);
  EXPECT_FALSE(nav().memory_fit);
  render();  // strips drawn later take the scale too
  for (auto& st : gui->memory_shapes)
    if (st) {
      EXPECT_DOUBLE_EQ(st->scaleY(), 1.2);
    }
}

TEST_F(Nav, TheSelectionShowsOnTheOverviewOnlyFromFrameOne) {
  nav().following = false;
  render();
  Rectangle box = gui->nav_pane->scrollbars->graphics().bounds();
  gui->sel_ctrl->start_sel = 0;
  gui->sel_ctrl->end_sel = 50;
  render();
  EXPECT_EQ(gui->nav_pane->scrollbars->graphics().bounds().right(), box.right());
  // Frames 100 to 300 at one overview pixel per frame: a band from x 100 to 300 (plus PAD).
  gui->sel_ctrl->start_sel = 300;
  gui->sel_ctrl->end_sel = 100;
  render();
  Rectangle all = gui->nav_pane->scrollbars->graphics().bounds();
  EXPECT_NEAR(all.right(), 6 + 300, 1.5);
  EXPECT_NEAR(all.left(), box.left(), 0.01);
  EXPECT_NEAR(all.bottom(), box.bottom(), 1.5);
  gui->set_active_session(-1);
  render();
  EXPECT_TRUE(gui->nav_pane->scrollbars->graphics().empty());
}

// Find: the overview marks the frames containing the text along its top edge, and F3 selects the
// next one and scrolls the graphs to it.
TEST_F(Nav, TheOverviewMarksTheFramesContainingTheFindText) {
  nav().following = false;
  for (int k = 0; k < 3; ++k) {
    ingest::Record r;
    r.inst_key = s->inst_id;
    r.id = static_cast<std::int32_t>(s->frame_count());
    r.offset = 16000 * std::int64_t(r.id);
    r.duration.total = 16000;
    r.has_stack_strings = k == 0;
    if (k == 0) r.push_stack_strings = {"Level/build()", "Main/run()"};
    r.has_samples = true;
    r.samples.push_back({1, 0, k == 1 ? 1u : 2u});
    r.stack_ids = k == 1 ? std::vector<std::int32_t>{2} : std::vector<std::int32_t>{1, 2};
    s->receive_frame_data(r);
  }
  render();
  Rectangle before = gui->nav_pane->scrollbars->graphics().bounds();
  gui->detail_ui->set_find_text("BUILD");
  ASSERT_EQ(gui->detail_ui->found_frames(*s), (std::vector<std::uint32_t>{600, 602}));
  render();
  Rectangle marked = gui->nav_pane->scrollbars->graphics().bounds();
  // Ticks from the top edge, the last at frame 603's pixel (one per frame here, PAD 6 in).
  EXPECT_LT(marked.top(), before.top());
  EXPECT_NEAR(marked.right(), 6 + 602.5, 1.5);
  // F3 from frame 1: frame 601 (from 1) selected, the graphs centred on it.
  gui->sel_ctrl->start_sel = gui->sel_ctrl->end_sel = 1;
  app->key(114);
  EXPECT_EQ(gui->sel_ctrl->start_sel, 601);
  EXPECT_NEAR(scroll(), 5 * 600.5 - 200, 5);
  // No text, no marks.
  gui->detail_ui->set_find_text("");
  render();
  EXPECT_NEAR(gui->nav_pane->scrollbars->graphics().bounds().top(), before.top(), 0.01);
}
