// Text fields: embedded fonts, metrics, format ranges, and editing an input field.
#include <gtest/gtest.h>

#include <vector>

#include "display/Assets.h"
#include "display/Font.h"
#include "display/KeyboardEvent.h"
#include "display/Keyboard.h"
#include "display/TextField.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::channel;
using testing_display::HeadlessApp;

namespace {

std::shared_ptr<TextField> label(const std::string& text, double size, const char* font = "Droid Sans") {
  auto tf = TextField::create();
  tf->defaultTextFormat(TextFormat(font, size, 0xffffff));
  tf->embedFonts(true);
  tf->text(text);
  return tf;
}

}  // namespace

TEST(Text, EmbeddedFontsAreServedUnderTheirAssetNames) {
  auto regular = Assets::getFont("assets/DroidSans.ttf");
  auto bold = Assets::getFont("assets/DroidSans-Bold.ttf");
  ASSERT_TRUE(regular);
  ASSERT_TRUE(bold);
  EXPECT_EQ(regular->fontName(), "Droid Sans");
  EXPECT_EQ(bold->fontName(), "Droid Sans Bold");
  EXPECT_EQ(Assets::getFont("assets/DroidSans.ttf"), regular);  // loaded once
  EXPECT_EQ(Assets::getFont("assets/Nope.ttf"), nullptr);
  EXPECT_EQ(Font::find("Courier"), Font::default_font());
}

TEST(Text, MetricsGrowWithTextSizeAndBoldness) {
  auto a = label("Framerate", 12);
  auto b = label("Framerate", 24);
  auto c = label("Framerate", 12, "Droid Sans Bold");
  EXPECT_GT(a->textWidth(), 30);
  EXPECT_LT(a->textWidth(), 80);
  EXPECT_NEAR(b->textWidth(), 2 * a->textWidth(), 0.5);
  EXPECT_GT(c->textWidth(), a->textWidth());
  EXPECT_NEAR(a->textHeight(), 12 * 1.36, 1.0);
  auto two = label("one\ntwo", 12);
  EXPECT_NEAR(two->textHeight(), 2 * a->textHeight(), 0.01);
  auto empty = label("", 12);
  EXPECT_EQ(empty->textWidth(), 0);
  EXPECT_NEAR(empty->textHeight(), a->textHeight(), 0.01);  // one empty line
}

TEST(Text, FormatRanges) {
  auto tf = label("v 0.1 - Beta", 14);
  TextFormat grey;
  grey.color = 0x777777;
  tf->setTextFormat(grey, 6, tf->length());
  EXPECT_EQ(tf->getTextFormat(5).color.value(), 0xffffffu);
  EXPECT_EQ(tf->getTextFormat(6).color.value(), 0x777777u);
  EXPECT_EQ(tf->getTextFormat(6).size.value(), 14);  // unset properties stay

  // A range that starts at -1 (a search that found nothing) changes nothing.
  auto v = label("v 0.1 Beta", 14);
  v->setTextFormat(grey, -1, v->length());
  for (int i = 0; i < v->length(); ++i) EXPECT_EQ(v->getTextFormat(i).color.value(), 0xffffffu);
  // Both -1: the whole text; only the end -1: one character; an end past the text is clipped.
  v->setTextFormat(TextFormat({}, {}, 0x111111), 2);
  EXPECT_EQ(v->getTextFormat(2).color.value(), 0x111111u);
  EXPECT_EQ(v->getTextFormat(3).color.value(), 0xffffffu);
  v->setTextFormat(TextFormat({}, {}, 0x222222), 8, 99);
  EXPECT_EQ(v->getTextFormat(9).color.value(), 0x222222u);
  v->setTextFormat(TextFormat({}, {}, 0x333333));
  EXPECT_EQ(v->getTextFormat(0).color.value(), 0x333333u);
}

TEST(Text, DrawsGlyphsInItsColourInsideItsBox) {
  HeadlessApp t(200, 50, 0x000000);
  auto tf = label("MMMM", 20);
  tf->width(tf->textWidth() + 4);
  tf->height(tf->textHeight() + 4);
  t.stage().addChild(tf);
  int lit = 0;
  for (int x = 0; x < 200; ++x)
    for (int y = 0; y < 50; ++y)
      if (channel(t.pixel(x, y), 0) > 128) {
        ++lit;
        EXPECT_LT(x, tf->width() + 1);
      }
  EXPECT_GT(lit, 100);
}

TEST(Text, InputTakesFocusTypingBackspaceAndEnterAsKeyDown) {
  HeadlessApp t;
  auto tf = label("ab", 12);
  tf->type(TextField::INPUT);
  tf->width(100);
  tf->height(20);
  t.stage().addChild(tf);
  std::vector<unsigned> keys;
  tf->addEventListener(KeyboardEvent::KEY_DOWN, Listener([&](Event& e) { keys.push_back(e.as<KeyboardEvent>().keyCode); }));
  int stage_keys = 0;
  t.stage().addEventListener(KeyboardEvent::KEY_DOWN, Listener([&](Event&) { ++stage_keys; }));
  t.click(10, 10);
  EXPECT_EQ(t.stage().focus(), tf.get());
  t.type("cd");
  EXPECT_EQ(tf->text(), "abcd");
  t.key(Keyboard::BACKSPACE);
  EXPECT_EQ(tf->text(), "abc");
  t.key(Keyboard::HOME);
  t.type("<");
  EXPECT_EQ(tf->text(), "<abc");
  t.key(Keyboard::ENTER);
  EXPECT_EQ(tf->text(), "<abc");  // one line: Enter inserts nothing
  EXPECT_EQ(keys, (std::vector<unsigned>{8, 36, 13}));
  EXPECT_EQ(stage_keys, 3);  // and they bubble to the stage
  t.type("\xc3\xa9");  // UTF-8 text
  EXPECT_EQ(tf->text(), "<\xc3\xa9" "abc");

  // A press elsewhere takes the focus away; keys then go to the stage alone.
  t.click(300, 250);
  EXPECT_EQ(t.stage().focus(), nullptr);
  t.type("zz");
  EXPECT_EQ(tf->text(), "<\xc3\xa9" "abc");
  t.key(Keyboard::A, true);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(stage_keys, 4);
}

TEST(Text, BrokenUtf8ShowsAReplacementCharacter) {
  auto tf = label("a\xff" "b", 12);
  EXPECT_EQ(tf->length(), 3);
  EXPECT_EQ(tf->text(), "a\xef\xbf\xbd" "b");
}

// Ctrl+A selects the whole text; what is typed or erased then replaces the selection; Shift with
// the arrows and Home/End moves one end of it, and an arrow alone collapses it.
TEST(Text, InputSelectsAllAndTypingReplacesTheSelection) {
  HeadlessApp t;
  auto tf = label("/tmp/old-name.csv", 12);
  tf->type(TextField::INPUT);
  tf->width(300);
  tf->height(20);
  t.stage().addChild(tf);
  t.stage().focus(tf);
  tf->setSelection(tf->length(), tf->length());
  t.key(Keyboard::A, true);
  EXPECT_EQ(tf->selectionBeginIndex(), 0);
  EXPECT_EQ(tf->selectionEndIndex(), tf->length());
  EXPECT_EQ(tf->caretIndex(), tf->length());
  t.type("x");
  EXPECT_EQ(tf->text(), "x");
  EXPECT_EQ(tf->selectionBeginIndex(), tf->selectionEndIndex());

  struct Case {
    const char* what;
    std::vector<std::pair<unsigned, bool>> keys;  // code, shift (after Ctrl+A on "abcdef")
    const char* typed;
    const char* text;
  } cases[] = {
      {"backspace", {{Keyboard::BACKSPACE, false}}, "", ""},
      {"delete", {{Keyboard::DELETE, false}}, "", ""},
      {"left collapses to the start", {{Keyboard::LEFT, false}}, "<", "<abcdef"},
      {"right collapses to the end", {{Keyboard::RIGHT, false}}, ">", "abcdef>"},
      {"shift+left shrinks it", {{Keyboard::LEFT, true}, {Keyboard::LEFT, true}}, "_", "_ef"},
      {"shift+home from the end", {{Keyboard::END, false}, {Keyboard::LEFT, false}, {Keyboard::HOME, true}}, "", "f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tf->text("abcdef");
    t.key(Keyboard::A, true);
    for (auto [code, shift] : c.keys) t.key(code, false, shift);
    if (*c.typed) t.type(c.typed);
    else if (c.keys.back().first != Keyboard::BACKSPACE && c.keys.back().first != Keyboard::DELETE) t.key(Keyboard::BACKSPACE);
    EXPECT_EQ(tf->text(), c.text);
  }
  // Ctrl+A on a field without the keyboard changes nothing there.
  tf->text("abc");
  tf->setSelection(1, 1);
  t.stage().focus(nullptr);
  t.key(Keyboard::A, true);
  EXPECT_EQ(tf->selectionBeginIndex(), 1);
}

// A one-line input narrower than its text scrolls to keep the caret in view: a long text shows
// its end while the caret is there, what is typed shows, and Home brings the start back.
TEST(Text, ALongInputScrollsToItsCaret) {
  HeadlessApp t(400, 60);
  auto tf = label(std::string(60, 'm'), 14);
  tf->type(TextField::INPUT);
  tf->width(120);
  tf->height(24);
  t.stage().addChild(tf);
  t.stage().focus(tf);
  const double room = tf->width() - 2 * TextField::GUTTER - 1;
  ASSERT_GT(tf->textWidth(), 3 * room);
  // The caret at the end: the end is in view, the field scrolled by the text's overflow.
  tf->setSelection(tf->length(), tf->length());
  EXPECT_DOUBLE_EQ(tf->scrollH(), tf->maxScrollH());
  EXPECT_NEAR(tf->maxScrollH(), tf->textWidth() - room, 0.001);
  // Typed text at the end shows: the text's new end is in view.
  t.type("iii");
  EXPECT_DOUBLE_EQ(tf->scrollH(), tf->maxScrollH());
  // Home shows the start; moving right within the box does not scroll.
  t.key(Keyboard::HOME);
  EXPECT_EQ(tf->scrollH(), 0);
  t.key(Keyboard::RIGHT);
  EXPECT_EQ(tf->scrollH(), 0);
  // Spaces and then a word: with the caret at the end, the word is drawn inside the box.
  tf->text(std::string(50, ' ') + "mmmmmm");
  tf->setSelection(tf->length(), tf->length());
  EXPECT_GT(tf->scrollH(), 0);
  int lit = 0;
  for (int y = 2; y < 22; ++y)
    for (int x = 2; x < 118; ++x) lit += channel(t.pixel(x, y), 8) > 0x80;
  EXPECT_GT(lit, 40);
  // A field that is not an input never scrolls.
  auto plain = label(std::string(60, 'm'), 14);
  plain->width(120);
  EXPECT_EQ(plain->scrollH(), 0);
}
