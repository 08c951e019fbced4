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
