/*
 * Builds small interface pieces (labels, a text field with a button, fold buttons), runs short
 * animations on display objects and formats numbers and times. Text goes through make_label, which
 * fills the shared font cache on first use. A click on a button from add_collapse_button runs
 * collapse_rows or expand_rows. Those two work on a flat list of sibling rows, where child order
 * is display order and a larger x means a deeper level. The listeners hold display objects weakly,
 * so a listener does not keep the object it is attached to alive.
 */
#include "views/Util.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "display/AEL.h"
#include "display/Assets.h"
#include "display/MouseEvent.h"
#include "display/KeyboardEvent.h"
#include "display/Shape.h"
#include "display/Tweener.h"
#include "sys/Log.h"

using namespace display;

std::shared_ptr<Stage> Util::stage;
std::map<std::string, std::shared_ptr<Font>> Util::fonts;
const DropShadowFilter Util::TEXT_SHADOW(1, 120, 0x000000, 0.8, 3, 3, 1, 2, false, false, false);
Matrix Util::GRADIENT_M;

std::shared_ptr<TextField> Util::make_label(const std::string& text, std::optional<int> size,
                                            std::optional<std::uint32_t> color, std::optional<int> width,
                                            std::optional<std::string> font) {
  int s = size.value_or(11);
  std::uint32_t c = color.value_or(0xaaaaaa);
  int w = width.value_or(-1);
  std::string file = font.value_or("DroidSans.ttf");
  if (!fonts.count(file)) {
    auto f = Assets::getFont("assets/" + file);
    // A missing font file leaves the label in the default font rather than failing.
    if (!f) f = Font::default_font();
    // The fallback is cached under the requested name too, so a missing file is looked up once,
    // not for each label.
    fonts[file] = f;
  }
  std::string font_name = fonts[file] ? fonts[file]->fontName() : std::string();
  auto tf = TextField::create();
  tf->defaultTextFormat(TextFormat(font_name, s, c));
  tf->embedFonts(true);
  tf->selectable(false);
  tf->text(text);
  // A negative width means fit the text, so this has to come after the format and the text are
  // set.
  tf->width(w >= 0 ? double(w) : tf->textWidth() + 4);
  tf->height(tf->textHeight() + 4);
  return tf;
}

Util::Input Util::make_input(std::optional<int> width, std::optional<int> size, std::optional<std::uint32_t> color,
                             std::optional<std::string> text, std::function<void(const std::string&)> callback) {
  double w = width.value_or(200);
  double s = size.value_or(11);
  std::uint32_t c = color.value_or(0xaaaaaa);
  auto cont = Sprite::create();

  auto bg = Shape::create();
  bg->graphics().beginFill(c, 0.2);
  bg->graphics().lineStyle(1, 0xffffff, 1);
  bg->graphics().drawRoundRect(0, 0, w, s * 1.5, 3);
  cont->addChild(bg);

  // The field stops short of the square button at the right end. With the defaults (200 wide, size
  // 11) the button is 16.5 wide and starts at 183.5; the field is int(179.5) = 179 wide and runs
  // from 2 to 181.
  auto input = make_label(text.value_or(""), int(s), c, int(w - 4 - s * 1.5));
  input->x(2);
  input->selectable(true);
  input->type(TextField::INPUT);
  cont->addChild(input);
  std::weak_ptr<TextField> weak_input = input;
  display::AEL::add(input, KeyboardEvent::KEY_DOWN, Listener([weak_input, callback](Event& e) {
             auto in = weak_input.lock();
             if (in && e.as<KeyboardEvent>().keyCode == 13 && callback) callback(in->text());
           }));

  auto button = Sprite::create();
  button->graphics().beginFill(c, 0.6);
  button->graphics().lineStyle(1, 0xffffff);
  button->graphics().drawRoundRect(0, 0, s * 1.5, s * 1.5, 3);
  button->x(w - s * 1.5);
  button->mouseEnabled(true);
  button->buttonMode(true);
  button->alpha(0.5);
  cont->addChild(button);
  std::weak_ptr<Sprite> weak_button = button;
  display::AEL::add(button, MouseEvent::MOUSE_OVER, Listener([weak_button](Event&) {
             if (auto b = weak_button.lock()) Tweener::tween(b, 0.4, {{"alpha", 1}});
           }));
  display::AEL::add(button, MouseEvent::MOUSE_OUT, Listener([weak_button](Event&) {
             if (auto b = weak_button.lock()) Tweener::tween(b, 0.3, {{"alpha", 0.5}});
           }));
  display::AEL::add(button, MouseEvent::CLICK, Listener([weak_input, callback](Event&) {
             auto in = weak_input.lock();
             if (in && callback) callback(in->text());
           }));

  auto arrow = make_label(">", int(s), c);
  arrow->x(w - s * 1.2);
  // The arrow lies over the button, so it must let the mouse through for the button to get its
  // hover and click.
  arrow->mouseEnabled(false);
  cont->addChild(arrow);

  return Input{cont, input, cont->width()};
}

void Util::gray_gradient(Graphics& g, double width, double height, std::uint32_t c1, std::uint32_t c2,
                         double rotation) {
  // GRADIENT_M is shared scratch space, reset on each call. The fill is only begun here: the
  // caller draws the shape and ends the fill.
  GRADIENT_M.identity();
  GRADIENT_M.createGradientBox(width, height, rotation, 0, 0);
  g.beginGradientFill(Graphics::LINEAR, {c1, c2}, {1, 1}, {0, 255}, GRADIENT_M);
}

// Fades the object to alpha 0 but leaves it in its parent; removing it is up to a callback. The
// returned Fade adds callbacks to a list shared with the tween, which is drained when the fade
// completes, so they must be added before then. The last one added runs first.
Util::Fade Util::fade_away(const std::shared_ptr<DisplayObject>& o) {
  if (auto* io = dynamic_cast<InteractiveObject*>(o.get())) io->mouseEnabled(false);
  auto callbacks = std::make_shared<std::vector<std::function<void()>>>();
  Tweener::tween(o, 0.4, {{"alpha", 0}}).onComplete([callbacks]() {
    while (!callbacks->empty()) {
      auto cb = std::move(callbacks->back());
      // Popped before the call, so a callback may itself add another, which the loop then runs as
      // well.
      callbacks->pop_back();
      if (cb) cb();
    }
  });
  return Fade{[callbacks](std::function<void()> cb) { callbacks->push_back(std::move(cb)); }};
}

void Util::remove_children(DisplayObjectContainer& c) {
  while (c.numChildren() > 0) c.removeChildAt(0);
}

// The swings are all set up at once and staggered by their delays. Each target is relative to the
// x read on entry, and the last one leads back to it.
void Util::shake(const std::shared_ptr<DisplayObject>& o) {
  double x0 = o->x();
  Tweener::tween(o, 0.04, {{"x", x0 - 6}}, true);
  Tweener::tween(o, 0.06, {{"x", x0 + 8}}, false).delay(0.06);
  Tweener::tween(o, 0.08, {{"x", x0 - 8}}, false).delay(0.14);
  Tweener::tween(o, 0.12, {{"x", x0 + 6}}, false).delay(0.26);
  Tweener::tween(o, 0.06, {{"x", x0}}, false).delay(0.32);
}

std::string Util::add_commas(std::int64_t n, const std::string& separator) {
  // The loop below makes no digits for zero.
  if (n == 0) return "0";
  bool negative = n < 0;
  // The magnitude in unsigned arithmetic, so the most negative number has one too.
  std::uint64_t v = negative ? std::uint64_t(0) - std::uint64_t(n) : std::uint64_t(n);
  std::string out;
  int digits = 0;
  while (v > 0) {
    // Digits are added from the right, so a separator goes in before the 4th, 7th and so on:
    // 1234567 grows as 567, then 4,567, and ends as 1,234,567.
    if (digits > 0 && digits % 3 == 0) out.insert(0, separator);
    out.insert(out.begin(), char('0' + v % 10));
    v /= 10;
    ++digits;
  }
  if (negative) out.insert(out.begin(), '-');
  return out;
}

std::string Util::time_format(std::int64_t us) {
  // The most negative value has no positive counterpart; INT64_MAX is one microsecond short of it,
  // which the cut to whole milliseconds hides.
  if (us < 0) return "-" + time_format(us == INT64_MIN ? INT64_MAX : -us);
  // Whole milliseconds in integers: the same fields as dividing in seconds, without the
  // rounding that turns 0.29 s into 289 ms.
  std::int64_t total_ms = us / 1000;
  // Minutes are not carried into hours: 83045000 us gives 1:23.045, and an hour gives 60:00.000.
  std::int64_t minutes = total_ms / 60000;
  std::int64_t seconds = (total_ms / 1000) % 60;
  std::int64_t ms = total_ms % 1000;
  std::string out = std::to_string(minutes) + ":";
  if (seconds < 10) out += "0";
  out += std::to_string(seconds) + ".";
  if (ms < 10)
    out += "00";
  else if (ms < 100)
    out += "0";
  out += std::to_string(ms);
  return out;
}

namespace {

// Hides the deeper rows that directly follow this one, up to the first at its level or above, and
// closes the gap. Rows already hidden add nothing to dy, as an inner fold has already taken their
// height out.
void collapse_rows(Sprite& row) {
  auto* parent = row.parent();
  if (!parent) return;
  int n = parent->numChildren();
  double dy = 0;
  bool hiding = true;
  for (int i = parent->getChildIndex(&row) + 1; i < n; ++i) {
    auto r = parent->getChildAt(i);
    if (r->x() > row.x()) {
      if (hiding && r->visible()) {
        r->visible(false);
        dy += r->height();
      }
    } else {
      hiding = false;
    }
    // Hidden rows move too. With rows 20 high at y 0, 20, 40 and 60, folding the first over the
    // next two puts both at 0 and the last at 20, so expand_rows can undo it by adding heights
    // back.
    r->y(r->y() - dy);
  }
}

// Reverses collapse_rows: without `all`, only rows at the x of the first row below are shown, and
// deeper ones stay hidden but shift along with the rest.
void expand_rows(Sprite& row, bool all) {
  auto* parent = row.parent();
  if (!parent) return;
  int n = parent->numChildren();
  int first = parent->getChildIndex(&row) + 1;
  double level_x = first < n ? parent->getChildAt(first)->x() : row.x();
  double dy = 0;
  bool showing = true;
  for (int i = first; i < n; ++i) {
    auto r = parent->getChildAt(i);
    if (r->x() <= row.x()) {
      showing = false;
    } else if (showing && !r->visible() && (all || std::abs(r->x() - level_x) < 0.01)) {
      r->visible(true);
      dy += r->height();
      if (auto* rc = dynamic_cast<DisplayObjectContainer*>(r.get())) {
        if (auto btn = rc->getChildByName("collapse_btn")) {
          // With no row after it the row has nothing to hide: its triangle points down.
          bool next_visible = i + 1 < n ? parent->getChildAt(i + 1)->visible() : true;
          // A following row that is still hidden is taken as this row's own child, so the triangle
          // shows it closed.
          btn->rotation(all ? 0 : (next_visible ? 0 : -90));
        }
      }
    }
    r->y(r->y() + dy);
  }
}

}  // namespace

// `b` is the box of the name, in the row's coordinates; the button is centred a third of its
// height to the left. The shape is drawn around the origin so that it turns in place, pointing
// down when open and right at -90.
std::shared_ptr<Sprite> Util::make_collapse_button(const Rectangle& b, bool collapsed) {
  double h = b.height;
  auto btn = Sprite::create();
  Graphics& g = btn->graphics();
  // The almost invisible circle gives the mouse a larger target than the triangle.
  g.beginFill(0xeeeeee, 0.01);
  g.drawCircle(0, 0, h / 3);
  btn->x(b.x - h / 3);
  btn->y(b.y + h * 0.5);
  g.lineStyle(1, 0xeeeeee, 0.7);
  g.beginFill(0xeeeeee, 0.5);
  g.moveTo(-h / 5, -h / 5);
  g.lineTo(h / 5, -h / 5);
  g.lineTo(0, h / 6);
  g.lineTo(-h / 5, -h / 5);
  g.endFill();
  btn->rotation(collapsed ? -90 : 0);
  // expand_rows and TreeView::handle_click find the button by this name.
  btn->name("collapse_btn");
  return btn;
}

void Util::add_collapse_button(const std::shared_ptr<Sprite>& row, const std::shared_ptr<TextField>& tf,
                               bool collapsed, std::function<void()> callback) {
  auto btn = make_collapse_button(tf->getBounds(row.get()), collapsed);
  row->addChild(btn);

  // The listener keeps the fold state here, starting from `collapsed`, which must match how the
  // rows stand when the button is added.
  auto state = std::make_shared<bool>(collapsed);
  std::weak_ptr<Sprite> weak_row = row, weak_btn = btn;
  display::AEL::add(btn, MouseEvent::CLICK, Listener([state, weak_row, weak_btn, callback](Event& e) {
             auto r = weak_row.lock();
             auto b = weak_btn.lock();
             if (!r || !b) return;
             *state = !*state;
             Tweener::tween(b, 0.2, {{"rotation", *state ? -90.0 : 0.0}});
             if (*state)
               collapse_rows(*r);
             else
               expand_rows(*r, e.as<MouseEvent>().shiftKey);
             if (callback) callback();
           }));
}
