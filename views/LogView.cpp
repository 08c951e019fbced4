/*
 * Shows a range of log lines as rows of equal height and creates sprites only for those near the
 * visible area. show() fixes the range, sets the scroll height and calls layout(); after that
 * update() compares the pane with the last layout on each frame and calls layout() again when they
 * differ. Since a row's position is its index times _row_h, both the rows in view and the row
 * under a click come from a division.
 */
#include "views/LogView.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "display/MouseEvent.h"
#include "views/Util.h"

using namespace display;

namespace {
constexpr int LABEL_SIZE = 12;
constexpr std::uint32_t NUMBER_COLOR = 0x9FB7CF, TEXT_COLOR = 0xEEEEEE;
}  // namespace

std::shared_ptr<LogView> LogView::create(std::shared_ptr<Pane> pane) {
  auto v = std::shared_ptr<LogView>(new LogView(std::move(pane)));
  v->init();
  return v;
}

void LogView::init() {
  // Measured once on a throwaway label; every position below relies on this one height.
  _row_h = Util::make_label("0", LABEL_SIZE, TEXT_COLOR)->height();
  _spacer = Shape::create();
  _spacer->visible(false);
  addChild(_spacer);
  if (auto pane = _pane.lock()) pane->cont->addChild(std::static_pointer_cast<DisplayObject>(shared_from_this()));
  // On the list itself, not on its rows, which come and go as the pane scrolls.
  std::weak_ptr<LogView> weak = std::static_pointer_cast<LogView>(shared_from_this());
  addEventListener(MouseEvent::CLICK, Listener([weak](Event&) {
                     if (auto v = weak.lock()) v->handle_click();
                   }));
  addEventListener(Event::ENTER_FRAME, Listener([weak](Event&) {
                     if (auto v = weak.lock()) v->update();
                   }));
}

void LogView::show(const store::FLMSession* s, std::optional<store::FrameRange> range, bool to_top) {
  _log = s ? &s->trace_log() : nullptr;
  _begin = _end = 0;
  if (_log && range) {
    auto [a, b] = _log->lines_of(*range);
    // Stored as numbers since the session began. With 100 lines dropped and a result of 5 to 9,
    // the range is 105 to 109, the end not included. After 3 more drops, row 0 is still number 105
    // and is found at position 105 - 103 = 2.
    _begin = _log->dropped() + a;
    _end = _log->dropped() + b;
  }
  // Tells layout() that the same index may now mean another line, so no old row is reused.
  ++_version;
  const double total = double(line_count()) * _row_h;
  _spacer->graphics().clear();
  if (total > 0) {
    _spacer->graphics().beginFill(0x000000, 0);
    _spacer->graphics().drawRect(0, 0, 1, total);
    _spacer->graphics().endFill();
  }
  // Comes before layout(), which reads the scroll position that this call may change.
  if (auto pane = _pane.lock()) pane->fit_scroll(total, to_top);
  layout();
}

const store::TraceLog::Line* LogView::line(std::size_t index) const {
  if (!_log || index >= line_count()) return nullptr;
  const std::uint64_t number = _begin + index;
  // Checked before the subtraction below, which is unsigned and would wrap for a dropped line.
  if (number < _log->dropped()) return nullptr;
  const std::uint64_t at = number - _log->dropped();
  return at < _log->size() ? &(*_log)[static_cast<std::size_t>(at)] : nullptr;
}

std::shared_ptr<Sprite> LogView::row_sprite(std::size_t index) const {
  for (const Slot& s : _slots)
    if (s.index == index) return s.row;
  return nullptr;
}

void LogView::update() {
  auto pane = _pane.lock();
  // Does nothing while the list is not in the pane's content.
  if (!pane || parent() != pane->cont.get()) return;
  if (pane->scroll_rect().y != _laid_y || pane->innerWidth() != _laid_w ||
      std::max(0.0, pane->innerHeight()) != _laid_h)
    layout();
}

void LogView::layout() {
  auto pane = _pane.lock();
  if (!pane) return;
  const double iw = pane->innerWidth(), ih = std::max(0.0, pane->innerHeight()), sy = pane->scroll_rect().y;
  const std::size_t n = line_count();
  std::size_t first = 0, last = 0;
  if (n > 0 && _row_h > 0) {
    // With rows 16 high, a scroll position of 320 and a pane height of 160, rows 20 to 30 are
    // visible; the margin of 8 widens that to 12 to 38, the end not included.
    double top = std::floor(sy / _row_h), bottom = std::ceil((sy + ih) / _row_h);
    // Compared before subtracting, as the unsigned result would wrap near the top of the list.
    first = top > double(MARGIN) ? std::size_t(top) - MARGIN : 0;
    last = std::min(n, std::size_t(std::max(0.0, bottom)) + MARGIN);
    // Scrolled past the end, for example after the list became shorter: the range is empty.
    if (first > last) first = last;
  }
  // Rows that stay in view keep their sprite while the lines are the same ones.
  const bool same_lines = _laid_version == _version && iw == _laid_w;
  // Slots still in range are moved back from old; those left in it at the end have gone out of
  // view and lose their sprites. A change of width rebuilds all rows, because their background is
  // drawn to that width.
  std::vector<Slot> old;
  old.swap(_slots);
  for (std::size_t i = first; i < last; ++i) {
    auto it = same_lines ? std::find_if(old.begin(), old.end(), [&](const Slot& s) { return s.index == i; }) : old.end();
    if (it != old.end()) {
      _slots.push_back(std::move(*it));
      old.erase(it);
      continue;
    }
    Slot s;
    s.index = i;
    s.row = Sprite::create();
    s.row->buttonMode(true);  // a click selects the line's frame
    auto& g = s.row->graphics();
    g.beginFill(0xFFFFFF, i % 2 == 1 ? 0.03 : 0.0);  // banded, and the whole row takes the click
    g.drawRect(0, 0, iw, _row_h);
    g.endFill();
    const store::TraceLog::Line* l = line(i);
    s.frame = Util::make_label(l ? std::to_string(std::uint64_t(l->frame) + 1) : "", LABEL_SIZE, NUMBER_COLOR);
    // Moves the field left by its own width, so that the numbers line up at their right edge.
    s.frame->x(FRAME_RIGHT - s.frame->width());
    s.time = Util::make_label(l ? Util::time_format(l->time) : "", LABEL_SIZE, NUMBER_COLOR);
    s.time->x(TIME_X);
    std::string text = l ? l->text : "(dropped from the log)";
    // A line break would make the text taller than its row.
    std::replace(text.begin(), text.end(), '\n', ' ');
    s.text = Util::make_label(text, LABEL_SIZE, l ? TEXT_COLOR : NUMBER_COLOR);
    s.text->x(TEXT_X);
    for (auto& f : {s.frame, s.time, s.text}) {
      f->mouseEnabled(false);
      s.row->addChild(f);
    }
    s.row->y(double(i) * _row_h);
    addChild(s.row);
    _slots.push_back(std::move(s));
  }
  for (Slot& s : old) removeChild(s.row.get());
  // Remembers what this layout was made for; update() compares against exactly these values.
  _laid_y = sy;
  _laid_w = iw;
  _laid_h = ih;
  _laid_version = _version;
}

void LogView::handle_click() {
  if (_row_h <= 0) return;
  const double y = mouseY();
  // A negative value must not reach the cast to an unsigned index.
  if (y < 0) return;
  const std::size_t index = static_cast<std::size_t>(y / _row_h);
  // line() gives null below the last row and for a dropped line, so such a click selects nothing.
  if (const store::TraceLog::Line* l = line(index); l && on_select) on_select(l->frame);
}
