// A strip of bars draws exactly what the same rectangles would draw as vector fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "display/BitmapData.h"
#include "display/Renderer.h"
#include "display/Shape.h"
#include "display/Sprite.h"
#include "tests/display/HeadlessApp.h"
#include "views/BarStrip.h"

using namespace display;

namespace {

struct R {
  double x, y, w, h;
  std::uint32_t color;
  bool stacked;
};

// Both forms drawn into a bitmap, then compared pixel by pixel.
void expect_same_picture(const std::vector<R>& bars) {
  testing_display::HeadlessApp app(200, 200);
  auto strip = BarStrip::create();
  auto shape = Shape::create();
  for (const R& r : bars) {
    strip->add_bar(r.x, r.y, r.w, r.h, r.color, r.stacked);
    shape->graphics().beginFill(r.color);
    shape->graphics().drawRect(r.x, r.y, r.w, r.h);
    shape->graphics().endFill();
  }
  EXPECT_EQ(strip->bar_count(), bars.size());
  Rectangle a = strip->bounds(), b = shape->graphics().bounds();
  EXPECT_NEAR(a.x, b.x, 1e-4);
  EXPECT_NEAR(a.y, b.y, 1e-4);
  EXPECT_NEAR(a.width, b.width, 1e-4);
  EXPECT_NEAR(a.height, b.height, 1e-4);
  auto pa = BitmapData::create(200, 200, true, 0), pb = BitmapData::create(200, 200, true, 0);
  Matrix m;
  m.translate(10, 190);
  pa->draw(*strip, m);
  pb->draw(*shape, m);
  int differ = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 200; ++x) differ += pa->getPixel32(x, y) != pb->getPixel32(x, y);
  EXPECT_EQ(differ, 0);
}

}  // namespace

TEST(BarStrip, StackedBarsOnTheFrameGrid) {
  // What the session window draws: a grey total, then categories stacked from the baseline.
  std::vector<R> bars;
  double fw = 5;
  for (int i = 16; i < 32; ++i) {
    double stack = 0;
    bars.push_back({i * fw, -40.0 - i, fw - 1, 40.0 + i, 0x444444, false});
    double hs[] = {3.25, 0, 7.5, 11.0 / 3, 12};
    std::uint32_t cs[] = {0xDD5522, 0xCCCC66, 0xAA4488, 0x2288CC, 0x66AA66};
    for (int k = 0; k < 5; ++k) {
      bars.push_back({i * fw, -hs[k] - stack, fw - 1, hs[k], cs[k], true});
      stack += hs[k];
    }
  }
  expect_same_picture(bars);
}

TEST(BarStrip, BarsOffTheGridKeepTheirPlace) {
  expect_same_picture({
      {0, -10, 4, 10, 0x444444, false},
      {7, -20, 4, 20, 0x2288CC, false},   // between slots
      {10, -30, 2, 30, 0x66AA66, false},  // another width
      {15, -55, 4, 5, 0xCCCC66, true},    // stacked on a height the strip never saw
      {20, -12.5, 4, 12.5, 0x444444, false},
      {20, -17.5, 4, -5, 0xAA4488, true},  // a negative height
  });
}

TEST(BarStrip, KeepsFewBytesPerBar) {
  auto strip = BarStrip::create();
  for (int i = 0; i < 16; ++i)
    for (int k = 0; k < 6; ++k) strip->add_bar(i * 5, k == 0 ? -10.0 : -10.0 * k, 4, 10, 0x111111 * (k + 1), k > 0);
  strip->compact();
  EXPECT_LE(strip->heap_bytes(), 96u * 6 + 8 * 4);
}

// A bar added to a strip on show draws again only where the new bar stands.
TEST(BarStrip, ANewBarDrawsAgainOnlyItsOwnPlace) {
  testing_display::HeadlessApp app(200, 120, 0x202020);
  auto strip = BarStrip::create();
  strip->y(100);
  for (int i = 0; i < 8; ++i) {
    strip->add_bar(10 + i * 5, -20 - i, 4, 20 + i, 0x3fa9f5, false);
    strip->add_bar(10 + i * 5, -8, 4, 8, 0xf5a93f, true);
  }
  app.stage().addChild(strip);
  app.app->render();
  app.app->render();
  Rectangle area;
  ASSERT_TRUE(strip->content_changed_since(strip->content_version(), area));
  EXPECT_TRUE(area.isEmpty());
  std::uint64_t before = strip->content_version();
  strip->add_bar(50, -40, 4, 40, 0x3fa9f5, false);
  strip->add_bar(50, -12, 4, 12, 0xf5a93f, true);
  ASSERT_TRUE(strip->content_changed_since(before, area));
  EXPECT_EQ(area, Rectangle(50, -40, 4, 40));
  EXPECT_FALSE(strip->content_changed_since(before + 3, area)) << "a version it never had";
  cairo_surface_t* got = app.app->render();
  ASSERT_EQ(app.app->last_damage().size(), 1u);
  PixelRect r = app.app->last_damage()[0];
  EXPECT_LE(r.w, 4 + 2 * 3);
  EXPECT_LE(r.h, 40 + 2 * 3);
  EXPECT_LE(r.x, 50);
  EXPECT_GE(r.right(), 54);
  // The same as a redraw of everything.
  cairo_surface_t* want = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 120);
  Renderer::render_stage(app.stage(), want);
  int stride = cairo_image_surface_get_stride(want);
  EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(got), cairo_image_surface_get_data(want), std::size_t(stride) * 120), 0);
  cairo_surface_destroy(want);
}

// A strip drawn under a clip hands cairo only the bars that reach into it, and the pixels inside
// the clip are those of the whole strip drawn: a new frame's column draws five bars, not eighty.
TEST(BarStrip, AClipDrawsOnlyTheBarsItMeetsWithTheSamePixels) {
  auto strip = BarStrip::create();
  const double fw = 10;
  for (int i = 0; i < 16; ++i) {
    strip->add_bar(i * fw, -40.0 - i, fw - 1, 40.0 + i, 0x444444, false);
    double hs[] = {3.25, 0, 7.5, 11.0 / 3, 12};  // the 0 is no bar at all
    std::uint32_t cs[] = {0xDD5522, 0xCCCC66, 0xAA4488, 0x2288CC, 0x66AA66};
    double stack = 0;
    for (int k = 0; k < 5; ++k) {
      strip->add_bar(i * fw, -hs[k] - stack, fw - 1, hs[k], cs[k], true);
      stack += hs[k];
    }
  }
  const int W = 200, H = 100;
  // The graph's vertical zoom and placement: bars stand on y = 90, scaled.
  auto place = [](cairo_t* cr) {
    cairo_translate(cr, 20, 90);
    cairo_scale(cr, 1, 1.37);
  };
  auto picture = [&](const PixelRect* clip, std::size_t* drawn) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H);
    cairo_t* cr = cairo_create(s);
    if (clip) {
      cairo_rectangle(cr, clip->x, clip->y, clip->w, clip->h);
      cairo_clip(cr);
    }
    place(cr);
    std::size_t n = strip->draw(cr);
    if (drawn) *drawn = n;
    cairo_destroy(cr);
    cairo_surface_flush(s);
    return s;
  };
  cairo_surface_t* whole = picture(nullptr, nullptr);
  struct Case {
    const char* what;
    PixelRect clip;
    std::size_t bars;
  };
  const Case cases[] = {
      {"one frame's column", PixelRect(20 + 7 * 10, 0, 9, H), 5},
      {"the newest column with the damage margin, which reaches the edge of the one before", PixelRect(20 + 15 * 10 - 2, 0, 13, H), 10},
      {"two columns' edges", PixelRect(20 + 3 * 10 + 8, 0, 4, H), 10},
      {"a band across the top of the highest bar", PixelRect(0, 13, W, 2), 1},
      {"above every bar", PixelRect(0, 0, W, 3), 0},
      {"beside the strip, touching the first bar's edge", PixelRect(0, 0, 20, H), 0},
      {"everything", PixelRect(0, 0, W, H), 80},
  };
  for (const Case& c : cases) {
    std::size_t drawn = 0;
    cairo_surface_t* part = picture(&c.clip, &drawn);
    EXPECT_EQ(drawn, c.bars) << c.what;
    int differ = 0;
    for (int y = c.clip.y; y < c.clip.bottom(); ++y) {
      auto* a = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(whole) +
                                                       std::ptrdiff_t(y) * cairo_image_surface_get_stride(whole));
      auto* b = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(part) +
                                                       std::ptrdiff_t(y) * cairo_image_surface_get_stride(part));
      for (int x = c.clip.x; x < c.clip.right(); ++x) differ += a[x] != b[x];
    }
    EXPECT_EQ(differ, 0) << c.what;
    cairo_surface_destroy(part);
  }
  cairo_surface_destroy(whole);
}

// A strip that grows frame by frame at the right edge of a graph's window that follows it (the
// window looks one frame further on each frame), shown after each frame: its kept
// picture is made once and each new bar is drawn into it, so every bar reaches cairo once (not
// in the frame's column and again when the finished strip is kept), and the picture is always
// that of the whole strip drawn at once. (The redraws it is compared with would keep pictures
// of their own, so the count is taken on a run without them.)
TEST(BarStrip, AGrowingStripDrawsEachBarOnceIntoItsKeptPicture) {
  const int FRAMES = 16, BARS = 6;
  for (bool compare : {false, true}) {
    testing_display::HeadlessApp app(200, 120, 0x202020);
    auto window = Sprite::create();
    window->x(10);
    window->y(10);
    const double W = 60;
    window->scrollRect(Rectangle(0, -100, W, 100));
    auto strip = BarStrip::create();
    strip->scaleY(1.37);
    window->addChild(strip);
    app.stage().addChild(window);
    auto add_frame = [&](int i) {
      strip->add_bar(i * 10, -30.0 - i, 9, 30.0 + i, 0x444444, false);
      double stack = 0;
      for (int k = 1; k < BARS; ++k) {
        double h = 2.5 + k * 1.25 + (i % 3) / 3.0;
        strip->add_bar(i * 10, -h - stack, 9, h, 0x224488 + 0x101010 * std::uint32_t(k), true);
        stack += h;
      }
    };
    auto expect_whole = [&](cairo_surface_t* got, int frame) {
      if (!compare) return;
      cairo_surface_t* want = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 120);
      Renderer::render_stage(app.stage(), want);
      int stride = cairo_image_surface_get_stride(want);
      EXPECT_EQ(std::memcmp(cairo_image_surface_get_data(got), cairo_image_surface_get_data(want), std::size_t(stride) * 120), 0)
          << "frame " << frame;
      cairo_surface_destroy(want);
    };
    add_frame(0);
    app.app->render();
    const std::size_t first = strip->bars_filled();
    for (int i = 1; i < FRAMES; ++i) {
      add_frame(i);
      window->scrollRect(Rectangle(std::max(0.0, (i + 1) * 10 - W), -100, W, 100));
      expect_whole(app.app->render(), i);
    }
    // Held still, and all of it drawn again (a veil over the graph changes): shown from the kept
    // picture.
    auto over = Shape::create();
    window->addChild(over);
    for (int k = 0; k < 2; ++k) {
      over->graphics().clear();
      over->graphics().beginFill(0xffffff, 0.25 + 0.25 * k);
      over->graphics().drawRect(0, -100, 200, 100);
      over->graphics().endFill();
      expect_whole(app.app->render(), FRAMES + k);
    }
    if (!compare) {
      EXPECT_EQ(strip->bars_filled() - first, std::size_t(FRAMES - 1) * BARS) << "bars handed to cairo";
    }
  }
}
