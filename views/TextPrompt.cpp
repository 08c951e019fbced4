/*
 * Puts a caption and a text field over a backdrop into a parent container and runs a small
 * dialogue on the text entered. Enter passes the text to the caller's submit callback, whose reply
 * either leaves the field open with a message, asks a question that a second Enter on the same
 * text confirms, or ends the prompt. Tab passes the text to the completion callback, for which
 * complete_path offers a file system version, and Escape closes without submitting. The open flag
 * gates submitting, completing and focusing, so a prompt that is fading out no longer reacts to
 * them.
 */
#include "views/TextPrompt.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "display/AEL.h"
#include "display/Event.h"
#include "display/Keyboard.h"
#include "display/KeyboardEvent.h"
#include "display/Stage.h"
#include "display/Tweener.h"

namespace {

// Names of a folder looked at for one completion: a folder of a million files must not stall
// the window on a key press.
constexpr std::size_t MOST_NAMES_LOOKED_AT = 20000;
// Names of the choices shown under the field; the rest are counted.
constexpr std::size_t CHOICES_SHOWN = 6;

// With eight choices this gives the first six names and then "(2 more)"; with none it gives an
// empty string.
std::string choices_text(const std::vector<std::string>& choices) {
  std::string out;
  for (std::size_t k = 0; k < choices.size() && k < CHOICES_SHOWN; ++k) out += (k ? "   " : "") + choices[k];
  if (choices.size() > CHOICES_SHOWN) out += "   (" + std::to_string(choices.size() - CHOICES_SHOWN) + " more)";
  return out;
}

}  // namespace

std::shared_ptr<TextPrompt> TextPrompt::show(display::DisplayObjectContainer& parent, const std::string& caption,
                                             const std::string& text, int field_width, Submit submit,
                                             Complete complete) {
  auto p = std::shared_ptr<TextPrompt>(new TextPrompt());
  p->_parent = &parent;
  p->_submit = std::move(submit);
  p->_complete = std::move(complete);
  // The listeners hold the prompt weakly, since it owns the field they hang on and a strong
  // pointer would form a cycle. The caller must therefore keep the returned pointer: once it is
  // gone, Enter, Tab and Escape do nothing.
  std::weak_ptr<TextPrompt> weak = p;
  p->_caption = Util::make_label(caption, 17);
  p->_input = Util::make_input(field_width, 17, 0xaaaaaa, text, [weak](const std::string&) {
    if (auto me = weak.lock()) me->submit();
  });
  auto& label = *p->_caption;
  // Centres caption and field as one row on x = 0. The sum is cut to a whole number before
  // halving, so 305.6 puts the caption at -152.5.
  label.x(static_cast<double>(static_cast<long>(-(label.width() + p->_input.bug))) * 0.5);
  label.y(-label.height() * 0.5);
  p->_input.cont->x(label.x() + label.width());
  p->_input.cont->y(label.y());
  p->_message = Util::make_label(" ", 12, WRONG_COLOR);
  p->_message->x(label.x());
  p->_message->y(label.y() + label.height() + 4);
  p->_backdrop = display::Shape::create();
  // Added first so that it lies beneath the other three.
  parent.addChild(p->_backdrop);
  parent.addChild(p->_caption);
  parent.addChild(p->_input.cont);
  parent.addChild(p->_message);
  p->say("", WRONG_COLOR);  // draws the backdrop
  display::AEL::add(p->_input.input, display::KeyboardEvent::KEY_DOWN, display::Listener([weak](display::Event& e) {
             // Runs before the checks, so that keys typed into the field don't bubble up to its
             // parents, even once the prompt has closed.
             e.stopPropagation();
             auto me = weak.lock();
             if (!me || !me->_open) return;
             const auto& k = e.as<display::KeyboardEvent>();
             if (k.keyCode == display::Keyboard::ESCAPE) me->close();
             else if (k.keyCode == display::Keyboard::TAB && !k.ctrlKey && !k.altKey) me->complete();
           }));
  // An edit withdraws a question about the text as it was: Enter then asks afresh.
  display::AEL::add(p->_input.input, display::Event::CHANGE, display::Listener([weak](display::Event&) {
             if (auto me = weak.lock(); me && me->_asked && me->_input.input->text() != me->_asked_about)
               me->withdraw_question();
           }));
  auto& field = *p->_input.input;
  field.setSelection(field.length(), field.length());
  // Must precede focus(), which does nothing while the prompt isn't open.
  p->_open = true;
  p->focus();
  return p;
}

void TextPrompt::focus() {
  if (Util::stage && _open) Util::stage->focus(_input.input);
}

// The line under the field, and the backdrop grown to hold it (a note may name a long path).
void TextPrompt::say(const std::string& text, std::uint32_t color) {
  _message->text(text.empty() ? " " : text);
  _message->textColor(color);
  _message->width(_message->textWidth() + 4);
  const auto& label = *_caption;
  // The wider of the two rows decides: a 400 wide caption and field with a 500 wide message give a
  // backdrop of 528, 14 spare on each side.
  const double width = std::max(label.width() + _input.bug, _message->width());
  auto& g = _backdrop->graphics();
  g.clear();
  g.beginFill(0x222222, 0.92);
  g.lineStyle(1, 0x555555);
  g.drawRoundRect(label.x() - 14, label.y() - 12, width + 28, label.height() + 24 + _message->height(), 8);
  g.endFill();
}

void TextPrompt::withdraw_question() {
  // Without a pending question the line under the field is left alone, so an error message stays
  // while the user corrects the text.
  if (!_asked) return;
  _asked = false;
  _asked_about.clear();
  say("", WRONG_COLOR);
}

std::vector<std::shared_ptr<display::DisplayObject>> TextPrompt::parts() const {
  return {_backdrop, _caption, _input.cont, _message};
}

void TextPrompt::submit() {
  if (!_open || !_submit) return;
  const std::string text = _input.input->text();
  // Confirmation counts only for the exact text the question was about; any other text is
  // submitted as new.
  const bool confirmed = _asked && text == _asked_about;
  Reply reply = _submit(text, confirmed);
  switch (reply.kind) {
    case Reply::Kind::Wrong:
      _asked = false;
      say(reply.text, WRONG_COLOR);
      Util::shake(_input.cont);
      return;
    case Reply::Kind::Ask:
      _asked = true;
      _asked_about = text;
      say(reply.text, ASK_COLOR);
      return;
    case Reply::Kind::Done:
      break;
  }
  // Cleared before the fade starts, so that another Enter during it can't submit twice.
  _open = false;
  _asked = false;
  release_keyboard();
  auto remove = [](const std::shared_ptr<display::DisplayObject>& o) {
    // The closure owns the object, which thus lives until its fade ends even if the prompt is
    // dropped. The parent is checked because close() may have removed it already.
    return [o]() {
      if (o->parent()) o->parent()->removeChild(o.get());
    };
  };
  if (reply.text.empty()) {
    for (const auto& o : parts()) Util::fade_away(o).then(remove(o));
    return;
  }
  // The question goes at once; its answer stays in view a while where the user was looking.
  say(reply.text, NOTE_COLOR);
  for (const auto& o : {std::static_pointer_cast<display::DisplayObject>(_caption),
                        std::static_pointer_cast<display::DisplayObject>(_input.cont)})
    Util::fade_away(o).then(remove(o));
  for (const auto& o : {std::static_pointer_cast<display::DisplayObject>(_backdrop),
                        std::static_pointer_cast<display::DisplayObject>(_message)})
    display::Tweener::tween(o, 0.4, {{"alpha", 0}}).delay(NOTE_SECONDS).onComplete(remove(o));
}

void TextPrompt::complete() {
  if (!_open || !_complete) return;
  auto& field = *_input.input;
  Completion c = _complete(field.text());
  if (c.text != field.text()) {
    field.text(c.text);
    field.setSelection(field.length(), field.length());
    if (_asked && c.text != _asked_about) withdraw_question();
  }
  // A pending question keeps its line; the choices would otherwise hide what Enter is about to
  // confirm.
  if (!_asked) say(choices_text(c.choices), CHOICES_COLOR);
}

// A field that fades away must not keep the keyboard: the window's keys go to the stage again.
void TextPrompt::release_keyboard() {
  if (Util::stage && Util::stage->focus() == _input.input.get()) Util::stage->focus(nullptr);
}

void TextPrompt::close() {
  _open = false;
  _asked = false;
  release_keyboard();
  for (const auto& o : parts()) {
    // Closing may come during the fade after a submit, so running tweens are stopped before the
    // parts are taken out at once.
    display::Tweener::stop(o.get());
    if (o->parent()) o->parent()->removeChild(o.get());
  }
}

// Extends the part after the last slash to the longest beginning shared by the matching names.
// With capture1 and capture2 in logs, "logs/ca" becomes "logs/capture" and both names are returned
// as choices. When nothing matches or the folder can't be read, the text comes back unchanged
// without choices.
TextPrompt::Completion TextPrompt::complete_path(const std::string& text, const std::string& base) {
  namespace fs = std::filesystem;
  Completion out{text, {}};
  if (text == "~") {
    out.text = "~/";
    return out;
  }
  std::string real = text;
  if (real.rfind("~/", 0) == 0)
    if (const char* home = std::getenv("HOME"); home && *home) real = std::string(home) + real.substr(1);
  const std::size_t slash = real.rfind('/');
  const std::string folder_part = slash == std::string::npos ? std::string() : real.substr(0, slash + 1);
  // Expanding "~/" changes only what precedes this part, so its length also fits the typed text:
  // "~/ca" keeps "~/" and replaces "ca".
  const std::string stem = real.substr(folder_part.size());
  fs::path folder = folder_part.empty() ? fs::path(".") : fs::path(folder_part);
  if (folder.is_relative() && !base.empty()) folder = fs::path(base) / folder;

  struct Name {
    std::string name;
    bool folder;
  };
  std::vector<Name> names;
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  std::size_t looked = 0;
  // The limit counts every entry looked at, matching or not. An error ends the loop, and the names
  // gathered so far are still used.
  for (; !ec && it != fs::directory_iterator() && looked < MOST_NAMES_LOOKED_AT; it.increment(ec), ++looked) {
    std::string name = it->path().filename().string();
    if (name.compare(0, stem.size(), stem) != 0) continue;
    // Names starting with a dot are offered only when the typed part starts with one too.
    if (!name.empty() && name[0] == '.' && (stem.empty() || stem[0] != '.')) continue;
    // A separate error code, so that an entry whose type can't be read counts as no folder instead
    // of ending the listing.
    std::error_code dir_ec;
    names.push_back({std::move(name), it->is_directory(dir_ec)});
  }
  if (names.empty()) return out;

  std::string common = names.front().name;
  for (const Name& n : names) {
    std::size_t k = 0;
    while (k < common.size() && k < n.name.size() && common[k] == n.name[k]) ++k;
    // "capture" and "cart" leave "ca". Every name begins with the typed part, so the result is
    // never shorter than it.
    common.resize(k);
  }
  // With the slash in place, the next Tab looks inside the folder.
  if (names.size() == 1 && names.front().folder) common += '/';
  // What was typed before the last part stays as typed (a "~/" too); the part grows.
  out.text = text.substr(0, text.size() - stem.size()) + common;
  if (names.size() > 1) {
    for (const Name& n : names) out.choices.push_back(n.name + (n.folder ? "/" : ""));
    // Directory iteration has no specified order.
    std::sort(out.choices.begin(), out.choices.end());
  }
  return out;
}
