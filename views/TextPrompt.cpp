#include "views/TextPrompt.h"

#include "display/AEL.h"
#include "display/Keyboard.h"
#include "display/KeyboardEvent.h"
#include "display/Stage.h"
#include "display/Tweener.h"

std::shared_ptr<TextPrompt> TextPrompt::show(display::DisplayObjectContainer& parent, const std::string& caption,
                                             const std::string& text, int field_width, Submit submit) {
  auto p = std::shared_ptr<TextPrompt>(new TextPrompt());
  p->_parent = &parent;
  p->_submit = std::move(submit);
  std::weak_ptr<TextPrompt> weak = p;
  p->_caption = Util::make_label(caption, 17);
  p->_input = Util::make_input(field_width, 17, 0xaaaaaa, text, [weak](const std::string&) {
    if (auto me = weak.lock()) me->submit();
  });
  auto& label = *p->_caption;
  label.x(static_cast<double>(static_cast<long>(-(label.width() + p->_input.bug))) * 0.5);
  label.y(-label.height() * 0.5);
  p->_input.cont->x(label.x() + label.width());
  p->_input.cont->y(label.y());
  p->_message = Util::make_label(" ", 12, 0xff7766);
  p->_message->x(label.x());
  p->_message->y(label.y() + label.height() + 4);
  p->_backdrop = display::Shape::create();
  auto& g = p->_backdrop->graphics();
  g.beginFill(0x222222, 0.92);
  g.lineStyle(1, 0x555555);
  g.drawRoundRect(label.x() - 14, label.y() - 12, label.width() + p->_input.bug + 28,
                  label.height() + 24 + p->_message->height(), 8);
  g.endFill();
  parent.addChild(p->_backdrop);
  parent.addChild(p->_caption);
  parent.addChild(p->_input.cont);
  parent.addChild(p->_message);
  display::AEL::add(p->_input.input, display::KeyboardEvent::KEY_DOWN, display::Listener([weak](display::Event& e) {
             e.stopPropagation();
             auto me = weak.lock();
             if (me && me->_open && e.as<display::KeyboardEvent>().keyCode == display::Keyboard::ESCAPE) me->close();
           }));
  auto& field = *p->_input.input;
  field.setSelection(field.length(), field.length());
  p->_open = true;
  p->focus();
  return p;
}

void TextPrompt::focus() {
  if (Util::stage && _open) Util::stage->focus(_input.input);
}

void TextPrompt::say(const std::string& why) {
  _message->text(why.empty() ? " " : why);
  _message->width(_message->textWidth() + 4);
}

void TextPrompt::submit() {
  if (!_open || !_submit) return;
  std::string why = _submit(_input.input->text());
  if (!why.empty()) {
    say(why);
    Util::shake(_input.cont);
    return;
  }
  _open = false;
  release_keyboard();
  for (auto o : {std::static_pointer_cast<display::DisplayObject>(_backdrop),
                 std::static_pointer_cast<display::DisplayObject>(_caption),
                 std::static_pointer_cast<display::DisplayObject>(_input.cont),
                 std::static_pointer_cast<display::DisplayObject>(_message)})
    Util::fade_away(o).then([o]() {
      if (o->parent()) o->parent()->removeChild(o.get());
    });
}

// A field that fades away must not keep the keyboard: the window's keys go to the stage again.
void TextPrompt::release_keyboard() {
  if (Util::stage && Util::stage->focus() == _input.input.get()) Util::stage->focus(nullptr);
}

void TextPrompt::close() {
  _open = false;
  release_keyboard();
  for (auto o : {std::static_pointer_cast<display::DisplayObject>(_backdrop),
                 std::static_pointer_cast<display::DisplayObject>(_caption),
                 std::static_pointer_cast<display::DisplayObject>(_input.cont),
                 std::static_pointer_cast<display::DisplayObject>(_message)}) {
    display::Tweener::stop(o.get());
    if (o->parent()) o->parent()->removeChild(o.get());
  }
}
