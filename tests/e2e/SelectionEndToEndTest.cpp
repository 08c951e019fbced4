// The profiler in a real window, used as a person does: a drag across the timing graph selects
// frames, the summary and the call tree fill, Tab shows the allocation tree.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <stdlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/ScreenPointer.h"
#include "tests/e2e/Pixels.h"
#include "tests/e2e/PrivateNetwork.h"
#include "tests/e2e/WindowShot.h"

namespace {

const std::string ARTIFACTS = LUMORA_ARTIFACT_DIR;

// A picture of the window once `done` holds for it (or a generous limit has passed: the last
// one is left for the checks to fail on), written to `path`.
template <class Done>
WindowShot shoot_when(const std::string& path, Done&& done) {
  WindowShot shot;
  wait_for_shot(shot, "Lumora", 60, done);
  EXPECT_GT(shot.width(), 0) << "no window";
  if (shot.width()) shot.write_png(path);
  std::cout << "screenshot: " << path << "\n";
  return shot;
}

// The summary (x 986..1274, y 56..404): rows with swatches and bars in the category colours.
int summary_rows(const WindowShot& shot, std::initializer_list<std::uint32_t> colours) {
  int rows = 0;
  for (std::uint32_t c : colours) rows += count_near(shot, 986, 56, 1274, 404, c, 2) > 20;
  return rows;
}
constexpr std::initializer_list<std::uint32_t> TIMING = {0x2288CCu, 0x66AA66u, 0xCCCC66u, 0xDD5522u, 0xAA4488u};
constexpr std::initializer_list<std::uint32_t> MEMORY = {0x227788u, 0x22AA99u, 0x11BB66u, 0x119944u, 0x667755u};

}  // namespace

TEST(SelectionEndToEnd, ADragSelectsFramesAndFillsTheSummaryAndTheTrees) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  NEEDS_FIXED_PORT(7934);  // where the player connects
  std::filesystem::create_directories(ARTIFACTS);
  const std::string log = ARTIFACTS + "/e2e_selection.log";
  // The profiler's home is a folder of the test's own: what it writes (the export below, and its
  // captures) lands there.
  char home_template[] = "/tmp/lumora-e2e-home-XXXXXX";
  const std::string home = mkdtemp(home_template);
  struct Remove {
    std::string dir;
    ~Remove() { std::filesystem::remove_all(dir); }
  } remove_home{home};
  ChildProcess profiler;
  std::string error;
  ASSERT_TRUE(profiler.start({LUMORA_MAIN_EXE},
                             ChildProcess::environment({"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}, {"HOME=" + home}),
                             log, log, error))
      << error;
  ASSERT_TRUE(wait_for_text(log, "Waiting for FLM on 7934...", 60)) << ChildProcess::read_file(log);

  // A heavy minute at full speed: frames, samples and allocations to select from.
  ChildProcess player;
  ASSERT_TRUE(player.start({LUMORA_FEED_EXE, "--heavy", "--fast", "--frames", "900"}, ChildProcess::environment({}),
                           "/dev/null", "/dev/null", error))
      << error;
  int code = -1;
  ASSERT_TRUE(player.wait(60, code));
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(wait_for_text(log, "GUI got new session: 0", 60)) << ChildProcess::read_file(log);
  // Every frame in, and drawn: the graphs stay as they are until the drag.
  ASSERT_TRUE(wait_for_text(log, "Session 0 ended: 900 frames", 60)) << ChildProcess::read_file(log);

  ScreenPointer::Place win;
  ASSERT_TRUE(ScreenPointer::find_window(profiler.pid(), "Lumora", win, error)) << error;
  // The timing graph spans x 206..974 and y 56..224 of the window, the memory graph y 236..404.
  WindowShot before = shoot_when(ARTIFACTS + "/e2e_before_selection.png", [](const WindowShot& w) {
    return count_color(w, 206, 56, 974, 224, 0x2288CC) > 200;
  });

  ASSERT_TRUE(ScreenPointer::drag(win.x + 320, win.y + 150, win.x + 700, win.y + 150, 12, 30, error)) << error;
  // The selection rectangle lightens the graphs between the ends of the drag; the summary and the
  // call tree fill.
  auto lighter = [&](const WindowShot& w, int y0, int y1) {
    return mean_brightness(w, 420, y0, 600, y1) > mean_brightness(before, 420, y0, 600, y1) + 15;
  };
  WindowShot shot = shoot_when(ARTIFACTS + "/e2e_selection.png", [&](const WindowShot& w) {
    return lighter(w, 58, 70) && lighter(w, 240, 250) && count_near(w, 986, 56, 1274, 404, 0xEEEEEE, 40) > 300 &&
           summary_rows(w, TIMING) >= 3 && summary_rows(w, MEMORY) >= 3 &&
           count_near(w, 206, 436, 1274, 1018, 0x66AADD, 40) > 300 && count_near(w, 206, 436, 1274, 1018, 0xEEEEEE, 40) > 300;
  });

  double inside = mean_brightness(shot, 420, 58, 600, 70), outside_before = mean_brightness(before, 420, 58, 600, 70);
  EXPECT_GT(inside, outside_before + 15) << "no selection rectangle over the timing graph";
  EXPECT_GT(mean_brightness(shot, 420, 240, 600, 250), mean_brightness(before, 420, 240, 600, 250) + 15)
      << "no selection rectangle over the memory graph";

  // The summary (x 986..1274, y 56..404): its texts, and rows with swatches and bars in the
  // category colours.
  EXPECT_GT(count_near(shot, 986, 56, 1274, 404, 0xEEEEEE, 40), 300) << "no summary figures";
  EXPECT_GE(summary_rows(shot, TIMING), 3);
  EXPECT_GE(summary_rows(shot, MEMORY), 3);

  // The call tree below (x 206..1274, y 436..1018): method names in their blue, and figures.
  EXPECT_GT(count_near(shot, 206, 436, 1274, 1018, 0x66AADD, 40), 300) << "no call-tree rows";
  EXPECT_GT(count_near(shot, 206, 436, 1274, 1018, 0xEEEEEE, 40), 300) << "no call-tree figures";

  // Tab: the allocation tree, its types in their teal.
  ASSERT_TRUE(ScreenPointer::key(profiler.pid(), "Lumora", XK_Tab, false, false, error)) << error;
  WindowShot memory = shoot_when(ARTIFACTS + "/e2e_memory_tab.png", [](const WindowShot& w) {
    return count_near(w, 206, 436, 1274, 1018, 0x227788, 30) > 40 && count_near(w, 206, 436, 1274, 1018, 0x66AADD, 40) > 100;
  });
  EXPECT_GT(count_near(memory, 206, 436, 1274, 1018, 0x227788, 30), 40) << "no allocation types";
  EXPECT_GT(count_near(memory, 206, 436, 1274, 1018, 0x66AADD, 40), 100) << "no allocation stacks";

  // Ctrl+E offers a file in the home folder after the session and the frames; Enter writes it,
  // and it reads back as a speedscope file with the selection's samples.
  ASSERT_TRUE(ScreenPointer::key(profiler.pid(), "Lumora", XK_e, false, true, error)) << error;
  // Enter goes to the prompt once it is drawn (in the middle of the window, on its dark backdrop).
  WindowShot prompt = shoot_when(ARTIFACTS + "/e2e_export_prompt.png", [](const WindowShot& w) {
    return count_near(w, 440, 490, 900, 530, 0x232323, 6) > 3000;
  });
  EXPECT_GT(count_near(prompt, 440, 490, 900, 530, 0x232323, 6), 3000) << "no prompt in the middle of the window";
  ASSERT_TRUE(ScreenPointer::key(profiler.pid(), "Lumora", XK_Return, false, false, error)) << error;
  ASSERT_TRUE(wait_for_text(log, "Exported frames", 60)) << ChildProcess::read_file(log);
  std::string exported;
  for (const auto& f : std::filesystem::directory_iterator(home))
    if (f.path().string().find(".speedscope.json") != std::string::npos) exported = f.path().string();
  ASSERT_FALSE(exported.empty()) << "no export in " << home;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.load(exported).get(doc), simdjson::SUCCESS) << exported;
  EXPECT_EQ(std::string_view(doc["$schema"]), "https://www.speedscope.app/file-format-schema.json");
  simdjson::dom::array profiles = doc["profiles"];
  EXPECT_EQ(std::string_view(profiles.at(0)["type"]), "sampled");
  EXPECT_GT(simdjson::dom::array(profiles.at(0)["samples"]).size(), 10u);

  ASSERT_TRUE(profiler.running());
  kill(profiler.pid(), SIGTERM);
  EXPECT_TRUE(profiler.wait(30, code));
  EXPECT_EQ(ChildProcess::read_file(log).find("Sanitizer"), std::string::npos) << ChildProcess::read_file(log);
}
