// What the window draws again while it follows a live session: the new frame's bars and the
// overview's new column, never a whole graph.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "display/Renderer.h"
#include "tests/views/WindowFixture.h"

namespace {

struct Follow : testing_views::WindowFixture {
  std::shared_ptr<store::FLMSession> s;
  void add(int i) {
    add_frame(*s, 10000 + (i % 7) * 1000, 6000 + (i % 5) * 500, 2000, {{"total", 20000 + i * 10}});
  }
  void start(int frames) {
    s = session("0");
    gui->add_session(s);
    for (int i = 0; i < frames; ++i) add(i);
    render();
    render();
  }
  // Pixels of the frame buffer that differ from a redraw of everything from nothing by more
  // than a step of rounding (kept pictures blend their edges once more than direct drawing).
  int differing_from_full_redraw() {
    cairo_surface_t* got = app->app->render();
    int w = cairo_image_surface_get_width(got), h = cairo_image_surface_get_height(got);
    cairo_surface_t* want = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    display::Renderer::render_stage(app->stage(), want);
    int n = 0;
    for (int y = 0; y < h; ++y) {
      auto* a = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(got) +
                                                       std::ptrdiff_t(y) * cairo_image_surface_get_stride(got));
      auto* b = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(want) +
                                                       std::ptrdiff_t(y) * cairo_image_surface_get_stride(want));
      for (int x = 0; x < w; ++x)
        for (int sh = 0; sh < 32; sh += 8)
          if (std::abs(int((a[x] >> sh) & 255) - int((b[x] >> sh) & 255)) > 2) {
            ++n;
            break;
          }
    }
    cairo_surface_destroy(want);
    return n;
  }
};

}  // namespace

TEST_F(Follow, ANewFrameBeforeTheGraphsFillDrawsOnlyItsBarsAndTheOverviewColumn) {
  start(100);  // 500 pixels of a graph 768 wide
  ASSERT_TRUE(gui->nav_ctrl->following);
  for (int f = 0; f < 4; ++f) {
    add(100 + f);
    render();
    ASSERT_FALSE(app->app->last_damage().empty());
    for (const display::PixelRect& r : app->app->last_damage())
      EXPECT_LE(r.w, 24) << "frame " << f << ": a rectangle " << r.w << " x " << r.h << " at " << r.x << ", " << r.y;
    EXPECT_EQ(differing_from_full_redraw(), 0) << "frame " << f;
  }
}

TEST_F(Follow, ANewFrameWhileTheGraphsScrollMovesTheirPictureAndDrawsOnlyTheNewBars) {
  start(1000);  // far more than the graphs show: they scroll by a frame with each new one
  ASSERT_TRUE(gui->nav_ctrl->following);
  // Past a strip's end too, where one strip leaves the graph and another comes.
  for (int f = 0; f < 20; ++f) {
    add(1000 + f);
    render();
    ASSERT_FALSE(app->app->last_damage().empty());
    // The first frames keep the backdrops' pictures, which the moves then rely on.
    if (f >= 2) {
      EXPECT_EQ(app->stage().damage_tracker().moves().size(), 2u) << "frame " << f << ": both graphs move";
      for (const display::PixelRect& r : app->app->last_damage())
        EXPECT_LE(r.w, 200) << "frame " << f << ": a rectangle " << r.w << " x " << r.h << " at " << r.x << ", " << r.y;
    }
    EXPECT_EQ(differing_from_full_redraw(), 0) << "frame " << f;
  }
  // Following ends: the window stays, nothing moves or is drawn.
  gui->nav_ctrl->following = false;
  render();
  add(1020);
  render();
  EXPECT_TRUE(app->stage().damage_tracker().moves().empty());
  EXPECT_EQ(differing_from_full_redraw(), 0);
}

// With a frame budget (its line and the marks of frames over it lie over the timing graph): the
// overlay, unchanged while the graph scrolls, is kept as a picture that reaches beyond the graph,
// not drawn whole again on each frame; and a new frame draws no bar of the frame before it. Both
// happen still on the frames where the overlay changes (a frame over budget comes, a strip ends).
TEST_F(Follow, WhileTheGraphsScrollTheBudgetOverlayIsKeptAndTheFrameBeforeIsNotDrawnAgain) {
  s = session("0");
  auto add_rated = [&](int i) {
    ingest::Record r;
    r.inst_key = s->inst_id;
    r.id = static_cast<std::int32_t>(s->frame_count());
    if (s->frame_count() > 0) {
      store::FrameFigures last = s->frame(s->frame_count() - 1);
      r.offset = last.offset + last.duration.total;
    }
    r.duration.total = i % 10 == 0 ? 40000 : 10000 + (i % 7) * 1000;
    r.duration.as = 6000 + (i % 5) * 500;
    r.duration.rend = 2000;
    r.swf_rate = 16667;
    r.has_mem = true;
    r.mem = {{"total", 20000 + i * 10}};
    s->receive_frame_data(r);
  };
  gui->add_session(s);
  for (int i = 0; i < 1000; ++i) add_rated(i);
  render();
  render();
  ASSERT_TRUE(gui->nav_ctrl->following);
  ASSERT_TRUE(s->has_target());
  const int fw = int(gui->layout->frame_width);
  const int frames = 20;
  int keeping_much = 0, reaching_back = 0;
  for (int f = -4; f < frames; ++f) {
    add_rated(1000 + f + 4);
    const std::uint64_t kept_before = display::Renderer::kept_pixels();
    render();
    const std::uint64_t kept = display::Renderer::kept_pixels() - kept_before;
    const auto moves = app->stage().damage_tracker().moves();
    const auto damage = app->app->last_damage();
    EXPECT_EQ(differing_from_full_redraw(), 0) << "frame " << f;
    if (f < 0) continue;  // the backdrops' pictures are kept first
    ASSERT_EQ(moves.size(), 2u) << "frame " << f << ": both graphs move";
    bool back = false;
    for (const auto& mv : moves) {
      // A rectangle drawn at the graph's newest column reaches further left than the new frame's
      // place, a pixel to spare: the bars of the frame before are drawn again.
      display::PixelRect edge(mv.area.right() - 1, mv.area.y + mv.area.h / 2, 1, 1);
      for (const display::PixelRect& r : damage) back = back || (r.overlap(edge) > 0 && r.x < mv.area.right() - fw - 1);
    }
    reaching_back += back;
    keeping_much += kept * 2 >= std::uint64_t(moves[0].area.area());
  }
  EXPECT_LE(keeping_much, frames / 2) << "frames that kept at least half a graph's pixels";
  EXPECT_LE(reaching_back, frames / 2) << "frames that drew the frame before again";
}

// A session long enough for the overview to shrink its scale (by powers of 0.9): the graphs that
// follow it still stand on whole pixels, the newest frame at their right edge, and move their
// picture, where the place worked out through the overview's factor came out a hair off and
// every frame drew both graphs whole.
TEST_F(Follow, PastTheOverviewsWidthTheGraphsStillMoveByWholePixels) {
  start(4000);
  ASSERT_TRUE(gui->nav_ctrl->following);
  ASSERT_LT(gui->nav_scalex, 1.0) << "the overview has shrunk its scale";
  for (int f = 0; f < 6; ++f) {
    add(4000 + f);
    render();
    const double want = gui->layout->frame_width * double(s->frame_count()) - gui->timing_pane->innerWidth();
    EXPECT_EQ(gui->timing_pane->scroll_rect().x, want) << "frame " << f;
    EXPECT_EQ(gui->memory_pane->scroll_rect().x, want) << "frame " << f;
    if (f >= 2) {
      EXPECT_EQ(app->stage().damage_tracker().moves().size(), 2u) << "frame " << f << ": both graphs move";
    }
  }
}
