// A real SDL window shows exactly the picture the headless back end renders for the same scene.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "display/Application.h"
#include "display/Renderer.h"
#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "display/backend/sdl/SdlBackend.h"

using namespace display;

namespace {

// Draws one scene twice, headless and in a real SDL window, and compares the pixels read back.
// config and build_scene give both applications the same input, pixels_of and read_window turn
// each picture into a plain pixel list, and differing counts the mismatches. The window is checked
// after its first full frame and again after small changes, this time against a fresh full render
// of the same stage.
WindowConfig config() {
  WindowConfig c;
  c.width = 320;
  c.height = 200;
  c.background = 0x333333;
  c.frameRate = 30;
  c.title = "Lumora window test";
  return c;
}

void build_scene(Stage& stage) {
  auto panel = Sprite::create();
  Matrix m;
  m.createGradientBox(300, 180, -1.5757963);
  panel->graphics().lineStyle(3, 0x111111);
  panel->graphics().beginGradientFill(Graphics::LINEAR, {0x444444, 0x535353}, {1, 1}, {0, 255}, m);
  panel->graphics().drawRoundRect(0, 0, 300, 180, 7);
  panel->x(10);
  panel->y(10);
  stage.addChild(panel);
  auto bars = Shape::create();
  for (int i = 0; i < 40; ++i) {
    // Heights i * 37 % 120 jump about (0, 37, 74, 111, 28, ...) while each bar ends at y 170,
    // which gives many separate edges to compare.
    bars->graphics().beginFill(i % 2 ? 0x3fa9f5 : 0xf5a93f);
    bars->graphics().drawRect(20 + i * 7, 170 - (i * 37 % 120), 6, (i * 37 % 120));
  }
  stage.addChild(bars);
  auto label = TextField::create();
  label->defaultTextFormat(TextFormat("Droid Sans", 14, 0xeeeeee));
  label->text("Timing 16.7 ms");
  label->width(200);
  label->height(24);
  label->x(20);
  label->y(16);
  label->filters({DropShadowFilter(1, 120, 0, 0.8, 3, 3, 1, 2)});
  stage.addChild(label);
}

// Pixels that differ (by more than a rounding step) between the window and `want`.
int differing(const std::vector<std::uint32_t>& got, const std::vector<std::uint32_t>& want) {
  // Expecting 0 also catches a size mismatch, since -1 is never a valid count.
  if (got.size() != want.size()) return -1;
  int differ = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::uint32_t a = got[i], b = want[i];
    // Covers blue, green and red; the alpha byte is left out of the comparison.
    for (int sh = 0; sh < 24; sh += 8)
      if (std::abs(int((a >> sh) & 255) - int((b >> sh) & 255)) > 2) {
        ++differ;
        // A pixel counts once, however many of its channels differ.
        break;
      }
  }
  return differ;
}

std::vector<std::uint32_t> pixels_of(cairo_surface_t* s) {
  // Cairo may hold back drawing, so it must be flushed before the memory is read directly.
  cairo_surface_flush(s);
  int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  int stride = cairo_image_surface_get_stride(s);
  std::vector<std::uint32_t> px(std::size_t(w) * h);
  // Copies row by row to leave out stride padding, so the result is exactly w * h pixels.
  for (int y = 0; y < h; ++y) std::memcpy(&px[std::size_t(y) * w], cairo_image_surface_get_data(s) + y * stride, w * 4);
  return px;
}

// Steps the loop until `n` more frames are drawn (within a limit generous enough for a busy machine).
void frames(Application& app, std::uint64_t n) {
  // Counts from the current total, so the same call works for the first frame and for later
  // updates.
  std::uint64_t until = app.renders() + n;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app.renders() < until && std::chrono::steady_clock::now() < limit) {
    app.step();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// Both ways of showing a frame: the window's own surface (the default) and the renderer's texture.
class Window : public ::testing::TestWithParam<const char*> {};

TEST_P(Window, RealWindowFrameMatchesHeadlessSnapshotAlsoAfterPartialUpdates) {
  if (!std::getenv("DISPLAY") && !std::getenv("SDL_VIDEODRIVER")) GTEST_SKIP() << "no display to open a window on";
  // Set before the back end is built and unset on both ways out below, so the choice does not leak
  // into later tests.
  setenv("LUMORA_SDL_PRESENT", GetParam(), 1);

  std::vector<std::uint32_t> want;
  {
    Application headless(config());
    build_scene(headless.stage());
    want = pixels_of(headless.render());
  }

  auto backend = std::make_unique<SdlBackend>();
  // Kept for read_window, because ownership moves into the application.
  SdlBackend* sdl = backend.get();
  std::unique_ptr<Application> app;
  try {
    app = std::make_unique<Application>(config(), std::move(backend));
  } catch (const std::exception& e) {
    unsetenv("LUMORA_SDL_PRESENT");
    // A machine that names a display but cannot open a window skips the test instead of failing
    // it.
    GTEST_SKIP() << "cannot open a window here: " << e.what();
  }
  unsetenv("LUMORA_SDL_PRESENT");
  build_scene(app->stage());
  frames(*app, 1);
  ASSERT_GT(app->renders(), 0u);
  int w = 0, h = 0;
  std::vector<std::uint32_t> got = sdl->read_window(w, h);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 200);
  EXPECT_EQ(differing(got, want), 0) << "pixels that differ between the window and the headless snapshot";

  // Changes in a few places are shown by updating only those parts of the window.
  auto& stage = app->stage();
  // Children are numbered in the order build_scene adds them: panel 0, bars 1, label 2.
  stage.getChildAt(1)->x(9);  // the bars
  auto* label = dynamic_cast<TextField*>(stage.getChildAt(2).get());
  ASSERT_NE(label, nullptr);
  label->text("Memory 91 MB");
  frames(*app, 1);
  // Two objects changed, so at most two damaged areas are expected; more would mean the update was
  // not kept small.
  EXPECT_LT(app->last_damage().size(), 3u);
  cairo_surface_t* fresh = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 320, 200);
  // Renders the changed stage whole on an empty surface, so anything stale left by the partial
  // update shows up as a difference.
  Renderer::render_stage(stage, fresh);
  want = pixels_of(fresh);
  cairo_surface_destroy(fresh);
  got = sdl->read_window(w, h);
  EXPECT_EQ(differing(got, want), 0) << "pixels that differ after a partial update";
}

// Runs the test once for each value, which GetParam passes on through the environment variable.
INSTANTIATE_TEST_SUITE_P(Present, Window, ::testing::Values("surface", "texture"));
