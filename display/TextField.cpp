/*
 * Holds a text as code points with a format index for each, lays it out into shaped lines, draws
 * it and edits it from keyboard input. Edits change the characters and their format indices
 * together, then mark the layout stale. The layout is rebuilt only when a measurement, the scroll
 * position or drawing next asks for it, so several edits in a row cost one rebuild. Caret,
 * selection and line positions all count code points, not UTF-8 bytes. Keyboard edits also send a
 * change event, while changes made through the setters do not.
 */
#include "display/TextField.h"

#include <hb.h>

#include <algorithm>
#include <cmath>

#include "display/Font.h"
#include "display/KeyboardEvent.h"
#include "display/Keyboard.h"
#include "display/Scheduler.h"
#include "display/Stage.h"

namespace display {

namespace {

std::u32string from_utf8(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start a character, such
    // as a stray continuation byte.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes before the continuation bytes are read, so a sequence cut off by the
    // end of the string is never read past it.
    if (n == 0 || i + n > s.size()) {
      // A broken sequence shows as the replacement character rather than vanishing.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. E2 82 AC starts as 2, becomes 0x82, then 0x20AC.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out.push_back(ok ? cp : 0xFFFD);
    // After a bad continuation byte only the lead byte is skipped, so a good character behind it
    // survives: C3 41 gives U+FFFD and then "A".
    i += ok ? n : 1;
  }
  return out;
}

// Picks the shortest form for each code point and puts six bits in each continuation byte: U+00E9
// becomes C3 (0xC0 | 3) and A9 (0x80 | 0x29).
std::string to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool is_break(char32_t c) { return c == U'\n' || c == U'\r'; }

}  // namespace

std::string TextField::text() const { return to_utf8(_chars); }

void TextField::text(const std::string& utf8) {
  _chars = from_utf8(utf8);
  // Each break becomes one space, so a CR LF pair gives two; typed breaks are dropped instead, in
  // handle_text_input().
  if (!_multiline && _type == INPUT) std::replace_if(_chars.begin(), _chars.end(), is_break, U' ');
  // The format table starts over with the default as its only entry, which is why every character
  // can take index 0.
  _formats.assign(1, _default);
  _fmt_of.assign(_chars.size(), 0);
  // The caret stays where it was if the new text is long enough, else it moves to the end; the
  // selection collapses onto it.
  _caret = std::min(_caret, length());
  _anchor = _caret;
  edited();
}

void TextField::appendText(const std::string& utf8) {
  std::u32string add = from_utf8(utf8);
  int f = format_index(_default);
  _chars += add;
  _fmt_of.insert(_fmt_of.end(), add.size(), f);
  edited();
}

// Characters already present keep their table entries; later text() and appendText() calls pick up
// the new default.
void TextField::defaultTextFormat(const TextFormat& f) { _default = f; }

// Finds an equal format or appends a new one. Entries are not removed or reordered here, so
// indices already stored in _fmt_of stay valid.
int TextField::format_index(const TextFormat& f) {
  for (std::size_t i = 0; i < _formats.size(); ++i)
    if (_formats[i] == f) return int(i);
  _formats.push_back(f);
  return int(_formats.size() - 1);
}

void TextField::setTextFormat(const TextFormat& f, int beginIndex, int endIndex) {
  int n = length();
  int b, e;
  if (beginIndex == -1 && endIndex == -1) {
    b = 0, e = n;
  } else if (endIndex == -1) {
    b = beginIndex, e = beginIndex + 1;
  } else {
    if (beginIndex < 0) return;
    b = beginIndex, e = endIndex;
  }
  // Clamping makes out-of-range requests empty or shorter: with 5 characters, 3..9 becomes 3..5,
  // and a single index of 7 becomes 5..5.
  b = std::clamp(b, 0, n);
  e = std::clamp(e, 0, n);
  for (int i = b; i < e; ++i) {
    // Works on a copy, because other characters may share this table entry and must keep their
    // look.
    TextFormat merged = _formats[_fmt_of[i]];
    merged.merge(f);
    _fmt_of[i] = format_index(merged);
  }
  edited();
}

TextFormat TextField::getTextFormat(int index) const {
  if (index < 0 || index >= length()) return _default;
  return _formats[_fmt_of[index]];
}

void TextField::textColor(std::uint32_t c) {
  _default.color = c;
  // Only the colour is set in this format, so merging it leaves each character's font, size and
  // other properties alone.
  TextFormat f;
  f.color = c;
  setTextFormat(f);
}

void TextField::type(const std::string& t) {
  _type = t;
  // The type decides whether the field scrolls, shows a caret and can be cached, so the picture
  // must be renewed even though the text is the same.
  edited();
}

void TextField::width(double v) {
  _w = std::max(0.0, v);
  // width() multiplies the box by the scale, so the scale goes back to 1 for the getter to report
  // the value just set.
  scaleX(1);
  edited();
}

void TextField::height(double v) {
  _h = std::max(0.0, v);
  scaleY(1);
  edited();
}

void TextField::setSelection(int begin, int end) {
  // begin may be greater than end; the caret then sits at the lower end of the selection. The
  // layout does not depend on either, so it stays valid.
  _anchor = std::clamp(begin, 0, length());
  _caret = std::clamp(end, 0, length());
  changed();
}

double TextField::scrollH() const {
  keep_caret_in_view();
  return _scroll_x;
}

double TextField::maxScrollH() const {
  if (!scrolls()) return 0;
  layout();
  // The box loses both gutters and the caret's pixel: a 120 pixel line in a box of 100 has 95 to
  // show in and can scroll 25.
  return std::max(0.0, _lines.front().width - (_w - 2 * GUTTER - 1));
}

// A one-line input scrolls as little as keeps the caret inside the box (one pixel of it for the
// caret itself), and never past the text's end: a long text shows its part around the caret.
void TextField::keep_caret_in_view() const {
  if (!scrolls()) {
    _scroll_x = 0;
    return;
  }
  layout();
  const Line& l = _lines.front();
  const double room = std::max(0.0, _w - 2 * GUTTER - 1);
  // The caret is made relative to the first line and clamped to it, so the index stays inside
  // caret_x.
  const double cx = l.caret_x[static_cast<std::size_t>(std::clamp(_caret - l.first, 0, l.count))];
  // With room 95 and no scroll, a caret at 120 scrolls to 25; moving it back to 10 then scrolls to
  // 10 through the next test.
  if (cx - _scroll_x > room) _scroll_x = cx - room;
  if (cx < _scroll_x) _scroll_x = cx;
  // Shortening the text lowers the maximum, so this also pulls back a scroll left over from a
  // longer text.
  _scroll_x = std::clamp(_scroll_x, 0.0, maxScrollH());
}

// Leaves the layout stale and sends no event: a caller that gets true must finish with
// changed_text().
bool TextField::erase_selection() {
  const int b = selectionBeginIndex(), e = selectionEndIndex();
  if (b == e) return false;
  _chars.erase(static_cast<std::size_t>(b), static_cast<std::size_t>(e - b));
  _fmt_of.erase(_fmt_of.begin() + b, _fmt_of.begin() + e);
  _caret = _anchor = b;
  return true;
}

void TextField::move_caret(int to, bool extend) {
  _caret = std::clamp(to, 0, length());
  if (!extend) _anchor = _caret;
  changed();
}

void TextField::changed_text() {
  // The layout is marked stale before the event goes out, so a listener that measures the text
  // gets the new size.
  edited();
  Event ch(Event::CHANGE, true);
  dispatchEvent(ch);
}

void TextField::edited() {
  ++_text_version;
  _layout_valid = false;
  changed();
}

TextField::Resolved TextField::resolve(const TextFormat& f) const {
  Resolved r;
  // The font can come back null, so callers test it before use; the other properties fall back to
  // size 12, black and left alignment.
  r.font = Font::find(f.font.value_or(""), f.bold.value_or(false));
  r.size = f.size.value_or(12);
  r.color = f.color.value_or(0x000000);
  r.align = f.align.value_or(TextFormat::LEFT);
  return r;
}

double TextField::textWidth() const {
  layout();
  return _text_w;
}

double TextField::textHeight() const {
  layout();
  return _text_h;
}

// Lines break at line-break characters only; each line is shaped run by run, a run being
// the characters that share one format.
void TextField::layout() const {
  if (_layout_valid) return;
  _layout_valid = true;
  _lines.clear();
  _text_w = _text_h = 0;
  int n = length();
  int start = 0;
  double top = 0;
  while (true) {
    int end = start;
    while (end < n && !is_break(_chars[end])) ++end;
    Line line;
    line.first = start;
    line.count = end - start;
    line.top = top;
    line.caret_x.assign(line.count + 1, 0);
    double x = 0;
    double asc = 0, height = 0;
    if (line.count == 0) {
      // An empty line takes its height from the format of the break that ends it, or from the
      // default at the end of the text.
      Resolved r = resolve(start < n ? _formats[_fmt_of[start]] : _default);
      if (r.font) asc = r.font->ascent() * r.size, height = r.font->line_height() * r.size;
    }
    for (int i = start; i < end;) {
      int fi = _fmt_of[i];
      int j = i;
      while (j < end && _fmt_of[j] == fi) ++j;
      Resolved r = resolve(_formats[fi]);
      if (!r.font) {
        i = j;
        continue;
      }
      asc = std::max(asc, r.font->ascent() * r.size);
      height = std::max(height, r.font->line_height() * r.size);
      // Converts font units to pixels: at size 12 with 1000 units per em, an advance of 500 is 6
      // pixels.
      double scale = r.size / r.font->units_per_em();
      hb_buffer_t* buf = hb_buffer_create();
      // The whole line is handed over with the run marked inside it, so shaping can take the
      // neighbouring characters into account. Cluster numbers therefore count from the line start.
      hb_buffer_add_utf32(buf, reinterpret_cast<const uint32_t*>(_chars.data() + start), line.count, i - start,
                          j - i);
      hb_buffer_guess_segment_properties(buf);
      hb_shape(r.font->shaper(), buf, nullptr, 0);
      unsigned gn = 0;
      hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &gn);
      hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &gn);
      Glyphs g{r.font, r.size, r.color, {}};
      g.glyphs.reserve(gn);
      std::vector<bool> seen(j - i, false);
      for (unsigned k = 0; k < gn; ++k) {
        int ci = int(info[k].cluster) - (i - start);
        // Several glyphs can belong to one character; the first sets the caret position, before
        // its advance is added.
        if (ci >= 0 && ci < j - i && !seen[ci]) {
          seen[ci] = true;
          line.caret_x[i - start + ci] = x;
        }
        // HarfBuzz offsets grow upwards and cairo's y grows downwards, hence the minus sign.
        g.glyphs.push_back(cairo_glyph_t{info[k].codepoint, x + pos[k].x_offset * scale, -pos[k].y_offset * scale});
        x += pos[k].x_advance * scale;
      }
      // Characters merged into a previous glyph share its caret position.
      for (int c = 0; c < j - i; ++c)
        if (!seen[c]) line.caret_x[i - start + c] = c > 0 ? line.caret_x[i - start + c - 1] : x;
      hb_buffer_destroy(buf);
      line.runs.push_back(std::move(g));
      i = j;
    }
    // The extra last entry is the caret position behind the final character.
    line.caret_x[line.count] = x;
    line.width = x;
    line.ascent = asc;
    line.height = height;
    _text_w = std::max(_text_w, x);
    top += height;
    _lines.push_back(std::move(line));
    // A break as the last character does not stop the loop: "ab" plus a break gives one line of 2
    // characters and an empty one starting at 3. Even an empty text gets a line, so _lines.front()
    // is valid after layout().
    if (end >= n) break;
    start = end + 1;
  }
  // An empty field still has one line: its height is that line's, so an empty input keeps
  // a usable size.
  _text_h = top;
  if (n == 0) _text_w = 0;
}

double TextField::line_offset(const Line& l) const {
  // The first character's format aligns the whole line.
  TextFormat f = l.count > 0 ? _formats[_fmt_of[l.first]] : _default;
  std::string align = f.align.value_or(TextFormat::LEFT);
  // In a box of 100, a line of 60 leaves 36: centred it starts at 20, right-aligned at 38. A line
  // wider than the room starts at the gutter.
  double room = _w - 2 * GUTTER - l.width;
  if (align == TextFormat::CENTER) return GUTTER + std::max(0.0, room / 2);
  if (align == TextFormat::RIGHT) return GUTTER + std::max(0.0, room);
  return GUTTER;
}

void TextField::render_content(cairo_t* cr) const {
  layout();
  cairo_save(cr);
  cairo_rectangle(cr, 0, 0, _w, _h);
  cairo_clip(cr);
  std::vector<cairo_glyph_t> placed;
  // Must run before the line offsets are computed, since they subtract _scroll_x.
  keep_caret_in_view();
  Stage* s = stage();
  const bool focused = _type == INPUT && s && s->focus() == this;
  const int sel_b = selectionBeginIndex(), sel_e = selectionEndIndex();
  for (const Line& l : _lines) {
    double ox = line_offset(l) - _scroll_x, base = GUTTER + l.top + l.ascent;
    // The selection behind its characters, while the field has the keyboard.
    const int from = std::max(sel_b, l.first), to = std::min(sel_e, l.first + l.count);
    if (focused && from < to) {
      const double x0 = ox + l.caret_x[static_cast<std::size_t>(from - l.first)];
      const double x1 = ox + l.caret_x[static_cast<std::size_t>(to - l.first)];
      cairo_set_source_rgba(cr, 0x33 / 255.0, 0x66 / 255.0, 0xaa / 255.0, 0.8);
      cairo_rectangle(cr, x0, GUTTER + l.top, x1 - x0, l.height > 0 ? l.height : 12);
      cairo_fill(cr);
    }
    for (const Glyphs& g : l.runs) {
      placed.resize(g.glyphs.size());
      for (std::size_t k = 0; k < g.glyphs.size(); ++k)
        placed[k] = cairo_glyph_t{g.glyphs[k].index, g.glyphs[k].x + ox, g.glyphs[k].y + base};
      cairo_set_font_face(cr, g.font->cairo_face());
      cairo_set_font_size(cr, g.size);
      std::uint32_t c = g.color;
      cairo_set_source_rgb(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0);
      cairo_show_glyphs(cr, placed.data(), int(placed.size()));
    }
  }
  if (focused && !_lines.empty()) {
    // The caret: on the line that holds it, one pixel wide, in the text colour.
    const Line* line = &_lines.front();
    // Line ranges include the position before their break but do not overlap, so one line matches:
    // with "ab", a break and "c", caret 2 is on the first line and 3 on the second.
    for (const Line& l : _lines)
      if (_caret >= l.first && _caret <= l.first + l.count) line = &l;
    int idx = std::clamp(_caret - line->first, 0, line->count);
    // Centres the stroke on a pixel column so it stays sharp: 20.7 becomes 20.5, covering 20 to
    // 21.
    double cx = std::floor(line_offset(*line) - _scroll_x + line->caret_x[idx]) + 0.5;
    std::uint32_t c = _default.color.value_or(0);
    cairo_set_source_rgb(cr, ((c >> 16) & 255) / 255.0, ((c >> 8) & 255) / 255.0, (c & 255) / 255.0);
    cairo_set_line_width(cr, 1);
    double h = line->height > 0 ? line->height : 12;
    cairo_move_to(cr, cx, GUTTER + line->top);
    cairo_line_to(cr, cx, GUTTER + line->top + h);
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// The stage calls this after the key event was dispatched, so listeners run before the edit.
void TextField::handle_key(const KeyboardEvent& e) {
  if (_type != INPUT) return;
  int n = length();
  const bool has_selection = _anchor != _caret;
  switch (e.keyCode) {
    case Keyboard::BACKSPACE:
      if (erase_selection()) {
        changed_text();
      } else if (_caret > 0) {
        _chars.erase(_caret - 1, 1);
        _fmt_of.erase(_fmt_of.begin() + (_caret - 1));
        _anchor = --_caret;
        changed_text();
      }
      break;
    case Keyboard::DELETE:
      if (erase_selection()) {
        changed_text();
      } else if (_caret < n) {
        _chars.erase(_caret, 1);
        _fmt_of.erase(_fmt_of.begin() + _caret);
        changed_text();
      }
      break;
    // Without Shift a selection collapses to its end on that side; with it, it follows the caret.
    case Keyboard::LEFT:
      // With 2..5 selected, Left goes to 2 and Right to 5; otherwise the caret steps by one and
      // move_caret() stops it at the text's ends.
      move_caret(has_selection && !e.shiftKey ? selectionBeginIndex() : _caret - 1, e.shiftKey);
      break;
    case Keyboard::RIGHT:
      move_caret(has_selection && !e.shiftKey ? selectionEndIndex() : _caret + 1, e.shiftKey);
      break;
    case Keyboard::HOME:
      move_caret(0, e.shiftKey);
      break;
    case Keyboard::END:
      move_caret(n, e.shiftKey);
      break;
    case Keyboard::A:
      // Ctrl+A selects the whole text, the caret at its end.
      if (e.ctrlKey && !e.altKey) setSelection(0, n);
      break;
    case Keyboard::ENTER:
      if (_multiline) handle_text_input("\n");
      break;
    default:
      break;
  }
}

void TextField::handle_text_input(const std::string& utf8) {
  if (_type != INPUT) return;
  std::u32string add = from_utf8(utf8);
  if (!_multiline) add.erase(std::remove_if(add.begin(), add.end(), is_break), add.end());
  // Control characters go, including tabs and carriage returns; a line feed is kept, having been
  // removed above if the field has one line.
  add.erase(std::remove_if(add.begin(), add.end(), [](char32_t c) { return c < 0x20 && c != U'\n'; }), add.end());
  // Leaves before the selection is erased, so input with nothing printable does not delete text.
  if (add.empty()) return;
  // Typed text replaces what is selected.
  erase_selection();
  // Typed text takes the format of the character before the caret, or the default.
  int f = _caret > 0 && _caret <= length() ? _fmt_of[_caret - 1] : format_index(_default);
  _chars.insert(_caret, add);
  // The same count goes in at the same place as in _chars, keeping one format index for each
  // character.
  _fmt_of.insert(_fmt_of.begin() + _caret, add.size(), f);
  _caret += int(add.size());
  _anchor = _caret;
  changed_text();
}

}  // namespace display
