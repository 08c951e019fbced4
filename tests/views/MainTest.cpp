// The main object: routing records to sessions, the per-frame drain, start-up placement and the listener's failure.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "display/Keyboard.h"
#include "ingest/FLMListener.h"
#include "ingest/TestSupport.h"
#include "sys/TcpStream.h"
#include "sys/Thread.h"
#include "tests/display/HeadlessApp.h"
#include "views/Util.h"

using namespace display;
using testing_display::HeadlessApp;

namespace {

struct MainTest : ::testing::Test {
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
    // A clock that stands still: every drain takes all that waits, however busy the machine is.
    main->ingest_clock = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
  }
  void TearDown() override { sys::Thread::current().mailbox().drain(); }
  // A record as its text, or another message, as a source would send it.
  void post(const char* json) { main->inbox->post(std::string(json)); }
  void post(ingest::Message m) { main->inbox->post(std::move(m)); }
  std::size_t frames(const std::string& key) { return main->flm_sessions.at(key)->frame_count(); }
};

const char* frame_json(int inst, int id) {
  static std::string s;
  s = "{\"id\":" + std::to_string(id) + ",\"inst_id\":" + std::to_string(inst) +
      ",\"offset\":0,\"duration\":{\"total\":16000,\"as\":8000,\"rend\":2000},\"cpu\":0.25,"
      "\"mem\":{\"total\":40000}}";
  return s.c_str();
}

}  // namespace

TEST_F(MainTest, StandsAtTheCentreWithTheCounterAtTheCorner) {
  EXPECT_EQ(main->x(), 640);
  EXPECT_EQ(main->y(), 512);
  EXPECT_EQ(main->fps->x(), -640);
  EXPECT_EQ(main->fps->y(), -512);
  EXPECT_EQ(main->getChildAt(0), main->gui);
  EXPECT_EQ(main->getChildAt(1), main->fps);
  EXPECT_FALSE(main->fps->mouseEnabled());
  EXPECT_EQ(main->gui->session_pane->height(), 1024 - LumoraClientGUI::COUNTER_STRIP);
  ASSERT_NE(main->gui->hint(), nullptr);
  EXPECT_EQ(main->gui->hint()->text(), Main::waiting_hint());
}

TEST_F(MainTest, ResizeRecentresAndRelaysTheWindowOut) {
  InputEvent e;
  e.kind = InputEvent::Kind::Resize;
  e.width = 1600;
  e.height = 1200;
  app.stage().handle_input(e);
  if (app.stage().stageWidth() != 1600) app.stage().resize(1600, 1200);
  EXPECT_EQ(main->x(), 800);
  EXPECT_EQ(main->y(), 600);
  EXPECT_EQ(main->fps->x(), -800);
  EXPECT_EQ(main->gui->nav_pane->width(), 1400);
  EXPECT_EQ(main->gui->session_pane->height(), 1200 - LumoraClientGUI::COUNTER_STRIP);
}

TEST_F(MainTest, RecordsOfANewSessionInOneFrameMakeOneSession) {
  for (int i = 0; i < 5; ++i) post(frame_json(0, i));
  app.advance(40);
  ASSERT_EQ(main->flm_sessions.size(), 1u);
  EXPECT_EQ(main->gui->sessions.size(), 1u);
  EXPECT_EQ(frames("0"), 5u);
  EXPECT_EQ(main->gui->last_frame_drawn, 4);  // drawn on the next frame at the latest
  app.advance(40);
  EXPECT_EQ(main->gui->last_frame_drawn, 4);
  EXPECT_EQ(main->gui->hint(), nullptr);
}

TEST_F(MainTest, InterleavedSessionsReachTheWindowInTheOrderOfTheirFirstRecords) {
  post(frame_json(1, 0));
  post(frame_json(0, 0));
  post(frame_json(1, 1));
  post(frame_json(0, 1));
  post(frame_json(1, 2));
  app.advance(40);
  ASSERT_EQ(main->gui->sessions.size(), 2u);
  EXPECT_EQ(main->gui->sessions[0]->inst_id, "1");
  EXPECT_EQ(main->gui->sessions[1]->inst_id, "0");
  EXPECT_EQ(frames("1"), 3u);
  EXPECT_EQ(frames("0"), 2u);
}

TEST_F(MainTest, NumberAndTextOfTheSameInstanceNameOneSession) {
  post("{\"id\":0,\"inst_id\":3,\"duration\":{\"total\":1000}}");
  post("{\"id\":1,\"inst_id\":\"3\",\"duration\":{\"total\":1000}}");
  app.advance(40);
  ASSERT_EQ(main->flm_sessions.size(), 1u);
  EXPECT_EQ(frames("3"), 2u);
}

TEST_F(MainTest, EverySessionNameRecordLabelsTheTile) {
  post(frame_json(0, 0));
  post("{\"session_name\":\"game.swf\",\"inst_id\":0}");
  post("{\"session_name\":\"game.swf\",\"inst_id\":0}");
  post(frame_json(0, 1));
  app.advance(40);
  auto tile = main->gui->tile_of(main->gui->sessions[0].get());
  EXPECT_EQ(tile->numChildren(), 3);  // its status, its close control and its one name label
  EXPECT_EQ(main->flm_sessions.at("0")->name(), "game.swf");
  EXPECT_EQ(frames("0"), 2u);
}

TEST_F(MainTest, BadMessagesAreSkippedAndTheRestKept) {
  post(frame_json(0, 0));
  post("not json at all");
  post("{\"id\":1}");  // no inst_id
  sys::Thread::current().send(42);  // not a message any source sends
  post(frame_json(0, 1));
  app.advance(40);
  ASSERT_EQ(main->flm_sessions.size(), 1u);
  EXPECT_EQ(frames("0"), 2u);
}

TEST_F(MainTest, AnEmptyQueueChangesNothing) {
  app.advance(200);
  EXPECT_TRUE(main->flm_sessions.empty());
  EXPECT_EQ(main->gui->active_session, -1);
}

TEST_F(MainTest, ListenFailureIsShownInTheWindowAndTheProgramGoesOn) {
  post(ingest::ListenFailed{"Address already in use"});
  app.advance(40);
  ASSERT_NE(main->gui->hint(), nullptr);
  EXPECT_NE(main->gui->hint()->text().find("No player can connect: Address already in use. Close the other program on port"), std::string::npos);
  EXPECT_EQ(main->gui->hint()->parent(), main->gui->timing_pane->cont.get());
  post(frame_json(0, 0));  // records from elsewhere still arrive
  app.advance(40);
  EXPECT_EQ(frames("0"), 1u);
}

TEST_F(MainTest, RecordsBeyondTheFramesBudgetWaitAndNoneIsLost) {
  // With no time to spare, one record per rendered frame: the rest waits in the inbox, in order.
  main->ingest_budget_ms = 0;
  for (int i = 0; i < 5; ++i) post(frame_json(0, i));
  app.app->run_frame();
  EXPECT_EQ(frames("0"), 1u);
  app.app->run_frame();
  EXPECT_EQ(frames("0"), 2u);
  main->ingest_budget_ms = Main::INGEST_BUDGET_MS;
  app.app->run_frame();
  ASSERT_EQ(frames("0"), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(main->flm_sessions.at("0")->frame(k).id, static_cast<int>(k));
}

// A frame late after a drain that took everything waiting was late for another reason (a busy
// machine): records keep their whole share of the next frames. Only a frame late after a drain
// that spent its budget with records left gives records less time.
TEST_F(MainTest, ALateFrameCutsTheRecordsShareOnlyWhenRecordsFilledTheLastDrain) {
  using namespace std::chrono_literals;
  auto t = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
  main->ingest_clock = [t] { return *t; };
  main->drain_messages();
  post(frame_json(0, 0));
  *t += 100ms;  // three periods at 30 fps
  main->drain_messages();
  EXPECT_EQ(frames("0"), 1u);
  EXPECT_EQ(main->ingest_share(), 1.0);

  // Each record now costs the whole budget: a drain takes one and leaves the rest waiting.
  const auto budget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(Main::INGEST_BUDGET_MS));
  main->ingest_clock = [t, budget] {
    auto now = *t;
    *t += budget;
    return now;
  };
  for (int i = 1; i < 4; ++i) post(frame_json(0, i));
  main->drain_messages();
  EXPECT_EQ(frames("0"), 2u);
  *t += 100ms;
  main->drain_messages();
  EXPECT_EQ(frames("0"), 3u);
  EXPECT_LT(main->ingest_share(), 1.0);
}

TEST_F(MainTest, TheEndOfAConnectionMarksItsSession) {
  post(frame_json(0, 0));
  post(frame_json(1, 0));
  post(ingest::ConnectionEnded{1});
  post(ingest::ConnectionEnded{7});  // a policy request: no session
  app.advance(40);
  EXPECT_TRUE(main->flm_sessions.at("0")->connected());
  EXPECT_FALSE(main->flm_sessions.at("1")->connected());
  EXPECT_EQ(frames("1"), 1u);
  app.advance(400);  // the tile says so at its next update
  EXPECT_EQ(main->gui->view_of(main->flm_sessions.at("1").get())->connection->text(), "#1 ended");
}

// Quitting while players stream and others sit idle: the listener Main owns ends every reader
// (each blocked in a read, or handing on to a window that no longer takes) before Main is gone.
TEST_F(MainTest, QuittingWithPlayersConnectedEndsTheirReadersFirst) {
  const std::uint16_t port = main->listener->bound_port();
  ASSERT_NE(port, 0);
  testing_support::TinyStream t;
  t.value(".swf.name", "Test.swf");
  for (int k = 0; k < 5000; ++k) t.span(".as.work", 50, 50).time(".enter", 50);
  std::vector<sys::TcpStream> players;
  for (int k = 0; k < 6; ++k) players.push_back(sys::TcpStream::connect("127.0.0.1", port));
  // Two flood the window without it taking anything; the rest send a frame and wait.
  std::vector<std::thread> floods;
  for (int k = 0; k < 2; ++k)
    floods.emplace_back([&, k] {
      try {
        players[k].write_all(t.bytes.data(), t.bytes.size());
      } catch (const std::exception&) {
      }
    });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (main->listener->readers() < players.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(main->listener->readers(), players.size());
  while (main->inbox->size() < 64 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::weak_ptr<Main> gone = main;
  app.stage().removeChild(main.get());
  main.reset();
  EXPECT_TRUE(gone.expired());
  for (auto& p : players) {
    std::uint8_t byte;
    while (p.read_some(&byte, 1) > 0) {
    }
    p.interrupt();  // a flood still writing stops
  }
  for (auto& f : floods) f.join();
}

// Ctrl+E offers a file after the session and its frames; the name's ending picks the format, and
// what is written reads back; a name without a known ending shakes the prompt and says why.
TEST_F(MainTest, CtrlEExportsTheSelectionToTheFileNamed) {
  char tmpl[] = "/tmp/lumora-export-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  for (int i = 0; i < 30; ++i) post(frame_json(0, i));
  post("{\"session_name\":\"Game One.swf\",\"inst_id\":0}");
  // Each drain has its time budget: on a slow machine (a sanitizer build) it may take several.
  auto named = [&] {
    auto it = main->flm_sessions.find("0");
    return it != main->flm_sessions.end() && it->second->frame_count() == 30 && !it->second->name().empty();
  };
  for (int k = 0; k < 1000 && !named(); ++k) main->drain_messages();
  main->gui->sel_ctrl->start_sel = 5;
  main->gui->sel_ctrl->end_sel = 12;
  EXPECT_NE(main->default_export_path().find("/Game_One-frames-5-12.speedscope.json"), std::string::npos);
  app.key('E', true);
  ASSERT_TRUE(main->export_prompt && main->export_prompt->open());
  EXPECT_EQ(main->export_prompt->field()->text(), main->default_export_path());

  // An ending that names no format.
  main->export_prompt->field()->text(dir + "/frames.txt");
  main->export_prompt->submit();
  EXPECT_TRUE(main->export_prompt->open());
  EXPECT_NE(main->export_prompt->message()->text().find(".csv"), std::string::npos);

  main->export_prompt->field()->text(dir + "/frames.csv");
  main->export_prompt->submit();
  EXPECT_FALSE(main->export_prompt->open());
  std::ifstream csv(dir + "/frames.csv");
  std::string line;
  int rows = 0;
  while (std::getline(csv, line)) ++rows;
  EXPECT_EQ(rows, 1 + 8);  // the header and frames 5 to 12

  EXPECT_EQ(main->export_selection(dir + "/tree.speedscope.json"), "");
  EXPECT_EQ(main->export_selection(dir + "/frames.trace.json"), "");
  for (const char* f : {"/tree.speedscope.json", "/frames.trace.json"}) {
    std::ifstream in(dir + f);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.front(), '{') << f;
    EXPECT_EQ(text.substr(text.size() - 2), "}\n") << f;
  }
  EXPECT_NE(main->export_selection("/nonexistent-folder/x.csv"), "");

  // Escape closes the prompt.
  app.key('E', true);
  ASSERT_TRUE(main->export_prompt->open());
  app.key(display::Keyboard::ESCAPE);
  EXPECT_FALSE(main->export_prompt->open());
  std::filesystem::remove_all(dir);
}

// An export over an existing file asks first: the file stays as it was until a second Enter on
// the same name. The window then says where the file went, after the prompt has gone.
TEST_F(MainTest, CtrlEAsksBeforeReplacingAFileAndSaysWhereItWrote) {
  char tmpl[] = "/tmp/lumora-export-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  for (int i = 0; i < 30; ++i) post(frame_json(0, i));
  auto all_in = [&] { return main->flm_sessions.count("0") && frames("0") == 30; };
  for (int k = 0; k < 1000 && !all_in(); ++k) main->drain_messages();
  ASSERT_TRUE(all_in());
  const std::string path = dir + "/frames.csv";
  std::ofstream(path) << "mine\n";
  auto contents = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };

  app.key('E', true);
  ASSERT_TRUE(main->export_prompt && main->export_prompt->open());
  const std::shared_ptr<TextPrompt> first = main->export_prompt;
  auto& prompt = *first;
  prompt.field()->text(path);
  app.key(display::Keyboard::ENTER);
  EXPECT_TRUE(prompt.open());
  EXPECT_TRUE(prompt.asking());
  EXPECT_NE(prompt.message()->text().find(path + " exists"), std::string::npos) << prompt.message()->text();
  EXPECT_EQ(contents(), "mine\n");
  // Another name withdraws the question and writes at once.
  const std::string other = dir + "/other.csv";
  prompt.field()->setSelection(0, prompt.field()->length());
  app.type(other);
  EXPECT_FALSE(prompt.asking());
  app.key(display::Keyboard::ENTER);
  EXPECT_FALSE(prompt.open());
  EXPECT_TRUE(std::filesystem::exists(other));
  // The window says where it wrote, in the prompt's place, while the prompt has gone.
  EXPECT_EQ(prompt.message()->text().rfind("Wrote frames 1-30 as CSV (", 0), 0u) << prompt.message()->text();
  EXPECT_NE(prompt.message()->text().find(") to " + other), std::string::npos) << prompt.message()->text();
  EXPECT_TRUE(prompt.message()->stage());
  EXPECT_EQ(contents(), "mine\n");

  // Over the existing file: asked, then confirmed by a second Enter.
  app.key('E', true);
  ASSERT_TRUE(main->export_prompt->open());
  EXPECT_FALSE(prompt.message()->stage());  // the last note made way
  const std::shared_ptr<TextPrompt> second = main->export_prompt;
  auto& again = *second;
  again.field()->text(path);
  app.key(display::Keyboard::ENTER);
  ASSERT_TRUE(again.asking());
  EXPECT_EQ(contents(), "mine\n");
  app.key(display::Keyboard::ENTER);
  EXPECT_FALSE(again.open());
  EXPECT_EQ(contents().rfind("frame,id,", 0), 0u);
  EXPECT_NE(again.message()->text().find(" to " + path), std::string::npos);

  // A folder is no file to write.
  app.advance(600);
  app.key('E', true);
  main->export_prompt->field()->text(dir + "/x.csv");
  std::filesystem::create_directories(dir + "/x.csv");
  app.key(display::Keyboard::ENTER);
  EXPECT_TRUE(main->export_prompt->open());
  EXPECT_FALSE(main->export_prompt->asking());
  EXPECT_NE(main->export_prompt->message()->text().find("is a folder"), std::string::npos);
  std::filesystem::remove_all(dir);
}

// While a player is recorded, the captures line counts the capture being written, not only the
// captures the folder held at the last look at its size limit.
TEST(MainCaptures, TheCaptureLineCountsCapturesBeingRecorded) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "lumora-main-usage-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(pattern.data()));
  const std::string home = pattern;
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  {
    HeadlessApp app{1280, 1024, 0x333333};
    Main::listen_host = "127.0.0.1";
    Main::listen_port = 0;
    auto main = Main::create(app.stage_ptr());
    app.stage().addChild(main);
    ASSERT_NE(main->gui->capture_usage(), nullptr);
    EXPECT_EQ(main->gui->capture_usage()->text().rfind("Captures: 0 kB of", 0), 0u);
    testing_support::TinyStream t;
    t.value(".swf.name", "Test.swf");
    for (int k = 0; k < 20000; ++k) t.span(".as.work", 50, 50).time(".enter", 50);
    sys::TcpStream player = sys::TcpStream::connect("127.0.0.1", main->listener->bound_port());
    player.write_all(t.bytes.data(), t.bytes.size());
    // The player stays connected: its capture is live.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto counted = [&] { return main->gui->capture_usage()->text().rfind("Captures: 0 kB of", 0) != 0; };
    while (!counted() && std::chrono::steady_clock::now() < deadline) {
      app.app->run_frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(counted()) << main->gui->capture_usage()->text();
    ASSERT_FALSE(main->flm_sessions.empty());
    EXPECT_TRUE(main->flm_sessions.begin()->second->connected());
    app.stage().removeChild(main.get());
    main.reset();
    Main::listen_host = "0.0.0.0";
  }
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}
