// The text prompt: a long offered text shows its end, Ctrl+A and Tab in its field, a question that
// a second Enter confirms, and a note that stays in view after the prompt is done.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "display/Keyboard.h"
#include "display/KeyboardEvent.h"
#include "display/Sprite.h"
#include "tests/display/HeadlessApp.h"
#include "views/TextPrompt.h"
#include "views/Util.h"

namespace fs = std::filesystem;
using display::Keyboard;
using testing_display::HeadlessApp;

namespace {

struct Folder {
  std::string path;
  Folder() {
    char tmpl[] = "/tmp/lumora-prompt-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void file(const std::string& name) const { std::ofstream(path + "/" + name) << "x"; }
};

struct PromptTest : ::testing::Test {
  HeadlessApp app{1000, 600};
  std::shared_ptr<display::Sprite> middle = display::Sprite::create();
  std::vector<std::pair<std::string, bool>> submitted;  // text, confirmed
  TextPrompt::Reply reply;

  void SetUp() override {
    Util::stage = app.stage_ptr();
    middle->x(500);
    middle->y(300);
    app.stage().addChild(middle);
  }
  void TearDown() override { Util::stage = nullptr; }

  std::shared_ptr<TextPrompt> show(const std::string& text, TextPrompt::Complete complete = nullptr) {
    return TextPrompt::show(
        *middle, "Open: ", text, 300,
        [this](const std::string& t, bool confirmed) {
          submitted.emplace_back(t, confirmed);
          return reply;
        },
        std::move(complete));
  }
  void type(const std::string& text) { app.type(text); }
  void key(unsigned code, bool ctrl = false, bool shift = false) { app.key(code, ctrl, shift); }
};

}  // namespace

// A path longer than the field is offered with its end in view, and what is typed after it shows.
TEST_F(PromptTest, ALongOfferedPathShowsItsEndAndWhatIsTyped) {
  const std::string offered = "/home/someone/.local/share/lumora/captures/" + std::string(40, 'x') + "/";
  auto p = show(offered);
  auto& field = *p->field();
  ASSERT_EQ(app.stage().focus(), p->field().get());
  EXPECT_EQ(field.caretIndex(), field.length());
  ASSERT_GT(field.maxScrollH(), 0);
  EXPECT_DOUBLE_EQ(field.scrollH(), field.maxScrollH());
  type("game.amf");
  EXPECT_EQ(field.text(), offered + "game.amf");
  EXPECT_DOUBLE_EQ(field.scrollH(), field.maxScrollH());
  // Ctrl+A then typing replaces the whole offer.
  key(Keyboard::A, true);
  type("/tmp/a.amf");
  EXPECT_EQ(field.text(), "/tmp/a.amf");
  EXPECT_EQ(field.scrollH(), 0);
}

// Tab completes the field's path and lists the names it could go on with; other keys do not
// reach the stage.
TEST_F(PromptTest, TabCompletesThePath) {
  Folder f;
  f.file("capture-1.amf");
  f.file("capture-2.amf");
  int stage_keys = 0;
  display::Listener count([&](display::Event&) { ++stage_keys; });
  app.stage().addEventListener(display::KeyboardEvent::KEY_DOWN, count);
  auto p = show(f.path + "/ca", [](const std::string& t) { return TextPrompt::complete_path(t); });
  key(Keyboard::TAB);
  EXPECT_EQ(p->field()->text(), f.path + "/capture-");
  EXPECT_EQ(p->field()->caretIndex(), p->field()->length());
  EXPECT_NE(p->message()->text().find("capture-1.amf"), std::string::npos) << p->message()->text();
  EXPECT_NE(p->message()->text().find("capture-2.amf"), std::string::npos);
  type("2");
  key(Keyboard::TAB);
  EXPECT_EQ(p->field()->text(), f.path + "/capture-2.amf");
  EXPECT_EQ(stage_keys, 0);
  EXPECT_TRUE(p->open());
}

TEST(PathCompletion, LongestCommonBeginning) {
  Folder f;
  f.file("capture-1.amf");
  f.file("capture-2.amf");
  f.file("notes.txt");
  f.file(".hidden.amf");
  fs::create_directories(f.path + "/sub folder/inner");
  const std::string d = f.path + "/";
  struct Case {
    std::string text, base, want;
    std::vector<std::string> choices;
  } cases[] = {
      {d + "cap", "", d + "capture-", {"capture-1.amf", "capture-2.amf"}},
      {d + "capture-1", "", d + "capture-1.amf", {}},
      {d + "n", "", d + "notes.txt", {}},
      {d + "s", "", d + "sub folder/", {}},  // a folder named whole gets its slash
      {d + "sub folder/", "", d + "sub folder/inner/", {}},
      {d + "", "", d, {"capture-1.amf", "capture-2.amf", "notes.txt", "sub folder/"}},  // hidden names left out
      {d + ".h", "", d + ".hidden.amf", {}},
      {d + "zzz", "", d + "zzz", {}},  // nothing matches: unchanged
      {f.path + "/nowhere/x", "", f.path + "/nowhere/x", {}},
      {"cap", f.path, "capture-", {"capture-1.amf", "capture-2.amf"}},  // relative to the base
      {"sub folder/i", f.path, "sub folder/inner/", {}},
      {"", f.path, "", {"capture-1.amf", "capture-2.amf", "notes.txt", "sub folder/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " in " + c.base);
    TextPrompt::Completion got = TextPrompt::complete_path(c.text, c.base);
    EXPECT_EQ(got.text, c.want);
    EXPECT_EQ(got.choices, c.choices);
  }
  // "~/" is the home folder, and stays "~/" in the text.
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", f.path.c_str(), 1);
  EXPECT_EQ(TextPrompt::complete_path("~/no").text, "~/notes.txt");
  EXPECT_EQ(TextPrompt::complete_path("~").text, "~/");
  if (home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

// A question waits for a second Enter on the same text; an edit withdraws it.
TEST_F(PromptTest, AQuestionIsConfirmedByASecondEnterOnTheSameText) {
  auto p = show("/tmp/out.csv");
  reply = TextPrompt::Reply::ask("/tmp/out.csv exists. Enter again replaces it; another name keeps it.");
  key(Keyboard::ENTER);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_FALSE(submitted.back().second);
  EXPECT_TRUE(p->open());
  EXPECT_TRUE(p->asking());
  EXPECT_EQ(p->message()->text(), reply.text);
  EXPECT_EQ(p->message()->getTextFormat(0).color.value(), TextPrompt::ASK_COLOR);

  // An edit withdraws it: the next Enter asks afresh about the new text.
  type("x");
  EXPECT_FALSE(p->asking());
  EXPECT_EQ(p->message()->text(), " ");
  key(Keyboard::BACKSPACE);
  key(Keyboard::ENTER);
  ASSERT_EQ(submitted.size(), 2u);
  EXPECT_FALSE(submitted.back().second);

  // The second Enter on the text asked about confirms.
  reply = TextPrompt::Reply::done();
  key(Keyboard::ENTER);
  ASSERT_EQ(submitted.size(), 3u);
  EXPECT_EQ(submitted.back(), (std::pair<std::string, bool>{"/tmp/out.csv", true}));
  EXPECT_FALSE(p->open());
}

// A done reply with a note: the field goes and gives back the keyboard, the note stays in view for
// a few seconds and then goes too.
TEST_F(PromptTest, ANoteStaysInViewAfterThePromptIsDone) {
  auto p = show("/tmp/out.csv");
  reply = TextPrompt::Reply::done("Wrote frames 1-30 as CSV (1.2 kB) to /tmp/out.csv");
  key(Keyboard::ENTER);
  EXPECT_FALSE(p->open());
  EXPECT_EQ(app.stage().focus(), nullptr);
  EXPECT_EQ(p->message()->text(), reply.text);
  EXPECT_EQ(p->message()->getTextFormat(0).color.value(), TextPrompt::NOTE_COLOR);
  app.advance(1500);
  EXPECT_EQ(p->message()->parent(), middle.get());
  EXPECT_EQ(p->message()->alpha(), 1);
  EXPECT_EQ(p->field()->parent()->parent(), nullptr);  // the field's box has gone
  app.advance(TextPrompt::NOTE_SECONDS * 1000 + 1000);
  EXPECT_EQ(p->message()->parent(), nullptr);
  EXPECT_EQ(middle->numChildren(), 0);
}
