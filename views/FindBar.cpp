/*
 * Builds a caption, an input field and a status text over a drawn background, and turns the
 * field's events into the callbacks set by the owner. Typing reaches on_change through the field's
 * CHANGE event, while set_text() and close() call it themselves. The background is sized from the
 * status text, so each new status draws it again.
 */
#include "views/FindBar.h"

#include "display/AEL.h"
#include "display/Event.h"
#include "display/Keyboard.h"
#include "display/KeyboardEvent.h"
#include "display/Stage.h"
#include "views/Util.h"

namespace {
constexpr int SIZE = 12;
constexpr unsigned F3 = 114;
constexpr std::uint32_t FOUND_COLOR = 0xBBBBBB, NONE_COLOR = 0xFF7766;
}  // namespace

std::shared_ptr<FindBar> FindBar::create() {
  auto bar = std::shared_ptr<FindBar>(new FindBar());
  // Runs after the shared_ptr exists, because init() calls shared_from_this().
  bar->init();
  return bar;
}

void FindBar::init() {
  _back = display::Shape::create();
  addChild(_back);
  _caption = Util::make_label("Find", SIZE, 0xDDDDDD);
  _caption->x(6);
  _caption->y(3);
  addChild(_caption);
  const double field_x = _caption->x() + _caption->width() + 4, field_w = FIELD_WIDTH;
  _field = Util::make_label("", SIZE, 0xEEEEEE, int(field_w));
  _field->selectable(true);
  _field->type(display::TextField::INPUT);
  _field->x(field_x);
  _field->y(3);
  addChild(_field);
  _status = Util::make_label(" ", SIZE - 1, FOUND_COLOR);
  _status->x(field_x + field_w + 6);
  _status->y(4);
  addChild(_status);
  draw_back();
  visible(false);

  // The bar owns the field and the field holds these listeners, so a strong pointer here would be
  // a cycle that keeps the bar alive.
  std::weak_ptr<FindBar> weak = std::static_pointer_cast<FindBar>(shared_from_this());
  display::AEL::add(_field, display::KeyboardEvent::KEY_DOWN, display::Listener([weak](display::Event& e) {
             e.stopPropagation();
             auto me = weak.lock();
             if (!me) return;
             const auto& k = e.as<display::KeyboardEvent>();
             if (k.keyCode == display::Keyboard::ESCAPE) me->close();
             else if (k.keyCode == display::Keyboard::ENTER && me->on_step) me->on_step(k.shiftKey ? -1 : 1);
             else if (k.keyCode == F3 && me->on_frame) me->on_frame(k.shiftKey ? -1 : 1);
           }));
  display::AEL::add(_field, display::Event::CHANGE, display::Listener([weak](display::Event&) {
             if (auto me = weak.lock(); me && me->on_change) me->on_change(me->text());
           }));
}

void FindBar::draw_back() {
  auto& g = _back->graphics();
  g.clear();
  const double h = _field->height() + 6;
  g.beginFill(0x1E1E1E, 0.95);
  g.lineStyle(1, 0x666666);
  g.drawRoundRect(0, 0, _status->x() + _status->width() + 6, h, 6);
  g.endFill();
  g.lineStyle(1, 0x888888);
  g.beginFill(0x000000, 0.35);
  g.drawRect(_field->x() - 1, 2, FIELD_WIDTH + 2, h - 4);
  g.endFill();
}

void FindBar::open() {
  visible(true);
  _field->setSelection(0, _field->length());
  if (Util::stage) Util::stage->focus(_field);
}

void FindBar::close() {
  // Gives up the keyboard only if the field has it, so closing does not take the focus from
  // another object.
  if (Util::stage && Util::stage->focus() == _field.get()) Util::stage->focus(nullptr);
  visible(false);
  _field->text("");
  // Called even when the field was already empty.
  if (on_change) on_change("");
}

std::string FindBar::text() const { return _field->text(); }

void FindBar::set_text(const std::string& text) {
  // Equal text ends here, so an on_change handler that writes the same text back does not start a
  // loop.
  if (_field->text() == text) return;
  _field->text(text);
  if (on_change) on_change(text);
}

void FindBar::set_status(const std::string& status, bool found) {
  _status->text(status.empty() ? " " : status);
  _status->textColor(found ? FOUND_COLOR : NONE_COLOR);
  // The width must be set before draw_back(), which reads it to place the right edge.
  _status->width(_status->textWidth() + 6);
  draw_back();
}
