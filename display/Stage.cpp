#include "display/Stage.h"

#include "display/FileDropEvent.h"
#include "display/KeyboardEvent.h"
#include "display/MouseEvent.h"
#include "display/Sprite.h"
#include "display/TextField.h"

namespace display {

namespace {

// `p` in the content space of `o`'s parent. Returns the deepest interactive object that
// takes the press, or null when nothing in `o` does.
InteractiveObject* hit(DisplayObject& o, Point p, bool* any_content) {
  if (!o.visible()) return nullptr;
  // What is not drawn (a flat placement, an empty window) takes no press either.
  Matrix local = o.local_matrix();
  if (!local.invertible()) return nullptr;
  Point lp = local.inverted().transformPoint(p);
  if (auto sr = o.scrollRect(); sr && (sr->isEmpty() || !sr->contains(lp.x, lp.y))) return nullptr;
  auto* io = o.is_interactive() ? static_cast<InteractiveObject*>(&o) : nullptr;
  auto* c = dynamic_cast<DisplayObjectContainer*>(&o);
  if (!c) {
    bool h = o.content_hit(lp.x, lp.y);
    if (h && any_content) *any_content = true;
    return (h && io && io->mouseEnabled()) ? io : nullptr;
  }
  if (!c->mouseChildren()) {
    bool h = false;
    for (auto it = c->children().rbegin(); it != c->children().rend() && !h; ++it) {
      bool sub = false;
      hit(**it, lp, &sub);
      h = sub;
    }
    h = h || o.content_hit(lp.x, lp.y);
    if (h && any_content) *any_content = true;
    return (h && c->mouseEnabled()) ? c : nullptr;
  }
  // No handler runs while hit testing, so the list can be walked as it is.
  const auto& kids = c->children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    bool sub = false;
    InteractiveObject* r = hit(**it, lp, &sub);
    if (r) {
      if (any_content) *any_content = true;
      return r;
    }
    // A non-interactive child (a shape, a bitmap) is part of this container's content.
    if (sub && !(*it)->is_interactive()) {
      if (any_content) *any_content = true;
      if (c->mouseEnabled()) return c;
    }
  }
  if (o.content_hit(lp.x, lp.y)) {
    if (any_content) *any_content = true;
    if (c->mouseEnabled()) return c;
  }
  return nullptr;
}

void fill_mouse(MouseEvent& e, const DisplayObject* target, double sx, double sy, const InputEvent& in, bool down) {
  e.stageX = sx, e.stageY = sy;
  Point l = target->globalToLocal({sx, sy});
  e.localX = l.x, e.localY = l.y;
  e.shiftKey = in.shift, e.ctrlKey = in.ctrl, e.altKey = in.alt;
  e.buttonDown = down;
}

}  // namespace

void Stage::focus(const std::shared_ptr<InteractiveObject>& o) {
  // Both fields change their picture (the caret goes from one to the other).
  if (auto before = _focus.lock()) before->changed();
  _focus = o;
  if (o) o->changed();
  layout_changed();
}

std::shared_ptr<InteractiveObject> Stage::lock_target(InteractiveObject* o) {
  if (!o) return nullptr;
  return std::static_pointer_cast<InteractiveObject>(o->shared_from_this());
}

InteractiveObject* Stage::hit_target(double x, double y) {
  Point p(x, y);
  const auto& kids = children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it)
    if (InteractiveObject* r = hit(**it, p, nullptr)) return r;
  return this;
}

void Stage::forget(DisplayObject* removed) {
  auto* c = dynamic_cast<DisplayObjectContainer*>(removed);
  auto gone = [&](const std::weak_ptr<InteractiveObject>& w) {
    auto p = w.lock();
    return p && (p.get() == removed || (c && c->contains(p.get())));
  };
  if (gone(_focus)) _focus.reset();
  if (gone(_hover)) _hover.reset();
  if (gone(_pressed)) _pressed.reset();
}

void Stage::resize(int width, int height) {
  if (width == _w && height == _h) return;
  _w = width, _h = height;
  changed();
  Event e(Event::RESIZE);
  dispatchEvent(e);
}

void Stage::update_hover(bool shift, bool ctrl, bool alt) {
  auto now = lock_target(hit_target(_mouse_x, _mouse_y));
  auto before = _hover.lock();
  InputEvent in;
  in.shift = shift, in.ctrl = ctrl, in.alt = alt;
  if (now != before) {
    _hover = now;
    if (before && before->stage() == this) {
      MouseEvent out(MouseEvent::MOUSE_OUT);
      fill_mouse(out, before.get(), _mouse_x, _mouse_y, in, _button);
      before->dispatchEvent(out);
    }
    if (now) {
      MouseEvent over(MouseEvent::MOUSE_OVER);
      fill_mouse(over, now.get(), _mouse_x, _mouse_y, in, _button);
      now->dispatchEvent(over);
    }
  }
  // The hand shows over a button-mode sprite or anything inside one.
  bool hand = false;
  for (DisplayObject* o = now.get(); o; o = o->parent())
    if (auto* s = dynamic_cast<Sprite*>(o); s && s->buttonMode()) hand = true;
  _hand = hand;
}

void Stage::handle_input(const InputEvent& in) {
  auto keep = shared_from_this();
  using K = InputEvent::Kind;
  switch (in.kind) {
    case K::MouseMove: {
      _mouse_x = in.x, _mouse_y = in.y;
      update_hover(in.shift, in.ctrl, in.alt);
      auto t = lock_target(hit_target(in.x, in.y));
      MouseEvent e(MouseEvent::MOUSE_MOVE);
      fill_mouse(e, t.get(), in.x, in.y, in, _button);
      t->dispatchEvent(e);
      break;
    }
    case K::MouseDown: {
      _mouse_x = in.x, _mouse_y = in.y;
      _button = true;
      update_hover(in.shift, in.ctrl, in.alt);
      auto t = lock_target(hit_target(in.x, in.y));
      _pressed = t;
      // A press on an editable field gives it the focus; a press elsewhere takes it away.
      auto* tf = dynamic_cast<TextField*>(t.get());
      if (tf && tf->type() == TextField::INPUT) {
        focus(t);
        tf->setSelection(tf->length(), tf->length());
      } else if (focus()) {
        focus(nullptr);
      }
      MouseEvent e(MouseEvent::MOUSE_DOWN);
      fill_mouse(e, t.get(), in.x, in.y, in, true);
      t->dispatchEvent(e);
      break;
    }
    case K::MouseUp: {
      _mouse_x = in.x, _mouse_y = in.y;
      _button = false;
      auto t = lock_target(hit_target(in.x, in.y));
      MouseEvent e(MouseEvent::MOUSE_UP);
      fill_mouse(e, t.get(), in.x, in.y, in, false);
      t->dispatchEvent(e);
      auto pressed = _pressed.lock();
      _pressed.reset();
      // A click is a press and a release on the same object.
      if (pressed && pressed == t && t->stage() == this) {
        MouseEvent c(MouseEvent::CLICK);
        fill_mouse(c, t.get(), in.x, in.y, in, false);
        t->dispatchEvent(c);
      }
      break;
    }
    case K::Wheel: {
      auto t = lock_target(hit_target(_mouse_x, _mouse_y));
      MouseEvent e(MouseEvent::MOUSE_WHEEL);
      fill_mouse(e, t.get(), _mouse_x, _mouse_y, in, _button);
      e.delta = in.delta;
      t->dispatchEvent(e);
      break;
    }
    case K::KeyDown:
    case K::KeyUp: {
      // Keys go to the focused object and bubble to the stage; with no focus, to the stage.
      std::shared_ptr<InteractiveObject> t = _focus.lock();
      if (!t || t->stage() != this) t = std::static_pointer_cast<InteractiveObject>(keep);
      KeyboardEvent e(in.kind == K::KeyDown ? KeyboardEvent::KEY_DOWN : KeyboardEvent::KEY_UP);
      e.keyCode = in.keyCode;
      e.charCode = in.charCode;
      e.shiftKey = in.shift, e.ctrlKey = in.ctrl, e.altKey = in.alt;
      t->dispatchEvent(e);
      if (in.kind == K::KeyDown)
        if (auto* tf = dynamic_cast<TextField*>(t.get())) tf->handle_key(e);
      break;
    }
    case K::Text: {
      if (auto* tf = dynamic_cast<TextField*>(_focus.lock().get()); tf && tf->stage() == this)
        tf->handle_text_input(in.text);
      break;
    }
    case K::Resize:
      resize(in.width, in.height);
      break;
    case K::Expose:
      changed();
      break;
    case K::MouseLeave: {
      // The pointer left the window: whatever it was over hears that it left.
      auto before = _hover.lock();
      _hover.reset();
      _hand = false;
      if (before && before->stage() == this) {
        MouseEvent out(MouseEvent::MOUSE_OUT);
        fill_mouse(out, before.get(), _mouse_x, _mouse_y, in, _button);
        before->dispatchEvent(out);
      }
      break;
    }
    case K::DropFile: {
      FileDropEvent e(in.text);
      dispatchEvent(e);
      break;
    }
    case K::Quit:
      break;
  }
}

}  // namespace display
