// The session window: layout, session tiles and switching, incremental bars, memory scale, overview, tooltips.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "display/Bitmap.h"
#include "display/BitmapData.h"
#include "display/MouseEvent.h"
#include "store/FLMSession.h"
#include "ingest/Record.h"
#include "tests/display/HeadlessApp.h"
#include "tests/views/WindowFixture.h"
#include "views/LumoraClientGUI.h"
#include "views/UiState.h"
#include "views/Util.h"

using namespace display;
using testing_display::HeadlessApp;

namespace {

struct ClientGui : testing_views::WindowFixture {};

struct Placement {
  const char* name;
  double x, y, w, h;
};

void expect_layout(LumoraClientGUI& g, double W, double H) {
  double L = -W / 2, P = -H / 2;
  Placement want[] = {
      {"session", L, P + LumoraClientGUI::COUNTER_STRIP, 200, H - LumoraClientGUI::COUNTER_STRIP},
      {"nav", L + 200, P, W - 200, 50},
      {"timing", L + 200, P + 50, W - 500, 180},
      {"summary", W - 300 + L, P + 50, 300, 360},
      {"memory", L + 200, P + 230, W - 500, 180},
      {"detail", L + 200, P + 410, W - 200, H - 410},
  };
  Pane* panes[] = {g.session_pane.get(), g.nav_pane.get(),    g.timing_pane.get(),
                   g.summary_pane.get(), g.memory_pane.get(), g.detail_pane.get()};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(panes[i]->x(), want[i].x) << want[i].name;
    EXPECT_EQ(panes[i]->y(), want[i].y) << want[i].name;
    EXPECT_EQ(panes[i]->width(), want[i].w) << want[i].name;
    EXPECT_EQ(panes[i]->height(), want[i].h) << want[i].name;
  }
  for (Pane* p : {g.sample_pane.get(), g.alloc_pane.get()}) {
    EXPECT_EQ(p->x(), 0);
    EXPECT_EQ(p->y(), 20);
    EXPECT_EQ(p->width(), W - 200 - 12);
    EXPECT_EQ(p->height(), H - 410 - 12 - 20);
    EXPECT_EQ(p->parent(), g.detail_pane->cont.get());
  }
}

}  // namespace

TEST_F(ClientGui, LaysOutTheEightPanesForTheStageAndAfterAResize) {
  expect_layout(*gui, 1280, 1024);
  gui->resize(1600, 1200);
  expect_layout(*gui, 1600, 1200);
  // The panes in their stacking order; the sample tree lies over the allocation tree.
  EXPECT_EQ(gui->getChildAt(0), gui->session_pane);
  EXPECT_EQ(gui->getChildAt(5), gui->detail_pane);
  EXPECT_EQ(gui->detail_pane->cont->getChildAt(1), gui->sample_pane);
  EXPECT_TRUE(gui->timing_pane->bottom_aligned());
  EXPECT_TRUE(gui->memory_pane->bottom_aligned());
  EXPECT_EQ(gui->sample_pane->outline, 2.0);
  EXPECT_EQ(gui->alloc_pane->outline_alpha, 0.75);
}

TEST_F(ClientGui, FirstSessionIsShownSecondIsListedBelowIt) {
  auto a = session("0"), b = session("1");
  gui->add_session(a);
  EXPECT_EQ(gui->active_session, 0);
  gui->add_session(b);
  EXPECT_EQ(gui->active_session, 0);
  ASSERT_EQ(gui->session_pane->cont->numChildren(), 2);
  EXPECT_EQ(tile(0)->y(), 0);
  EXPECT_EQ(tile(1)->y(), 46);
  EXPECT_EQ(gui->session_pane->cont->getChildAt(1), tile(1));
  EXPECT_FALSE(tile(0)->transform().colorTransform().isIdentity());
  EXPECT_TRUE(tile(1)->transform().colorTransform().isIdentity());
  EXPECT_EQ(gui->get_active_session(), a.get());
}

TEST_F(ClientGui, ClickingATileShowsItsSessionAndTheShownOneChangesNothing) {
  auto a = session("0"), b = session("1");
  gui->add_session(a);
  gui->add_session(b);
  for (int i = 0; i < 20; ++i) add_frame(*a, 10000, 5000);
  frame();
  auto shapes = gui->timing_shapes;
  ASSERT_FALSE(shapes.empty());
  app->click(50, 20);  // the first tile, already shown
  EXPECT_EQ(gui->active_session, 0);
  EXPECT_EQ(gui->timing_shapes, shapes);
  app->click(50, 46 + 6 + 20);  // the second tile
  EXPECT_EQ(gui->active_session, 1);
  EXPECT_TRUE(gui->timing_shapes.empty());
  EXPECT_EQ(gui->last_frame_drawn, -1);
}

TEST_F(ClientGui, SwitchingAwayAndBackRestoresTheViewState) {
  auto a = session("0"), b = session("1");
  gui->add_session(a);
  gui->add_session(b);
  Rectangle r = gui->timing_pane->scroll_rect();
  r.x = 120;
  gui->timing_pane->cont->scrollRect(r);
  gui->memory_pane->cont->scrollRect(r);
  gui->nav_ctrl->timing_scaley = 1.44;
  gui->nav_ctrl->memory_scaley = 0.8;
  gui->detail_ui->set_sel_index(1);
  gui->sel_ctrl->start_sel = 3;
  gui->sel_ctrl->end_sel = 9;

  gui->set_active_session(1);  // never shown: the defaults
  EXPECT_EQ(gui->timing_pane->scroll_rect().x, 0);
  EXPECT_EQ(gui->memory_pane->scroll_rect().x, 0);
  EXPECT_EQ(gui->nav_ctrl->timing_scaley, 1.0);
  EXPECT_EQ(gui->nav_ctrl->memory_scaley, 1.0);
  EXPECT_EQ(gui->detail_ui->get_sel_index(), 0);
  EXPECT_EQ(gui->sel_ctrl->start_sel, -1);
  EXPECT_EQ(gui->sel_ctrl->end_sel, -1);
  ASSERT_TRUE(gui->view_of(a.get())->ui_state);
  EXPECT_EQ(gui->view_of(a.get())->ui_state->nav_x, 120);

  gui->set_active_session(0);
  EXPECT_EQ(gui->timing_pane->scroll_rect().x, 120);
  EXPECT_EQ(gui->memory_pane->scroll_rect().x, 120);
  EXPECT_EQ(gui->nav_ctrl->timing_scaley, 1.44);
  EXPECT_EQ(gui->nav_ctrl->memory_scaley, 0.8);
  EXPECT_EQ(gui->detail_ui->get_sel_index(), 1);
  EXPECT_FALSE(gui->sample_pane->visible());
  EXPECT_EQ(gui->sel_ctrl->start_sel, 3);
  EXPECT_EQ(gui->sel_ctrl->end_sel, 9);
  EXPECT_TRUE(gui->sel_ctrl->invalid);
}

TEST_F(ClientGui, OutOfRangeIndexIsIgnoredAndANegativeOneClearsTheView) {
  auto a = session("0");
  gui->add_session(a);
  add_frame(*a, 10000);
  frame();
  gui->set_active_session(5);
  EXPECT_EQ(gui->active_session, 0);
  gui->set_active_session(-1);
  EXPECT_EQ(gui->active_session, -1);
  EXPECT_EQ(gui->get_active_session(), nullptr);
  EXPECT_EQ(gui->timing_pane->cont->numChildren(), 0);
  frame();  // nothing to draw
  EXPECT_TRUE(gui->timing_shapes.empty());
}

TEST_F(ClientGui, MemoryBarsWaitForTheFirstTotal) {
  auto s = session("0");
  gui->add_session(s);
  add_frame(*s, 1000, 0, 0, {{"used", 50}});
  add_frame(*s, 1000);
  frame();
  ASSERT_EQ(gui->memory_shapes.size(), 1u);
  ASSERT_NE(gui->memory_shapes[0], nullptr);
  EXPECT_EQ(gui->memory_shapes[0]->bar_count(), 0u);
  EXPECT_EQ(gui->timing_shapes.size(), 1u);
  add_frame(*s, 1000, 0, 0, {{"total", 40000}});
  add_frame(*s, 1000);  // no mem object, but the running total draws it
  frame();
  ASSERT_EQ(gui->memory_shapes.size(), 1u);
  Rectangle b = gui->memory_shapes[0]->bounds();
  EXPECT_NEAR(b.left(), 2 * 5, 0.5);
  EXPECT_NEAR(b.right(), 4 * 5 - 1, 0.5);
  EXPECT_NEAR(b.top(), -40000 / gui->layout->mscale, 0.5);
}

TEST_F(ClientGui, FramesAreDrawnOnceInStripsOfSixteen) {
  auto s = session("0");
  gui->add_session(s);
  for (int i = 0; i < 17; ++i) add_frame(*s, 3000);
  frame();
  EXPECT_EQ(gui->last_frame_drawn, 16);
  ASSERT_EQ(gui->timing_shapes.size(), 2u);
  // Frame 16 starts the second strip at x 80 with a frame width of 5.
  EXPECT_NEAR(gui->timing_shapes[1]->bounds().left(), 80, 0.01);
  EXPECT_NEAR(gui->timing_shapes[0]->bounds().right(), 79, 0.01);
  auto v = gui->timing_shapes[0]->version();
  frame();  // nothing new: nothing drawn again
  EXPECT_EQ(gui->timing_shapes[0]->version(), v);
  add_frame(*s, 3000);
  frame();
  EXPECT_EQ(gui->timing_shapes[0]->version(), v);
  EXPECT_EQ(gui->last_frame_drawn, 17);
}

TEST_F(ClientGui, OnlyTheStripsInViewAreAttached) {
  open(912, 1024);  // a timing pane 400 pixels wide inside
  ASSERT_EQ(gui->timing_pane->innerWidth(), 400);
  auto s = session("0");
  gui->add_session(s);
  for (int i = 0; i < 200; ++i) add_frame(*s, 3000, 1000, 0, {{"total", 5000}});
  Rectangle r = gui->timing_pane->scroll_rect();
  r.x = 100;
  gui->timing_pane->cont->scrollRect(r);
  gui->nav_ctrl->following = false;
  frame();
  ASSERT_EQ(gui->timing_shapes.size(), 13u);
  for (auto* p : {gui->timing_pane.get(), gui->memory_pane.get()}) {
    auto& shapes = p == gui->timing_pane.get() ? gui->timing_shapes : gui->memory_shapes;
    // The timing graph keeps its budget overlay above the strips.
    const bool timing = p == gui->timing_pane.get();
    ASSERT_EQ(p->cont->numChildren(), timing ? 7 : 6);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(p->cont->getChildAt(k), shapes[static_cast<std::size_t>(k + 1)]) << k;
    if (timing) {
      EXPECT_EQ(p->cont->getChildAt(6), gui->budget_marks);
    }
  }
  gui->nav_ctrl->timing_scaley = 1.2;
  frame();
  EXPECT_EQ(gui->timing_shapes[1]->scaleY(), 1.2);
  EXPECT_EQ(gui->memory_shapes[1]->scaleY(), 1.0);
}

namespace {
// Columns of the overview bitmap with any pixel drawn, and the rightmost of them.
struct Lit {
  int count = 0;
  int right = -1;
};
Lit lit_columns(const LumoraClientGUI& g) {
  auto bd = std::static_pointer_cast<Bitmap>(g.nav_pane->cont->getChildAt(0))->bitmapData();
  Lit lit;
  for (int x = 0; x < bd->width(); ++x) {
    bool any = false;
    for (int y = 0; y < bd->height() && !any; ++y) any = (bd->getPixel32(x, y) >> 24) > 0x40;
    if (any) {
      ++lit.count;
      lit.right = x;
    }
  }
  return lit;
}
}  // namespace

TEST_F(ClientGui, OverviewIsSqueezedWhenItFills) {
  auto s = session("0");
  gui->add_session(s);
  double inner = gui->nav_pane->innerWidth();  // 1068
  int fit = static_cast<int>(std::floor(inner * 0.97));  // the last frame index that still fits
  for (int i = 0; i <= fit; ++i) add_frame(*s, 3000);
  frame();
  EXPECT_EQ(gui->nav_scalex, 1.0);
  EXPECT_EQ(lit_columns(*gui).right, fit);
  auto bitmap = std::static_pointer_cast<Bitmap>(gui->nav_pane->cont->getChildAt(0))->bitmapData();
  add_frame(*s, 3000);
  frame();
  EXPECT_DOUBLE_EQ(gui->nav_scalex, 0.9);
  // Drawn again at the new scale: the last frame lands at 0.9 of its place, nothing right of it.
  Lit lit = lit_columns(*gui);
  EXPECT_EQ(lit.right, static_cast<int>(std::floor((fit + 1) * 0.9)));
  EXPECT_GE(lit.count, lit.right);  // no gaps
  EXPECT_EQ(bitmap->width(), 2048);
  EXPECT_EQ(bitmap->height(), 50);
  frame();
  EXPECT_DOUBLE_EQ(gui->nav_scalex, 0.9);
}

// However many frames arrive at once, the overview shows them all in the same rendered frame.
TEST_F(ClientGui, OverviewShowsTheWholeSessionAfterABulkArrival) {
  auto s = session("0");
  gui->add_session(s);
  double room = gui->nav_pane->innerWidth() * 0.97;
  for (int i = 0; i < 100; ++i) add_frame(*s, 3000);
  frame();
  for (int i = 0; i < 50000; ++i) add_frame(*s, 3000 + (i % 7) * 100, 1500);
  frame();
  EXPECT_LE(50099 * gui->nav_scalex, room);
  EXPECT_GT(50099 * gui->nav_scalex / 0.9, room);
  // Lit from its left edge to the last frame's column, which lies within the last tenth of the room.
  Lit lit = lit_columns(*gui);
  EXPECT_EQ(lit.right, static_cast<int>(std::floor(50099 * gui->nav_scalex)));
  EXPECT_EQ(lit.count, lit.right + 1);
  EXPECT_GE(lit.right, static_cast<int>(room * 0.9));
  // New frames are drawn into it from then on (here with one more squeeze).
  for (int i = 0; i < 2000; ++i) add_frame(*s, 3000);
  frame();
  lit = lit_columns(*gui);
  EXPECT_EQ(lit.right, static_cast<int>(std::floor(52099 * gui->nav_scalex)));
  EXPECT_EQ(lit.count, lit.right + 1);
  for (int i = 0; i < 30; ++i) add_frame(*s, 3000);
  frame();
  lit = lit_columns(*gui);
  EXPECT_EQ(lit.right, static_cast<int>(std::floor(52129 * gui->nav_scalex)));
  EXPECT_EQ(lit.count, lit.right + 1);
}

TEST_F(ClientGui, ASpikeStaysVisibleInASqueezedOverview) {
  auto s = session("0");
  gui->add_session(s);
  for (int i = 0; i < 20000; ++i) add_frame(*s, i == 12345 ? 60000 : 3000, 1000);
  frame();
  ASSERT_LT(gui->nav_scalex, 0.1);
  auto bd = std::static_pointer_cast<Bitmap>(gui->nav_pane->cont->getChildAt(0))->bitmapData();
  auto height_at = [&](int x) {
    int h = 0;
    for (int y = 0; y < 38; ++y) h += (bd->getPixel32(x, y) >> 24) > 0x40;
    return h;
  };
  int spike = static_cast<int>(std::floor(12345 * gui->nav_scalex));
  // 60 ms is 200 graph pixels, squeezed to 38 / 168 of that; its neighbours are 3 ms.
  EXPECT_GE(height_at(spike), 30);
  EXPECT_LE(height_at(spike + 5), 4);
}

TEST_F(ClientGui, SwitchingToALongSessionDrawsOnlyWhatIsInView) {
  open(912, 1024);
  auto a = session("0"), b = session("1");
  gui->add_session(a);
  gui->add_session(b);
  for (int i = 0; i < 30000; ++i) add_frame(*b, 3000, 1000, 0, {{"total", 9000}});
  gui->set_active_session(1);
  EXPECT_EQ(gui->nav_scalex, 1.0);  // each session's overview starts afresh
  frame();
  EXPECT_EQ(gui->last_frame_drawn, 29999);
  // Follow mode brings the newest frames into view on the next rendered frame; until then the
  // start is shown. Either way only the strips in view (400 / 80 + 1) hold bars.
  for (auto* list : {&gui->timing_shapes, &gui->memory_shapes}) {
    int built = 0;
    for (auto& st : *list) built += st != nullptr;
    EXPECT_LE(built, 6);
    EXPECT_EQ(list->size(), 30000u / 16);
  }
  EXPECT_LE(29999 * gui->nav_scalex, gui->nav_pane->innerWidth() * 0.97);
  Lit lit = lit_columns(*gui);
  EXPECT_EQ(lit.right, static_cast<int>(std::floor(29999 * gui->nav_scalex)));
  EXPECT_EQ(lit.count, lit.right + 1);
  render();  // following: to the newest frame
  EXPECT_NEAR(gui->timing_pane->scroll_rect().x, 5 * 30000 - 400, 1e-6);
  ASSERT_NE(gui->timing_shapes.back(), nullptr);
  EXPECT_EQ(gui->timing_shapes.back()->bar_count(), 16u * 6);
}

TEST_F(ClientGui, BarsShowInTheCategoryColours) {
  auto s = session("0");
  gui->add_session(s);
  // 100 px of total, 50 px of ActionScript and 20 px of rendering stacked on it.
  for (int i = 0; i < 4; ++i)
    add_frame(*s, 30000, 15000, 6000, {{"total", 20000}, {"managed.used", 4000}, {"script", 2000}});
  app->advance(40);
  std::filesystem::create_directories(LUMORA_ARTIFACT_DIR);
  app->app->snapshot_png(std::string(LUMORA_ARTIFACT_DIR) + "/client_gui_bars.png");
  int x = 200 + 6 + 2;       // inside frame 0 of the timing pane
  int base = 50 + 6 + 168;   // the timing pane's inner bottom edge
  EXPECT_EQ(app->pixel(x, base - 10), 0x2288CCu);
  EXPECT_EQ(app->pixel(x, base - 60), 0x66AA66u);
  EXPECT_EQ(app->pixel(x, base - 85), 0x444444u);
  int mbase = 230 + 6 + 168;  // memory pane: 20 px managed objects, 10 px SWF files, 100 px total
  EXPECT_EQ(app->pixel(x, mbase - 5), 0x119944u);
  EXPECT_EQ(app->pixel(x, mbase - 20), 0x227788u);
  EXPECT_EQ(app->pixel(x, mbase - 60), 0x444444u);
  // The overview got the bars too, squeezed into its bottom-left corner: bluish pixels there.
  int blue = 0;
  for (int y = 6 + 20; y < 6 + 38; ++y)
    for (int xx = 200 + 6; xx < 200 + 6 + 4; ++xx) {
      std::uint32_t c = app->pixel(xx, y);
      if (testing_display::channel(c, 0) > testing_display::channel(c, 16) + 40) ++blue;
    }
  EXPECT_GT(blue, 0);
}

TEST_F(ClientGui, ARenamedTileKeepsOneNameLabelWithTheNewestName) {
  auto a = session("0");
  gui->add_session(a);
  // The tile holds its status (connection and frame count) and its close control; the name
  // comes after them.
  ASSERT_EQ(tile(0)->numChildren(), 2);
  gui->update_name("game.swf", "0");
  ASSERT_EQ(tile(0)->numChildren(), 3);
  auto label = std::dynamic_pointer_cast<TextField>(tile(0)->getChildAt(2));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "game.swf");
  EXPECT_EQ(label->x(), 4);
  const double y = label->y();
  // Named again, with a longer name: the same label, not a second one drawn over it.
  gui->update_name("a much longer name.swf", "0");
  EXPECT_EQ(tile(0)->numChildren(), 3);
  EXPECT_EQ(tile(0)->getChildAt(2), label);
  EXPECT_EQ(label->text(), "a much longer name.swf");
  EXPECT_GE(label->width(), label->textWidth());
  EXPECT_EQ(label->y(), y);
  gui->update_name("other.swf", "7");  // no such session: nothing to label
  EXPECT_EQ(tile(0)->numChildren(), 3);
}

TEST_F(ClientGui, HintShowsUntilTheFirstSession) {
  gui->show_hint("Listening on port 7934");
  ASSERT_NE(gui->hint(), nullptr);
  EXPECT_EQ(gui->hint()->parent(), gui->timing_pane->cont.get());
  EXPECT_EQ(gui->hint()->text(), "Listening on port 7934");
  // Within the visible part of the bottom-aligned pane.
  EXPECT_LT(gui->hint()->y(), 0);
  EXPECT_GT(gui->hint()->y(), -gui->timing_pane->innerHeight());
  gui->add_session(session("0"));
  EXPECT_EQ(gui->hint(), nullptr);
  EXPECT_EQ(gui->session_pane->cont->numChildren(), 1);
  gui->show_hint("again");
  EXPECT_EQ(gui->hint(), nullptr);
}

TEST_F(ClientGui, FollowingKeepsTheNewestFrameAtTheRightEdge) {
  open(912, 1024);  // a timing pane 400 pixels wide inside, frame width 5, overview scale 1
  auto s = session("0");
  gui->add_session(s);
  Event e(Event::ENTER_FRAME);
  for (int i = 0; i < 50; ++i) add_frame(*s, 3000);
  gui->nav_ctrl->redraw(e);
  EXPECT_EQ(gui->timing_pane->scroll_rect().x, 0);  // shorter than the pane: stays at 0
  for (int i = 50; i < 200; ++i) add_frame(*s, 3000);
  gui->nav_ctrl->redraw(e);
  EXPECT_EQ(gui->timing_pane->scroll_rect().x, 5 * 200 - 400);
  EXPECT_EQ(gui->memory_pane->scroll_rect().x, 600);
  EXPECT_TRUE(gui->nav_ctrl->following);
  // The window box on the overview is 400 / 5 = 80 overview pixels wide, at 6 + 600 / 5.
  Rectangle box = gui->nav_pane->scrollbars->graphics().bounds();
  EXPECT_NEAR(box.left(), 6 + 120, 1.5);
  EXPECT_NEAR(box.width, 80, 3);
  gui->nav_ctrl->nav_to(100);  // a press on the overview ends following
  EXPECT_FALSE(gui->nav_ctrl->following);
  EXPECT_EQ(gui->timing_pane->scroll_rect().x, (100 - 40) * 5);
}

namespace {
std::vector<std::uint32_t> picture(const DisplayObject& o) {
  auto bd = BitmapData::create(100, 400, true, 0);
  Matrix m;
  m.translate(0, 390);
  bd->draw(o, m);
  std::vector<std::uint32_t> px;
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 100; ++x) px.push_back(bd->getPixel32(x, y));
  return px;
}
}  // namespace

TEST_F(ClientGui, StripsOutOfViewAreLetGoAndDrawnAgainTheSame) {
  open(912, 1024);
  auto s = session("0");
  gui->add_session(s);
  gui->nav_ctrl->following = false;
  for (int i = 0; i < 300; ++i) {
    if (i < 3)
      add_frame(*s, 3000 + i * 7, 1000, 500);  // before any memory figure
    else if (i % 5 == 0)
      add_frame(*s, 3000 + i * 7, 1000 + i, 500, {{"total", 8000 + i * 10}, {"script", 900 + i}});
    else
      add_frame(*s, 3000 + i * 7, 1000 + i, 500);
  }
  frame();
  ASSERT_EQ(gui->timing_shapes.size(), 19u);
  auto t0 = picture(*gui->timing_shapes[0]), m0 = picture(*gui->memory_shapes[0]);
  auto t1 = picture(*gui->timing_shapes[1]);

  set_scroll(800);
  frame();
  EXPECT_EQ(gui->timing_shapes[0], nullptr);
  EXPECT_EQ(gui->memory_shapes[1], nullptr);
  EXPECT_EQ(gui->timing_shapes[18], nullptr);  // the newest strip too, while it is out of view
  EXPECT_EQ(gui->timing_pane->cont->getChildAt(0), gui->timing_shapes[10]);
  // Frames that arrive meanwhile into a strip out of view are drawn once it comes into view.
  for (int i = 300; i < 310; ++i) add_frame(*s, 3000, 1000, 500);
  frame();
  EXPECT_EQ(gui->timing_shapes[18], nullptr);
  set_scroll(5 * 300 - 100);
  frame();
  ASSERT_NE(gui->timing_shapes[18], nullptr);
  EXPECT_EQ(gui->timing_shapes[18]->bar_count(), 16u * 6);
  ASSERT_NE(gui->timing_shapes[19], nullptr);
  EXPECT_EQ(gui->timing_shapes[19]->bar_count(), 6u * 6);

  set_scroll(0);
  frame();
  ASSERT_NE(gui->timing_shapes[0], nullptr);
  EXPECT_EQ(picture(*gui->timing_shapes[0]), t0);
  EXPECT_EQ(picture(*gui->memory_shapes[0]), m0);
  EXPECT_EQ(picture(*gui->timing_shapes[1]), t1);
  EXPECT_EQ(gui->timing_pane->cont->getChildAt(0), gui->timing_shapes[0]);
  EXPECT_EQ(gui->memory_shapes[0]->bar_count(), 11u * 6);  // frames 5 to 15: from the first total on
}

TEST_F(ClientGui, MemoryScaleFollowsTheSessionsHighestTotalInSteps) {
  EXPECT_EQ(LumoraClientGUI::fit_memory_scale(0, 168), 200);  // nothing reported: the default
  struct Case {
    std::int64_t total;
    double scale;
  } cases[] = {{40000, 315}, {200000, 1600}, {2000000, 16000}, {100, 1}};
  for (auto& c : cases) EXPECT_DOUBLE_EQ(LumoraClientGUI::fit_memory_scale(c.total, 168), c.scale) << c.total;

  auto s = session("0");
  gui->add_session(s);
  gui->nav_ctrl->following = false;
  for (int i = 0; i < 20; ++i) add_frame(*s, 3000, 0, 0, {{"total", 40000}, {"managed.used", 20000}});
  frame();
  double first = gui->layout->mscale;
  EXPECT_EQ(first, LumoraClientGUI::fit_memory_scale(40000, gui->memory_pane->innerHeight()));
  // The highest total fits with room to spare.
  EXPECT_GE(gui->memory_shapes[0]->bounds().top(), -gui->memory_pane->innerHeight() * 0.9);
  auto strip = gui->memory_shapes[0];
  auto version = strip->version();

  // A little higher stays within the step: nothing is drawn again.
  add_frame(*s, 3000, 0, 0, {{"total", 41000}});
  frame();
  EXPECT_EQ(gui->layout->mscale, first);
  EXPECT_EQ(gui->memory_shapes[0], strip);
  EXPECT_EQ(strip->version(), version);

  // Ten times as much: a new scale, and the strips in view drawn again at it.
  add_frame(*s, 3000, 0, 0, {{"total", 400000}});
  frame();
  double second = gui->layout->mscale;
  EXPECT_GT(second, first);
  ASSERT_NE(gui->memory_shapes[1], nullptr);
  EXPECT_NE(gui->memory_shapes[0], strip);
  EXPECT_NEAR(gui->memory_shapes[1]->bounds().top(), -400000 / second, 0.5);
  EXPECT_GE(gui->memory_shapes[1]->bounds().top(), -gui->memory_pane->innerHeight() * 0.9);

  // Once the user zooms the memory graph, its scale stays put.
  app->move(GRAPH_X + 50, MEMORY_Y + 80);
  display::MouseEvent wheel(display::MouseEvent::MOUSE_WHEEL);
  wheel.delta = 1;
  gui->nav_ctrl->handle_zoom(wheel);
  EXPECT_FALSE(gui->nav_ctrl->memory_fit);
  add_frame(*s, 3000, 0, 0, {{"total", 4000000}});
  frame();
  EXPECT_EQ(gui->layout->mscale, second);

  // ... and comes back with the session; a session never zoomed fits its own figures.
  auto b = session("1");
  gui->add_session(b);
  add_frame(*b, 3000, 0, 0, {{"total", 40000}});
  gui->set_active_session(1);
  frame();
  EXPECT_TRUE(gui->nav_ctrl->memory_fit);
  EXPECT_EQ(gui->layout->mscale, first);
  gui->set_active_session(0);
  frame();
  EXPECT_FALSE(gui->nav_ctrl->memory_fit);
  EXPECT_EQ(gui->layout->mscale, second);
}

TEST_F(ClientGui, HoveringABarShowsTheFrameInTheTooltip) {
  auto s = session("0");
  gui->add_session(s);
  gui->nav_ctrl->following = false;
  for (int i = 0; i < 3; ++i) add_frame(*s, 20000, 1000, 3000);
  ingest::Duration d;
  d.total = 16667, d.as = 9000, d.rend = 4000, d.gc = 2500, d.net = 100;
  add_frame(*s, d, {{"total", 50000}, {"managed.used", 30000}, {"bitmap", 12000}, {"network", 500},
                    {"telemetry.overhead", 700}, {"script", 100}});
  frame();
  // Over frame 4 (index 3: x 15..19) of the timing graph.
  app->move(GRAPH_X + 3 * 5 + 2, TIMING_Y + 150);
  ASSERT_TRUE(gui->tooltip->showing());
  std::vector<std::string> want = {"Frame 4", "0:00.060, 16.7 ms", "ActionScript 9.0 ms", "Rendering 4.0 ms",
                                   "Garbage Collection 2.5 ms"};
  EXPECT_EQ(gui->tooltip->lines(), want);
  // The memory graph tells the memory figures, network memory inside "Other".
  app->move(GRAPH_X + 3 * 5 + 2, MEMORY_Y + 150);
  want = {"Frame 4", "0:00.060, 16.7 ms", "Total 50,000 KB", "ActionScript Objects 30,000 KB", "Bitmap 12,000 KB",
          "Other 1,200 KB"};
  EXPECT_EQ(gui->tooltip->lines(), want);
  // No memory reported yet for frame 1; no frame at all further right; and off the graphs.
  app->move(GRAPH_X + 2, MEMORY_Y + 150);
  EXPECT_FALSE(gui->tooltip->showing());
  app->move(GRAPH_X + 2, TIMING_Y + 150);
  EXPECT_EQ(gui->tooltip->lines()[0], "Frame 1");
  app->move(GRAPH_X + 300, TIMING_Y + 150);
  EXPECT_FALSE(gui->tooltip->showing());
  app->move(GRAPH_X + 2, TIMING_Y + 150);
  EXPECT_TRUE(gui->tooltip->showing());
  app->move(100, 500);  // the session list
  EXPECT_FALSE(gui->tooltip->showing());
  EXPECT_EQ(gui->getChildAt(gui->numChildren() - 1), gui->tooltip);
}

TEST_F(ClientGui, TilesTellTheConnectionItsFramesAndWhetherItEnded) {
  auto a = session("0"), b = session("3");
  gui->add_session(a);
  gui->add_session(b);
  auto& va = *gui->view_of(a.get());
  auto& vb = *gui->view_of(b.get());
  EXPECT_EQ(va.connection->text(), "#0");
  EXPECT_EQ(vb.connection->text(), "#3");
  EXPECT_EQ(vb.frames->text(), "0 frames");
  for (int i = 0; i < 1234; ++i) add_frame(*b, 3000);
  // Not on every record: at the next update, a few times a second.
  frame();
  EXPECT_EQ(vb.frames->text(), "0 frames");
  for (int i = 0; i < LumoraClientGUI::TILE_UPDATE_FRAMES; ++i) frame();
  EXPECT_EQ(vb.frames->text(), "1,234 frames");
  EXPECT_FALSE(vb.status->graphics().empty());  // the dot of a connected player
  b->end_connection();
  for (int i = 0; i < LumoraClientGUI::TILE_UPDATE_FRAMES; ++i) frame();
  EXPECT_EQ(vb.connection->text(), "#3 ended");
  EXPECT_TRUE(vb.status->graphics().empty());
  EXPECT_EQ(va.connection->text(), "#0");
  // Right-aligned inside the tile, and the tile still takes the click.
  double right = gui->session_pane->innerWidth() - 6;
  EXPECT_NEAR(vb.frames->x() + vb.frames->width(), right, 0.01);
  EXPECT_NEAR(vb.connection->x() + vb.connection->width(), right - LumoraClientGUI::CLOSE_ROOM, 0.01);
  app->click(6 + right - 5, LumoraClientGUI::COUNTER_STRIP + 6 + 46 + 30);
  EXPECT_EQ(gui->active_session, 1);
}

// Each session keeps whether its graphs follow its newest frame: one shown for the first time
// does, and the live mark over the timing graph says which, so leaving and rejoining show.
TEST_F(ClientGui, ALiveSessionShownForTheFirstTimeFollowsItsNewestFrame) {
  auto a = session("0"), b = session("1");
  gui->add_session(a);
  gui->add_session(b);
  for (int i = 0; i < 50; ++i) add_frame(*a, 16000);
  render();
  EXPECT_TRUE(gui->live_mark()->visible());
  EXPECT_TRUE(gui->live_mark_following());
  // The user takes over on a: a click on its graph.
  app->click(GRAPH_X + 20, TIMING_Y + 100);
  render();
  EXPECT_FALSE(gui->nav_ctrl->following);
  EXPECT_TRUE(gui->live_mark()->visible());
  EXPECT_FALSE(gui->live_mark_following());

  // b piles up frames while a is shown; shown now for the first time, it is at its newest frame.
  for (int i = 0; i < 2000; ++i) add_frame(*b, 16000);
  gui->set_active_session(1);
  render();
  const double newest = 5.0 * 2000 - gui->timing_pane->innerWidth();
  EXPECT_NEAR(gui->timing_pane->scroll_rect().x, newest, 5.0);
  EXPECT_TRUE(gui->live_mark_following());
  for (int i = 0; i < 100; ++i) add_frame(*b, 16000);
  render();
  EXPECT_NEAR(gui->timing_pane->scroll_rect().x, newest + 500, 5.0);

  // Each keeps its own: a as it was left, b still following.
  gui->set_active_session(0);
  render();
  EXPECT_FALSE(gui->live_mark_following());
  EXPECT_EQ(gui->timing_pane->scroll_rect().x, 0);
  gui->set_active_session(1);
  render();
  EXPECT_TRUE(gui->live_mark_following());

  // Left on b, then rejoined with a click on the mark.
  app->click(GRAPH_X + 20, TIMING_Y + 100);
  render();
  EXPECT_FALSE(gui->live_mark_following());
  for (int i = 0; i < 100; ++i) add_frame(*b, 16000);
  render();
  display::Point p = gui->live_mark()->localToGlobal(display::Point(6, 6));
  app->click(p.x, p.y);
  render();
  EXPECT_TRUE(gui->nav_ctrl->following);
  EXPECT_TRUE(gui->live_mark_following());
  EXPECT_NEAR(gui->timing_pane->scroll_rect().x, newest + 1000, 5.0);
  // An ended session shows no mark, nor does a file (even while it loads).
  b->end_connection();
  render();
  EXPECT_FALSE(gui->live_mark()->visible());
  auto f = session("f1");
  gui->add_session(f);
  gui->set_file(f.get(), "/tmp/some.amf");
  gui->set_active_session(2);
  render();
  ASSERT_TRUE(f->connected());
  EXPECT_FALSE(gui->live_mark()->visible());
}

// A shown session closed from its tile: its trees and summary let go of it before it goes, so the
// window goes on drawing (a sanitizer build checks that nothing reads the freed session).
TEST_F(ClientGui, ClosingTheShownSessionLetsGoOfItEverywhere) {
  auto a = session("0");
  std::weak_ptr<store::FLMSession> gone = a;
  gui->add_session(a);
  gui->add_session(session("1"));
  for (int i = 0; i < 40; ++i) {
    ingest::Record r;
    r.inst_key = "0";
    r.id = i;
    r.duration.total = 16000, r.duration.as = 8000;
    if (i == 0) r.has_stack_strings = true, r.push_stack_strings = {"main", "f"};
    r.has_samples = true;
    r.stack_ids = {2, 1};
    r.samples.push_back({3, 0, 2});
    a->receive_frame_data(r);
  }
  gui->sel_ctrl->start_sel = 1;
  gui->sel_ctrl->end_sel = 30;
  gui->sel_ctrl->redraw();
  render();
  ASSERT_GT(gui->detail_ui->sample_tree->row_count(), 0u);
  a.reset();
  auto close = tile(0)->getChildByName("close_btn");
  ASSERT_TRUE(close);
  display::Point p = close->localToGlobal(display::Point(7, 7));
  app->click(p.x, p.y);
  EXPECT_TRUE(gone.expired());
  ASSERT_EQ(gui->sessions.size(), 1u);
  EXPECT_EQ(gui->sessions[0]->inst_id, "1");
  EXPECT_EQ(gui->active_session, 0);
  EXPECT_EQ(tile(0)->y(), 0);
  for (int i = 0; i < 3; ++i) render();
  EXPECT_EQ(gui->detail_ui->sample_tree->row_count(), 0u);
  app->move(GRAPH_X + 300, 700);  // over the tree
  app->move(GRAPH_X + 20, TIMING_Y + 100);
  render();
  // The control's tip says that a recorded session's capture stays.
  auto over_close = [&] {
    display::Point c = tile(0)->getChildByName("close_btn")->localToGlobal(display::Point(7, 7));
    app->move(c.x, c.y);
    return gui->tooltip->lines();
  };
  EXPECT_EQ(over_close(), (std::vector<std::string>{"Close"}));
  app->move(GRAPH_X + 20, TIMING_Y + 100);
  gui->set_capture(gui->sessions[0].get(), "/tmp/x.amf", false, nullptr);
  EXPECT_EQ(over_close(), (std::vector<std::string>{"Close", "its capture stays on disk"}));
}

// From the window's smallest size up: a deep call tree keeps its names readable, its numbers
// apart, and the detail area's headers clear of its tabs and toggles.
TEST_F(ClientGui, TreeNamesStayReadableAndColumnsApartDownToTheSmallestWindow) {
  for (auto [w, h] : {std::pair{LumoraClientGUI::MIN_WIDTH, LumoraClientGUI::MIN_HEIGHT}, std::pair{800, 600},
                      std::pair{1280, 1024}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    open(w, h);
    auto s = session("0");
    gui->add_session(s);
    // One chain of 40 calls, each name about 30 characters.
    ingest::Record r;
    r.inst_key = "0";
    r.duration.total = 16000, r.duration.as = 8000;
    r.has_stack_strings = true;
    for (int m = 1; m <= 40; ++m) {
      r.push_stack_strings.push_back("com.example.level" + std::to_string(m) + "::Thing/work()");
      r.stack_ids.insert(r.stack_ids.begin(), m);  // innermost first
    }
    r.has_samples = true;
    r.samples.push_back({5, 0, 40});
    s->receive_frame_data(r);
    gui->sel_ctrl->start_sel = 1;
    gui->sel_ctrl->end_sel = 1;
    gui->sel_ctrl->redraw();
    render();
    TreeView& tree = *gui->detail_ui->sample_tree;
    ASSERT_EQ(tree.row_count(), 40u);
    // Header and toggles side by side: where the toggles do not fit, the chosen one shows alone.
    DetailUI& ui = *gui->detail_ui;
    for (const auto& b : {ui.top_down_btn, ui.bottom_up_btn, ui.flame_btn})
      if (b->visible()) {
        EXPECT_GE(ui.plbl->x(), b->x() + b->width() + 4);
      }
    EXPECT_TRUE(ui.top_down_btn->visible());
    for (double y : {0.0, 400.0, 1e6}) {
      display::Rectangle sr = gui->sample_pane->scroll_rect();
      sr.y = y;
      gui->sample_pane->cont->scrollRect(sr);
      render();
      for (std::size_t i = 0; i < tree.row_count(); ++i) {
        auto row = tree.row_sprite(i);
        if (!row) continue;
        auto name = tree.name_label(i);
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_GE(name->width(), std::min(name->textWidth() + 4, 100.0));
        std::vector<std::shared_ptr<TextField>> numbers;
        for (int k = 0; k < row->numChildren(); ++k)
          if (auto t = std::dynamic_pointer_cast<TextField>(row->getChildAt(k)); t && t != name) numbers.push_back(t);
        ASSERT_EQ(numbers.size(), 4u);
        EXPECT_LE(name->x() + name->width(), numbers[0]->x());
        for (std::size_t k = 0; k + 1 < numbers.size(); ++k)
          EXPECT_LE(numbers[k]->x() + numbers[k]->textWidth(), numbers[k + 1]->x());
        EXPECT_LE(row->x() + numbers[3]->x() + numbers[3]->width(), gui->sample_pane->innerWidth());
      }
    }
  }
}

// The window's own version of a selection's tree outliving its session's growth: about 90 frames
// selected while the player streams on, a row folded, the window resized, frames with new call
// paths arriving all the while (a sanitizer build checks every read of the tree).
TEST_F(ClientGui, ASelectedTreeStaysWholeWhileThePlayerStreamsRowsFoldAndTheWindowResizes) {
  auto s = session("0");
  gui->add_session(s);
  int next_method = 1;
  auto add = [&](int new_paths) {
    ingest::Record r;
    r.inst_key = "0";
    r.id = static_cast<std::int32_t>(s->frame_count());
    r.duration.total = 16000, r.duration.as = 8000;
    if (s->frame_count() == 0) {
      r.has_stack_strings = true;
      r.push_stack_strings = {"main", "a", "b"};
      next_method = 4;
    }
    r.has_samples = true;
    auto sample = [&](std::vector<std::int32_t> stack) {
      r.samples.push_back({1, static_cast<std::uint32_t>(r.stack_ids.size()), static_cast<std::uint32_t>(stack.size())});
      r.stack_ids.insert(r.stack_ids.end(), stack.begin(), stack.end());
    };
    sample({3, 2, 1});
    sample({2, 1});
    for (int k = 0; k < new_paths; ++k, ++next_method) {
      r.has_stack_strings = true;
      r.push_stack_strings.push_back("n" + std::to_string(next_method));
      sample(k % 2 ? std::vector<std::int32_t>{next_method, 2, 1} : std::vector<std::int32_t>{3, next_method, 1});
    }
    s->receive_frame_data(r);
  };
  for (int i = 0; i < 100; ++i) add(0);
  gui->sel_ctrl->start_sel = 5;
  gui->sel_ctrl->end_sel = 95;
  gui->sel_ctrl->redraw();
  render();
  TreeView& tree = *gui->detail_ui->sample_tree;
  auto texts = [&] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tree.row_count(); ++i) {
      TreeRows::Row row = tree.rows()->row(tree.node_at(i));
      out.push_back(row.name + " " + row.numbers[0] + " " + row.numbers[2]);
    }
    return out;
  };
  const std::vector<std::string> want = texts();
  ASSERT_EQ(want.size(), 3u);  // main, a, b
  for (int round = 0; round < 8; ++round) {
    add(800);
    render();
    tree.toggle(round % 2 ? 0 : 1);
    render();
    int w = round % 2 ? 1280 : 900, h = round % 2 ? 1024 : 700;
    app->app->stage().resize(w, h);
    gui->resize(w, h);
    render();
  }
  for (std::size_t i = 0; i < 2; ++i)
    if (tree.rows()->collapsed(tree.node_at(i))) tree.toggle(i, true);
  render();
  EXPECT_EQ(texts(), want);
}

TEST_F(ClientGui, AClickOnALogLineSelectsItsFrameAndScrollsTheGraphsThere) {
  auto s = session("0");
  gui->add_session(s);
  for (int k = 0; k < 900; ++k) {
    ingest::Record r;
    r.inst_key = s->inst_id;
    r.id = k;
    r.offset = std::int64_t(k) * 16667;
    r.duration.total = 16667;
    if (k == 10 || k == 700) r.traces.push_back({"line of frame " + std::to_string(k + 1), r.offset});
    s->receive_frame_data(r);
  }
  gui->sel_ctrl->start_sel = 1;
  gui->sel_ctrl->end_sel = 900;
  gui->detail_ui->set_sel_index(DetailUI::LOG_TAB);
  app->advance(40);
  app->advance(40);
  LogView& log = *gui->detail_ui->log_view;
  ASSERT_EQ(log.line_count(), 2u);
  gui->nav_ctrl->following = false;
  set_scroll(0);
  app->advance(40);
  ASSERT_TRUE(log.row_sprite(1));
  Point p = log.row_sprite(1)->localToGlobal(Point(200, log.row_height() / 2));
  app->click(p.x, p.y);
  EXPECT_EQ(gui->sel_ctrl->start_sel, 701);
  EXPECT_EQ(gui->sel_ctrl->end_sel, 701);
  const double x = gui->timing_pane->scroll_rect().x, w = gui->timing_pane->innerWidth();
  EXPECT_LE(x, 700 * 5.0);
  EXPECT_GE(x + w, 701 * 5.0);
  app->advance(40);
  // The log now lists the one frame's line.
  EXPECT_EQ(log.line_count(), 1u);
  EXPECT_EQ(log.line(0)->text, "line of frame 701");
}
