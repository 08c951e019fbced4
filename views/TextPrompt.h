// A one-line question in the middle of the window: a caption, a text field and its button, on a dark backdrop.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display/DisplayObjectContainer.h"
#include "display/Shape.h"
#include "display/TextField.h"
#include "views/Util.h"

// Enter or the button submits the text. The handler's reply says what happens next: done (the
// prompt fades away, leaving its note in view for a few seconds when it gives one), wrong (the
// prompt shakes, shows why under the field and stays), or a question (shown under the field; a
// second Enter on the same text confirms it, any edit withdraws it). Escape closes the prompt.
// Keys typed into the field stay there: the graphs behind do not move. Tab completes the text
// when the prompt has a completer (a path, see complete_path).
class TextPrompt {
 public:
  struct Reply {
    enum class Kind { Done, Wrong, Ask };
    Kind kind = Kind::Done;
    std::string text;  // the note (Done), why (Wrong) or the question (Ask)

    static Reply done(std::string note = {}) { return {Kind::Done, std::move(note)}; }
    static Reply wrong(std::string why) { return {Kind::Wrong, std::move(why)}; }
    static Reply ask(std::string question) { return {Kind::Ask, std::move(question)}; }
  };
  // `confirmed`: the text is the one a question was asked about, and Enter was pressed again.
  using Submit = std::function<Reply(const std::string& text, bool confirmed)>;
  // What Tab makes of the field's text: the longer text, and the names it could go on with
  // when they part (shown under the field).
  struct Completion {
    std::string text;
    std::vector<std::string> choices;
  };
  using Complete = std::function<Completion(const std::string& text)>;

  static constexpr std::uint32_t WRONG_COLOR = 0xff7766;
  static constexpr std::uint32_t ASK_COLOR = 0xffcc66;
  static constexpr std::uint32_t NOTE_COLOR = 0x99dd88;
  static constexpr std::uint32_t CHOICES_COLOR = 0xaaaaaa;
  // How long a done note stays in view before it fades.
  static constexpr double NOTE_SECONDS = 4;

  // Shows the prompt centred on the container's origin (the window's centre) and gives the field
  // the keyboard, its caret at the end of `text` (the end of a long offered path in view).
  static std::shared_ptr<TextPrompt> show(display::DisplayObjectContainer& parent, const std::string& caption,
                                          const std::string& text, int field_width, Submit submit,
                                          Complete complete = nullptr);
  // Takes the prompt and its note away at once.
  void close();
  bool open() const { return _open; }
  // Gives the field the keyboard again (a second request while it is shown).
  void focus();
  const std::shared_ptr<display::TextField>& field() const { return _input.input; }
  const std::shared_ptr<display::TextField>& message() const { return _message; }
  // Whether a question waits for its confirming Enter.
  bool asking() const { return _asked; }
  // What the caller's Enter/button would do with the field's text now.
  void submit();
  // What Tab does: completes the field's text with the completer, the caret at its end.
  void complete();

  // Completes the path `text` to the longest beginning that every name in its folder sharing
  // its last part has; a folder named whole gets its "/". `~/` is the home folder and a relative
  // path starts in `base` (both kept as typed). Hidden names take part only after a typed dot.
  static Completion complete_path(const std::string& text, const std::string& base = {});

 private:
  TextPrompt() = default;
  void say(const std::string& text, std::uint32_t color);
  void release_keyboard();
  void withdraw_question();
  std::vector<std::shared_ptr<display::DisplayObject>> parts() const;

  display::DisplayObjectContainer* _parent = nullptr;
  std::shared_ptr<display::Shape> _backdrop;
  std::shared_ptr<display::TextField> _caption, _message;
  Util::Input _input;
  Submit _submit;
  Complete _complete;
  bool _open = false;
  bool _asked = false;
  std::string _asked_about;  // the text the question is about
};
