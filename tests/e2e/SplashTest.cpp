// The launcher: its timing and version line on a manual clock, the profiler's start from a
// folder whose name a shell would misread, and the real program in a window on the X display.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "display/Font.h"
#include "splash/Main.h"
#include "splash/ProfilerLauncher.h"
#include "splash/Splash.h"
#include "tests/display/HeadlessApp.h"
#include "tests/e2e/ChildProcess.h"
#include "tests/e2e/Pixels.h"
#include "tests/e2e/WindowShot.h"
#include "tests/e2e/ScreenPointer.h"

namespace fs = std::filesystem;

namespace {

const std::string ARTIFACTS = LUMORA_ARTIFACT_DIR;
// A name a shell would split at the space and run the part after the semicolon of.
const std::string AWKWARD_FOLDER = "lumora test;touch injected;dir 'q'";

// A folder of its own under the system's temporary folder, removed at the end.
struct TempFolder {
  fs::path root;
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "lumora-splash-XXXXXX").string();
    root = mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Stands in for the profiler: notes how it was started, then ends at once.
void write_fake_profiler(const fs::path& path) {
  std::ofstream f(path);
  f << "#!/bin/sh\n"
       "here=$(dirname \"$0\")\n"
       "{ echo \"args=$#\"; echo \"pid=$$\"; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\";\n"
       "  echo \"stdin=$(readlink /proc/$$/fd/0)\"; echo \"cwd=$(pwd)\"; } > \"$here/started.tmp\"\n"
       "mv \"$here/started.tmp\" \"$here/started\"\n";
  f.close();
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// The fake's notes as key=value pairs; empty until it has run.
std::map<std::string, std::string> wait_for_notes(const fs::path& folder, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::map<std::string, std::string> notes;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(folder / "started")) {
      std::istringstream in(ChildProcess::read_file((folder / "started").string()));
      for (std::string line; std::getline(in, line);)
        if (auto eq = line.find('='); eq != std::string::npos) notes[line.substr(0, eq)] = line.substr(eq + 1);
      return notes;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return notes;
}

void pressed_headless(testing_display::HeadlessApp& h, double x, double y) {
  h.down(x, y);
  h.up(x, y);
}

}  // namespace

// ---------------------------------------------------------------- on a manual clock

TEST(SplashLauncher, VersionLineIsSetInTheMonospaceFaceAndPlacedNearTheBottomMiddle) {
  testing_display::HeadlessApp h(splash::Splash::WIDTH, splash::Splash::HEIGHT);
  auto m = splash::Main::create([] { return std::string(); });
  h.stage().addChild(m);

  auto& v = *m->version_line;
  // The project's version, as --version and the package say it.
  EXPECT_EQ(v.text(), "v " LUMORA_PROJECT_VERSION);
  EXPECT_DOUBLE_EQ(v.width(), v.textWidth() * 1.1);
  EXPECT_DOUBLE_EQ(v.x(), 295 - v.width() * 0.5);
  EXPECT_DOUBLE_EQ(v.y(), 600 - v.textHeight() * 2.25);
  // No " - " in the text, so the grey second format touches nothing.
  for (int i = 0; i < v.length(); ++i) EXPECT_EQ(v.getTextFormat(i).color.value_or(0), 0xeeeeeeu) << i;

  // "Courier" is the embedded Liberation Mono, not the sans-serif label font.
  ASSERT_NE(display::Font::find(splash::Splash::VERSION_FONT), display::Font::default_font());
  auto measure = [](const char* text) {
    auto t = display::TextField::create();
    t->defaultTextFormat(display::TextFormat(splash::Splash::VERSION_FONT, 14));
    t->text(text);
    return t->textWidth();
  };
  EXPECT_NEAR(measure("iiiiiiii"), measure("MMMMMMMM"), 0.01);

  // The picture is the embedded 590 x 600 JPEG at the origin, behind the version line.
  ASSERT_TRUE(m->picture->bitmapData());
  EXPECT_EQ(m->picture->bitmapData()->width(), 590);
  EXPECT_EQ(m->picture->bitmapData()->height(), 600);
  EXPECT_EQ(m->getChildIndex(m->picture.get()), 0);
  EXPECT_LT(m->getChildIndex(m->picture.get()), m->getChildIndex(m->version_line.get()));
}

TEST(SplashLauncher, StartsTheProfilerAfterTwoSecondsAndEndsAQuarterSecondLater) {
  testing_display::HeadlessApp h(splash::Splash::WIDTH, splash::Splash::HEIGHT);
  int starts = 0;
  h.stage().addChild(splash::Main::create([&] {
    ++starts;
    return std::string();
  }));
  h.advance(1999);
  EXPECT_EQ(starts, 0);
  h.advance(1);
  EXPECT_EQ(starts, 1);
  h.advance(249);
  EXPECT_FALSE(h.app->quitting());
  h.advance(1);
  EXPECT_TRUE(h.app->quitting());
  // A press after the launch starts nothing more.
  pressed_headless(h, 295, 300);
  EXPECT_EQ(starts, 1);
}

TEST(SplashLauncher, APressStartsTheProfilerAtOnceAndOnlyOnce) {
  testing_display::HeadlessApp h(splash::Splash::WIDTH, splash::Splash::HEIGHT);
  int starts = 0;
  auto m = splash::Main::create([&] {
    ++starts;
    return std::string();
  });
  h.stage().addChild(m);
  h.advance(500);
  // A press on the version line reaches the launcher as well as one on the picture.
  pressed_headless(h, m->version_line->x() + 10, m->version_line->y() + 8);
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(h.app->quitting());
  h.advance(1);
  EXPECT_TRUE(h.app->quitting());
  h.app->resume();
  pressed_headless(h, 100, 100);
  h.advance(2000);  // past the 2 s timer, which still runs
  EXPECT_EQ(starts, 1);
}

TEST(SplashLauncher, AFailedStartIsShownOverThePictureUntilAClick) {
  // Both ways in: the timer, and a press (which must not also count as the closing click).
  for (bool by_press : {false, true}) {
    SCOPED_TRACE(by_press ? "by press" : "by timer");
    testing_display::HeadlessApp h(splash::Splash::WIDTH, splash::Splash::HEIGHT);
    const std::string why = "cannot start /home/someone/" + std::string(120, 'x') +
                            "/lumoraMain: No such file or directory";
    int starts = 0;
    auto m = splash::Main::create([&] {
      ++starts;
      return why;
    });
    h.stage().addChild(m);
    if (by_press) {
      h.advance(300);
      pressed_headless(h, 295, 300);
    } else {
      h.advance(2000);
    }
    ASSERT_TRUE(m->failure);
    EXPECT_EQ(m->failure->parent(), m.get());
    h.advance(10000);
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(h.app->quitting());

    // A long path is shortened in its middle; the reason at its end stays readable.
    std::string detail;
    for (int i = 0; i < m->failure->numChildren(); ++i)
      if (auto* t = dynamic_cast<display::TextField*>(m->failure->getChildAt(i).get());
          t && t->text().find("No such file") != std::string::npos)
        detail = t->text();
    EXPECT_NE(detail.find("\u2026"), std::string::npos) << detail;
    EXPECT_EQ(detail.rfind("cannot start /home", 0), 0u) << detail;
    EXPECT_TRUE(detail.ends_with("/lumoraMain: No such file or directory")) << detail;

    pressed_headless(h, 295, 100);
    EXPECT_TRUE(h.app->quitting());
  }
}

// ---------------------------------------------------------------- starting the profiler

TEST(ProfilerLauncher, StartsTheProgramByItsPathWithNoShellAndInASessionOfItsOwn) {
  TempFolder tmp;
  fs::path folder = tmp.root / AWKWARD_FOLDER;
  fs::create_directories(folder);
  write_fake_profiler(folder / "lumoraMain");
  fs::path before = fs::current_path();
  fs::current_path(tmp.root);

  EXPECT_EQ(splash::ProfilerLauncher::start((folder / "lumoraMain").string()), "");
  auto notes = wait_for_notes(folder, 60);
  fs::current_path(before);
  ASSERT_FALSE(notes.empty()) << "the fake profiler did not run";
  EXPECT_EQ(notes["args"], "0");
  EXPECT_EQ(notes["sid"], notes["pid"]) << "not the leader of a session of its own";
  EXPECT_EQ(notes["stdin"], "/dev/null");
  EXPECT_FALSE(fs::exists(tmp.root / "injected"));
  EXPECT_FALSE(fs::exists(folder / "injected"));
}

TEST(ProfilerLauncher, SaysWhyWhenThereIsNothingToStart) {
  TempFolder tmp;
  fs::create_directories(tmp.root / "not-executable");
  std::ofstream(tmp.root / "not-executable" / "lumoraMain") << "#!/bin/sh\n";
  fs::permissions(tmp.root / "not-executable" / "lumoraMain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(tmp.root / "a-folder" / "lumoraMain");
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {(tmp.root / "missing" / "lumoraMain").string(), "No such file or directory"},
      {(tmp.root / "not-executable" / "lumoraMain").string(), "Permission denied"},
      {(tmp.root / "a-folder" / "lumoraMain").string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string why = splash::ProfilerLauncher::start(c.path);
    EXPECT_NE(why.find(c.path), std::string::npos) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  EXPECT_NE(splash::ProfilerLauncher::start("").find("own folder"), std::string::npos);
}

// ---------------------------------------------------------------- the program in a real window

namespace {

// lumoraSplash copied into `folder`, started there and found on the screen.
struct SplashWindow {
  ChildProcess process;
  ScreenPointer::Place place;
  std::string out_path, err_path;

  // False (with a failure recorded) when it did not start or show its window.
  bool start(const fs::path& folder, const std::string& name) {
    fs::copy_file(LUMORA_SPLASH_EXE, folder / "lumoraSplash", fs::copy_options::overwrite_existing);
    fs::permissions(folder / "lumoraSplash", fs::perms::owner_all);
    out_path = ARTIFACTS + "/" + name + ".out.log";
    err_path = ARTIFACTS + "/" + name + ".err.log";
    std::string error;
    if (!process.start({(folder / "lumoraSplash").string()}, ChildProcess::environment({}), out_path, err_path,
                       error)) {
      ADD_FAILURE() << "cannot start lumoraSplash: " << error;
      return false;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (ScreenPointer::find_window(process.pid(), "Lumora", place, error)) return true;
      if (!process.running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << error << "\n" << log();
    return false;
  }
  std::string log() const { return ChildProcess::read_file(out_path) + ChildProcess::read_file(err_path); }
  bool click(int x, int y) {
    std::string error;
    bool ok = ScreenPointer::click(place.x + x, place.y + y, error);
    if (!ok) ADD_FAILURE() << error;
    return ok;
  }
};

// A screenshot of the launcher once it has drawn its first frame (and `also` holds for it), within
// a generous limit; when the limit passes, the last one is kept for the checks to fail on.
bool shoot(WindowShot& shot, const std::string& file, const std::function<bool(const WindowShot&)>& also = {}) {
  bool drawn = wait_for_shot(shot, "Lumora", 60, [&](const WindowShot& w) {
    return w.width() == 590 && count_near(w, 0, 0, 590, 600, 0x000000, 2) < 1000 && (!also || also(w));
  });
  if (shot.width()) {
    shot.write_png(ARTIFACTS + "/" + file);
    std::cout << "screenshot: " << ARTIFACTS << "/" << file << "\n";
  }
  if (!drawn && (!shot.width() || count_near(shot, 0, 0, 590, 600, 0x000000, 2) >= 1000)) {
    ADD_FAILURE() << "no drawn launcher window";
    return false;
  }
  return true;
}

}  // namespace

TEST(SplashWindow, ShowsTheSplashThenStartsTheProfilerBesideItAndEnds) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  fs::create_directories(ARTIFACTS);
  TempFolder tmp;
  fs::path folder = tmp.root / AWKWARD_FOLDER;
  fs::create_directories(folder);
  write_fake_profiler(folder / "lumoraMain");

  SplashWindow w;
  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.start(folder, "splash_timer"));
  EXPECT_EQ(w.place.width, 590);
  EXPECT_EQ(w.place.height, 600);
  WindowShot shot;
  ASSERT_TRUE(shoot(shot, "splash.png"));
  // Not yet: the profiler starts two seconds after the window opens, so never this soon after
  // the launcher itself started. (Later than that, on a busy machine, there is nothing to see.)
  if (std::chrono::steady_clock::now() - started_at < std::chrono::milliseconds(1500)) {
    EXPECT_FALSE(fs::exists(folder / "started"));
  }
  // The version line in its light grey near the bottom middle, with the picture's plain dark
  // band beside it; the frame bars of the picture in the activity colours above.
  EXPECT_GT(count_near(shot, 245, 555, 345, 592, 0xeeeeee, 40), 40);
  EXPECT_EQ(count_near(shot, 0, 555, 200, 592, 0xeeeeee, 60), 0);
  EXPECT_GT(count_near(shot, 55, 100, 535, 318, 0x2288CC, 30), 2000);
  EXPECT_GT(count_near(shot, 55, 100, 535, 318, 0x66AA66, 30), 1000);
  EXPECT_GT(count_near(shot, 100, 360, 490, 450, 0xf2f4f6, 30), 1500);  // "Lumora"

  auto notes = wait_for_notes(folder, 60);
  ASSERT_FALSE(notes.empty()) << w.log();
  EXPECT_EQ(notes["args"], "0");
  EXPECT_EQ(notes["sid"], notes["pid"]);
  EXPECT_EQ(fs::path(notes["cwd"]), folder);  // the launcher's own folder
  int code = -1;
  ASSERT_TRUE(w.process.wait(60, code)) << "the launcher did not end";
  EXPECT_EQ(code, 0);
  EXPECT_NE(w.log().find("Starting lumoraMain after 2 s"), std::string::npos) << w.log();
  EXPECT_FALSE(fs::exists(tmp.root / "injected"));
  EXPECT_EQ(w.log().find("Sanitizer"), std::string::npos) << w.log();
}

TEST(SplashWindow, AClickStartsTheProfilerAtOnce) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  fs::create_directories(ARTIFACTS);
  TempFolder tmp;
  fs::path folder = tmp.root / AWKWARD_FOLDER;
  fs::create_directories(folder);
  write_fake_profiler(folder / "lumoraMain");

  SplashWindow w;
  ASSERT_TRUE(w.start(folder, "splash_click"));
  // Once it shows its picture, as a user would see it (a press in the first moments after the
  // window takes the focus is the window system's, not the launcher's).
  WindowShot shot;
  ASSERT_TRUE(shoot(shot, "splash_before_click.png"));
  ASSERT_TRUE(w.click(295, 300));
  auto notes = wait_for_notes(folder, 60);
  ASSERT_FALSE(notes.empty()) << w.log();
  EXPECT_EQ(notes["args"], "0");
  int code = -1;
  ASSERT_TRUE(w.process.wait(60, code)) << "the launcher did not end";
  EXPECT_EQ(code, 0);
  EXPECT_NE(w.log().find("Starting lumoraMain on a mouse press"), std::string::npos) << w.log();
  EXPECT_EQ(w.log().find("Sanitizer"), std::string::npos) << w.log();
}

TEST(SplashWindow, WithoutAProfilerBesideItSaysSoAndStaysUntilClicked) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test.sh starts one)";
  fs::create_directories(ARTIFACTS);
  TempFolder tmp;
  fs::path folder = tmp.root / AWKWARD_FOLDER;
  fs::create_directories(folder);

  SplashWindow w;
  ASSERT_TRUE(w.start(folder, "splash_missing"));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (w.log().find("Could not start the profiler") == std::string::npos && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(w.log().find("Could not start the profiler"), std::string::npos) << w.log();
  EXPECT_NE(w.log().find((folder / "lumoraMain").string() + ": No such file or directory"), std::string::npos)
      << w.log();
  // Once the window shows the message's box.
  WindowShot shot;
  ASSERT_TRUE(shoot(shot, "splash_missing.png", [](const WindowShot& w) {
    return count_near(w, 40, 232, 550, 356, 0x101215, 6) > 30000 && count_near(w, 37, 226, 553, 362, 0xDD5522, 40) > 800;
  }));
  EXPECT_GT(count_near(shot, 40, 232, 550, 356, 0x101215, 6), 30000);  // the message's box
  EXPECT_GT(count_near(shot, 50, 236, 400, 262, 0xffffff, 40), 150);   // its heading
  EXPECT_GT(count_near(shot, 37, 226, 553, 362, 0xDD5522, 40), 800);   // its frame

  // It stays: a second goes by (time passing is what is checked here) and it still runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(w.process.running()) << "the launcher ended before the click";
  ASSERT_TRUE(w.click(295, 450));
  int code = -1;
  ASSERT_TRUE(w.process.wait(60, code)) << "the click did not close the launcher";
  EXPECT_EQ(code, 1);
  EXPECT_EQ(w.log().find("Sanitizer"), std::string::npos) << w.log();
}
