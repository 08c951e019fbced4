// A one-line question in the middle of the window: a caption, a text field and its button, on a dark backdrop.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "display/DisplayObjectContainer.h"
#include "display/Shape.h"
#include "display/TextField.h"
#include "views/Util.h"

// Enter or the button submits the text. The handler answers "" when it is done (the prompt then
// fades away) or what is wrong (the prompt shakes, shows the answer under the field and stays).
// Escape closes it. Keys typed into the field stay there: the graphs behind do not move.
class TextPrompt {
 public:
  using Submit = std::function<std::string(const std::string& text)>;

  // Shows the prompt centred on the container's origin (the window's centre) and gives the field
  // the keyboard.
  static std::shared_ptr<TextPrompt> show(display::DisplayObjectContainer& parent, const std::string& caption,
                                          const std::string& text, int field_width, Submit submit);
  void close();
  bool open() const { return _open; }
  // Gives the field the keyboard again (a second request while it is shown).
  void focus();
  const std::shared_ptr<display::TextField>& field() const { return _input.input; }
  const std::shared_ptr<display::TextField>& message() const { return _message; }
  // What the caller's Enter/button would do with the field's text now.
  void submit();

 private:
  TextPrompt() = default;
  void say(const std::string& why);
  void release_keyboard();

  display::DisplayObjectContainer* _parent = nullptr;
  std::shared_ptr<display::Shape> _backdrop;
  std::shared_ptr<display::TextField> _caption, _message;
  Util::Input _input;
  Submit _submit;
  bool _open = false;
};
