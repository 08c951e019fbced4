// The frame loop: frame events once per frame, redraws only after a change, resize, snapshots.
#include <gtest/gtest.h>

#include <filesystem>

#include "display/Assets.h"
#include "display/BitmapData.h"
#include "display/FPS.h"
#include "display/Shape.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::HeadlessApp;

// Runs an application without a window through simulated time and compares its counters for
// frames, renders and presented pictures around each step. Most tests build a HeadlessApp, put
// objects on its stage, call advance and then read the counters, so no real time passes. The
// launch and working directory tests use Application's static functions instead, and the asset
// test needs no application.
TEST(FrameLoop, EnterFrameReachesEveryListenerOncePerFrameOnOrOffStage) {
  HeadlessApp t;
  auto on = Shape::create();
  auto off = Shape::create();
  t.stage().addChild(on);
  int a = 0, b = 0;
  on->addEventListener(Event::ENTER_FRAME, Listener([&](Event&) { ++a; }));
  off->addEventListener(Event::ENTER_FRAME, Listener([&](Event&) { ++b; }));
  auto before = t.app->frames();
  t.advance(1000);
  auto frames = t.app->frames() - before;
  // At 30 frames a second, 1000 ms gives 30 frames, with one of tolerance for where the first
  // frame falls. The listener counts are then compared exactly with the frames that ran.
  EXPECT_NEAR(double(frames), 30, 1);
  EXPECT_EQ(std::uint64_t(a), frames);
  EXPECT_EQ(std::uint64_t(b), frames);
}

TEST(FrameLoop, RedrawsOnlyWhenSomethingChanged) {
  HeadlessApp t;
  auto s = Shape::create();
  s->graphics().beginFill(0xff0000);
  s->graphics().drawRect(0, 0, 10, 10);
  t.stage().addChild(s);
  t.advance(100);
  // The first 100 ms let the new shape be drawn, so these baselines already include it. The next
  // 2000 ms cover about 60 frames in which nothing changes.
  auto renders = t.app->renders();
  auto presented = t.backend->presented();
  t.advance(2000);
  EXPECT_EQ(t.app->renders(), renders);
  EXPECT_EQ(t.backend->presented(), presented);
  s->x(5);
  t.advance(100);
  // About three frames pass in 100 ms, yet the single change of x may present only one picture.
  EXPECT_EQ(t.backend->presented(), presented + 1);
}

TEST(FrameLoop, ResizeUpdatesTheStageAndTellsListeners) {
  HeadlessApp t(300, 200);
  int resizes = 0;
  t.stage().addEventListener(Event::RESIZE, Listener([&](Event&) { ++resizes; }));
  InputEvent e;
  e.kind = InputEvent::Kind::Resize;
  e.width = 640, e.height = 480;
  // The event goes through the back end's queue, not straight to the stage, so it takes effect
  // during the next advance.
  t.backend->push(e);
  t.advance(50);
  EXPECT_EQ(t.stage().stageWidth(), 640);
  EXPECT_EQ(t.stage().stageHeight(), 480);
  EXPECT_EQ(resizes, 1);
  cairo_surface_t* s = t.app->render();
  EXPECT_EQ(cairo_image_surface_get_width(s), 640);
}

TEST(FrameLoop, FpsCounterShowsTheFrameRate) {
  HeadlessApp t;
  auto fps = FPS::create(0, 0, 0xffffff);
  t.stage().addChild(fps);
  t.advance(3000);
  EXPECT_NEAR(fps->currentFPS(), 30, 1);
  EXPECT_EQ(fps->text(), "FPS: " + std::to_string(fps->currentFPS()));
}

TEST(FrameLoop, SnapshotWritesAPng) {
  HeadlessApp t(64, 32);
  auto path = std::filesystem::temp_directory_path() / "lumora_snapshot_test.png";
  t.app->snapshot_png(path.string());
  // An empty PNG container (signature 8, header chunk 25, end chunk 12) is 45 bytes, so more than
  // 50 means there is picture data.
  EXPECT_GT(std::filesystem::file_size(path), 50u);
  std::filesystem::remove(path);
  EXPECT_THROW(t.app->snapshot_png("/nonexistent-dir/x.png"), std::runtime_error);
}

TEST(Assets, PicturesDecodeFromEmbeddedBytesAndBadBytesGiveNull) {
  // A 2 x 1 PNG made with cairo: one opaque red pixel, one half-transparent blue one.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 1);
  auto* px = reinterpret_cast<std::uint32_t*>(cairo_image_surface_get_data(s));
  px[0] = 0xFFFF0000;
  // Cairo stores premultiplied colour: full blue at alpha 0x80 is held as blue 0x80. Decoding
  // divides by alpha again, which is why getPixel is expected to give 0xFF below.
  px[1] = 0x80000080;
  cairo_surface_mark_dirty(s);
  // Static because the write callback must convert to a plain C function pointer and so cannot
  // capture; clear() keeps a repeated run from appending to old bytes.
  static std::vector<unsigned char> png;
  png.clear();
  cairo_surface_write_to_png_stream(
      s,
      [](void*, const unsigned char* data, unsigned int n) {
        png.insert(png.end(), data, data + n);
        return CAIRO_STATUS_SUCCESS;
      },
      nullptr);
  cairo_surface_destroy(s);
  Assets::register_asset("test/pixels.png", png.data(), png.size());
  auto bd = Assets::getBitmapData("test/pixels.png");
  ASSERT_TRUE(bd);
  EXPECT_EQ(bd->width(), 2);
  EXPECT_EQ(bd->getPixel32(0, 0), 0xFFFF0000u);
  EXPECT_EQ(bd->getPixel32(1, 0) >> 24, 0x80u);
  EXPECT_EQ(bd->getPixel(1, 0) & 0xFF, 0xFFu);

  static const unsigned char junk[] = {1, 2, 3, 4, 5};
  Assets::register_asset("test/junk.jpg", junk, sizeof junk);
  EXPECT_EQ(Assets::getBitmapData("test/junk.jpg"), nullptr);
  EXPECT_EQ(Assets::getBitmapData("test/none.jpg"), nullptr);
}

TEST(FrameLoop, LaunchRunsTheReadyCallbackThenTheLoopUntilQuit) {
  WindowConfig c;
  c.width = 50;
  c.height = 40;
  int frames = 0;
  int code = Application::launch(c, [&](Application& app) {
    EXPECT_EQ(app.stage().stageWidth(), 50);
    app.stage().addEventListener(Event::ENTER_FRAME, Listener([&](Event&) {
                                   // Quitting inside the third frame must stop the loop before a
                                   // fourth, and 7 comes back as launch's result.
                                   if (++frames == 3) app.quit(7);
                                 }));
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(frames, 3);
}

TEST(FrameLoop, WorkingDirectoryMovesToTheExecutablesFolder) {
  // The current directory belongs to the whole process, so it is put back at the end for the tests
  // that follow.
  auto before = std::filesystem::current_path();
  std::string dir = Application::executable_dir();
  ASSERT_FALSE(dir.empty());
  Application::set_working_directory_to_executable();
  // parent_path strips a trailing separator: "/a/b/" becomes "/a/b".
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir).parent_path());
  std::filesystem::current_path(before);
}
