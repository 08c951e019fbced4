// The frame loop: frame events once per frame, redraws only after a change, resize, snapshots.
#include <gtest/gtest.h>

#include <filesystem>

#include "display/FPS.h"
#include "display/Shape.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::HeadlessApp;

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
  auto renders = t.app->renders();
  auto presented = t.backend->presented();
  t.advance(2000);
  EXPECT_EQ(t.app->renders(), renders);
  EXPECT_EQ(t.backend->presented(), presented);
  s->x(5);
  t.advance(100);
  EXPECT_EQ(t.backend->presented(), presented + 1);
}

TEST(FrameLoop, ResizeUpdatesTheStageAndTellsListeners) {
  HeadlessApp t(300, 200);
  int resizes = 0;
  t.stage().addEventListener(Event::RESIZE, Listener([&](Event&) { ++resizes; }));
  InputEvent e;
  e.kind = InputEvent::Kind::Resize;
  e.width = 640, e.height = 480;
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
  EXPECT_GT(std::filesystem::file_size(path), 50u);
  std::filesystem::remove(path);
  EXPECT_THROW(t.app->snapshot_png("/nonexistent-dir/x.png"), std::runtime_error);
}
