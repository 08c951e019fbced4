// The window Main puts up: closing a session from its tile, and the frame-rate counter's place.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/Main.h"
#include "ingest/FLMListener.h"
#include "sys/Thread.h"
#include "tests/display/HeadlessApp.h"

using testing_display::HeadlessApp;

namespace {

struct MainWindow : ::testing::Test {
  HeadlessApp app{1280, 1024, 0x333333};
  std::shared_ptr<Main> main;

  static void SetUpTestSuite() {
    // The listener these tests start must not take the profiler's own port.
    Main::listen_port = 0;
  }
  void SetUp() override {
    sys::Thread::current().mailbox().drain();
    main = Main::create(app.stage_ptr());
    app.stage().addChild(main);
  }
  void TearDown() override { sys::Thread::current().mailbox().drain(); }
  void post(int inst, int id) {
    main->inbox->post(std::string("{\"id\":" + std::to_string(id) + ",\"inst_id\":" + std::to_string(inst) +
                                ",\"offset\":0,\"duration\":{\"total\":16000,\"as\":8000},\"cpu\":0.25,"
                                "\"mem\":{\"total\":40000}}"));
  }
  // Drains until the sessions hold `want` frames in all, with a generous limit for a busy machine.
  void drain_until(std::size_t want) {
    for (int i = 0; i < 2000; ++i) {
      std::size_t n = 0;
      for (auto& [k, s] : main->flm_sessions) n += s->frame_count();
      if (n >= want) return;
      app.advance(40);
    }
  }
  std::shared_ptr<display::Sprite> tile(int i) {
    return main->gui->tile_of(main->gui->sessions[static_cast<std::size_t>(i)].get());
  }
  void click_close(int i) {
    auto close = tile(i)->getChildByName("close_btn");
    ASSERT_TRUE(close);
    display::Point p = close->localToGlobal(display::Point(LumoraClientGUI::CLOSE_ROOM / 2, LumoraClientGUI::CLOSE_ROOM / 2));
    app.click(p.x, p.y);
  }
};

}  // namespace

TEST_F(MainWindow, TheCloseControlLetsGoOfTheSessionAndTheTilesBelowMoveUp) {
  for (int id = 0; id < 30; ++id)
    for (int inst : {0, 1, 2}) post(inst, id);
  drain_until(90);
  ASSERT_EQ(main->gui->sessions.size(), 3u);
  main->gui->set_active_session(1);
  app.advance(40);
  std::weak_ptr<store::FLMSession> shown = main->flm_sessions.at("1");
  const double second_y = tile(1)->y();
  auto third = tile(2);

  // The shown session's close control: the session goes (its memory with it), the one below
  // takes its place in the list and is shown; the click did not select the closed tile first.
  click_close(1);
  app.advance(40);
  EXPECT_TRUE(shown.expired());
  EXPECT_EQ(main->flm_sessions.count("1"), 0u);
  ASSERT_EQ(main->gui->sessions.size(), 2u);
  EXPECT_EQ(main->gui->sessions[1]->inst_id, "2");
  EXPECT_EQ(third->y(), second_y);
  EXPECT_EQ(main->gui->active_session, 1);
  EXPECT_EQ(main->gui->get_active_session()->inst_id, "2");

  // Its player goes on sending: nothing of it comes back, the others go on.
  for (int id = 30; id < 40; ++id)
    for (int inst : {0, 1, 2}) post(inst, id);
  drain_until(80);
  EXPECT_EQ(main->flm_sessions.count("1"), 0u);
  EXPECT_EQ(main->gui->sessions.size(), 2u);
  EXPECT_EQ(main->flm_sessions.at("2")->frame_count(), 40u);

  // A session not shown closes without changing what is shown; the last one leaves an empty window.
  click_close(0);
  app.advance(40);
  ASSERT_EQ(main->gui->sessions.size(), 1u);
  EXPECT_EQ(main->gui->active_session, 0);
  EXPECT_EQ(main->gui->get_active_session()->inst_id, "2");
  click_close(0);
  app.advance(40);
  EXPECT_TRUE(main->gui->sessions.empty());
  EXPECT_EQ(main->gui->get_active_session(), nullptr);
  EXPECT_TRUE(main->flm_sessions.empty());
}

// The counter keeps the window's top left corner, and nothing else is drawn there: not the first
// tile's name, not the overview; at any size.
TEST_F(MainWindow, TheFrameRateCounterCoversNothing) {
  sys::Thread::current().send(std::string("{\"session_name\":\"AVeryLongContentName.swf\",\"inst_id\":0}"));
  post(0, 0);
  drain_until(1);
  ASSERT_EQ(main->gui->sessions.size(), 1u);
  for (auto [w, h] : {std::pair{1280, 1024}, std::pair{800, 600}}) {
    app.stage().resize(w, h);
    app.advance(40);
    display::Rectangle counter = main->fps->getBounds(&app.stage());
    ASSERT_GT(counter.width, 0);
    EXPECT_LE(main->fps->textHeight(), counter.height) << "the counter's text is cut off";
    for (auto* pane : {main->gui->session_pane.get(), main->gui->nav_pane.get()}) {
      display::Rectangle r = pane->getBounds(&app.stage());
      bool apart = counter.right() <= r.left() || r.right() <= counter.left() || counter.bottom() <= r.top() ||
                   r.bottom() <= counter.top();
      EXPECT_TRUE(apart) << w << "x" << h << ": counter " << counter.x << "," << counter.y << " " << counter.width
                         << "x" << counter.height << ", pane " << r.x << "," << r.y;
    }
  }
}
