#include "views/Pane.h"

#include <algorithm>
#include <stdexcept>

#include "display/AEL.h"
#include "views/Util.h"

using display::Rectangle;

std::shared_ptr<Pane> Pane::create(bool bottom_aligned, bool scrollbarx, bool scrollbary, double width,
                                   double height) {
  auto p = std::shared_ptr<Pane>(new Pane(bottom_aligned, scrollbarx, scrollbary, width, height));
  p->init();
  return p;
}

Pane::Pane(bool bottom_aligned, bool scrollbarx, bool scrollbary, double width, double height)
    : _width(width), _height(height), _bottom_aligned(bottom_aligned), _scrollbarx(scrollbarx),
      _scrollbary(scrollbary) {
  if (bottom_aligned && scrollbary) throw std::invalid_argument("This combination of options is not yet supported");
}

void Pane::init() {
  backdrop = display::Shape::create();
  addChild(backdrop);
  cont = display::Sprite::create();
  addChild(cont);
  // A top-aligned pane starts at the top of its content (y 0); only a bottom-aligned one looks
  // upward from its bottom edge.
  cont->scrollRect(Rectangle(0, _bottom_aligned ? -_height : 0, _width, _height));
  cont->x(PAD);
  cont->y(PAD);
  scrollbars = display::Shape::create();
  addChild(scrollbars);

  std::weak_ptr<Pane> weak = std::static_pointer_cast<Pane>(shared_from_this());
  display::AEL::add(shared_from_this(), display::MouseEvent::MOUSE_WHEEL, display::Listener([weak](display::Event& e) {
             if (auto p = weak.lock()) p->handle_scroll_wheel(e.as<display::MouseEvent>());
           }));
  if (Util::stage)
    Util::stage->addEventListener(display::Event::ENTER_FRAME, display::Listener([weak](display::Event& e) {
                                    if (auto p = weak.lock()) p->handle_enter_frame(e);
                                  }));
  resize();
}

double Pane::set_width(double v) {
  _width = v;
  resize();
  return v;
}

double Pane::set_height(double v) {
  _height = v;
  resize();
  return v;
}

double Pane::get_innerWidth() const { return _width - 2 * PAD; }
double Pane::get_innerHeight() const { return _height - 2 * PAD; }

std::shared_ptr<display::Sprite> Pane::get_cont() {
  _scroll_invalid = true;
  return cont;
}

void Pane::invalidate_scrollbars() { _scroll_invalid = true; }

void Pane::fit_scroll(double height, bool to_top) {
  display::Rectangle r = scroll_rect();
  double max_y = std::max(0.0, height - std::max(0.0, innerHeight()));
  double y = to_top ? 0 : std::clamp(r.y, 0.0, max_y);
  if (y != r.y) {
    r.y = y;
    cont->scrollRect(r);
  }
  invalidate_scrollbars();
}

void Pane::handle_scroll_wheel(display::MouseEvent& e) {
  Rectangle r = scroll_rect();
  if (_scrollbary) {
    r.y += e.delta < 0 ? 25 : -25;
    limit_scrolly(r);
  } else if (_scrollbarx) {
    r.x += e.delta < 0 ? 25 : -25;
    limit_scrollx(r);
  }
  cont->scrollRect(r);
  _scroll_invalid = true;
}

double Pane::max_scroll_y() const {
  double m = cont->getBounds(cont.get()).height - scroll_rect().height;
  return m < 0 ? 0 : m;
}

double Pane::max_scroll_x() const {
  double m = cont->getBounds(cont.get()).width - scroll_rect().width;
  return m < 0 ? 0 : m;
}

void Pane::handle_enter_frame(display::Event&) {
  if (!_scroll_invalid) return;
  Rectangle r = scroll_rect();
  Rectangle b = cont->getBounds(cont.get());
  auto& g = scrollbars->graphics();
  if (_scrollbarx || _scrollbary) g.clear();
  if (_scrollbary && b.height > r.height) {
    g.lineStyle(1, 0x000000, 0.2);
    g.beginFill(0xFFFFFF, 0.2);
    g.drawRoundRect(r.width + 1, PAD, PAD, r.height, PAD);
    Thumb th = thumb(r.height, b.height, r.y);
    g.lineStyle(1, 0xFFFFFF, 0.2);
    g.beginFill(0xCCCCCC, 0.4);
    g.drawRoundRect(r.width + 2, PAD + th.offset, PAD - 2, th.length, PAD);
  }
  if (_scrollbarx && b.width > r.width) {
    g.lineStyle(1, 0x000000, 0.2);
    g.beginFill(0xFFFFFF, 0.2);
    g.drawRoundRect(PAD, r.height + 2, r.width, PAD - 2, PAD);
    Thumb th = thumb(r.width, b.width, r.x);
    g.lineStyle(1, 0xFFFFFF, 0.2);
    g.beginFill(0xCCCCCC, 0.4);
    g.drawRoundRect(th.offset + PAD, r.height + 1, th.length, PAD, PAD);
  }
  _scroll_invalid = false;
}

Pane::Thumb Pane::thumb(double visible, double content, double position) {
  double a = visible / content;
  double t = (1 - a) * (visible / 10) + a * visible;
  return {position / (content - visible) * (visible - t), t};
}

void Pane::limit_scrollx(Rectangle& r) const {
  if (r.x < 0) r.x = 0;
  double m = max_scroll_x();
  if (r.x > m) r.x = m;
}

void Pane::limit_scrolly(Rectangle& r) const {
  if (r.y < 0) r.y = 0;
  double m = max_scroll_y();
  if (r.y > m) r.y = m;
}

void Pane::resize() {
  Rectangle old = scroll_rect();
  // Both maxima are measured against the rectangle still in force.
  double mx = max_scroll_x(), my = max_scroll_y();
  Rectangle r(old.x, _bottom_aligned ? -get_innerHeight() : old.y, get_innerWidth(), get_innerHeight());
  if (_scrollbarx) {
    if (r.x < 0) r.x = 0;
    if (r.x > mx) r.x = mx;
  }
  if (_scrollbary) {
    if (r.y < 0) r.y = 0;
    if (r.y > my) r.y = my;
  }
  cont->scrollRect(r);
  _scroll_invalid = true;

  auto& g = backdrop->graphics();
  g.clear();
  g.lineStyle(outline, 0x111111, outline_alpha);
  Util::gray_gradient(g, _width, _height);
  g.drawRoundRect(0, 0, _width, _height, 7);
  g.lineStyle(0, 0x000000, 0);
  g.beginFill(0x000000, 0.25);
  g.drawRoundRect(outline, outline, _width - 2 * outline, _height - 2 * outline, 5);
}
