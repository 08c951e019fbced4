// A text box: formatted runs shaped with HarfBuzz, drawn with cairo; optionally an editable input.
#pragma once
#include <cairo.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "display/InteractiveObject.h"
#include "display/TextFormat.h"

namespace display {

class Font;
class KeyboardEvent;

class TextField : public InteractiveObject {
 public:
  static constexpr const char* DYNAMIC = "dynamic";
  static constexpr const char* INPUT = "input";
  // The gap between the box and its text on every side.
  static constexpr double GUTTER = 2;

  static std::shared_ptr<TextField> create() { return std::shared_ptr<TextField>(new TextField()); }

  std::string text() const;
  // New text takes the default format throughout.
  void text(const std::string& utf8);
  void appendText(const std::string& utf8);
  int length() const { return static_cast<int>(_chars.size()); }

  const TextFormat& defaultTextFormat() const { return _default; }
  void defaultTextFormat(const TextFormat& f);
  // Applies the set properties of `f` to characters begin..end-1: both -1 means the whole
  // text; only an end of -1 means the one character at begin. A range that starts before
  // the text (begin -1 with an end) is empty and changes nothing; ends past the text are clipped.
  void setTextFormat(const TextFormat& f, int beginIndex = -1, int endIndex = -1);
  TextFormat getTextFormat(int index) const;
  void textColor(std::uint32_t c);

  bool embedFonts() const { return _embed; }
  void embedFonts(bool v) { _embed = v; }
  bool selectable() const { return _selectable; }
  void selectable(bool v) { _selectable = v; }
  const std::string& type() const { return _type; }
  void type(const std::string& t);
  bool multiline() const { return _multiline; }
  void multiline(bool v) { _multiline = v; }

  // The box size; the text is clipped to it.
  double width() const override { return _w * std::abs(scaleX()); }
  void width(double v) override;
  double height() const override { return _h * std::abs(scaleY()); }
  void height(double v) override;
  double textWidth() const;
  double textHeight() const;

  int caretIndex() const { return _caret; }
  // The selection is begin..end-1 (empty when they are equal); the caret sits at its moving end.
  int selectionBeginIndex() const { return std::min(_anchor, _caret); }
  int selectionEndIndex() const { return std::max(_anchor, _caret); }
  // Selects begin..end-1 with the caret at `end` (both clipped to the text).
  void setSelection(int begin, int end);
  // How far a one-line input is scrolled to the left, in pixels, and how far it can be: the
  // field keeps its caret in view, so typing at the end of a long text shows what is typed.
  double scrollH() const;
  double maxScrollH() const;

  Rectangle content_bounds() const override { return {0, 0, _w, _h}; }
  bool content_hit(double x, double y) const override { return x >= 0 && y >= 0 && x < _w && y < _h; }
  void render_content(cairo_t* cr) const override;
  std::uint64_t content_version() const override { return _text_version; }
  // An editable field draws its caret from the focus, so it is drawn afresh each time.
  bool cacheable_content() const override { return _type != INPUT && !_chars.empty(); }

  // Editing, for the stage while this field has the focus.
  void handle_key(const KeyboardEvent& e);
  void handle_text_input(const std::string& utf8);

 protected:
  TextField() = default;

 private:
  struct Glyphs {
    std::shared_ptr<Font> font;
    double size;
    std::uint32_t color;
    std::vector<cairo_glyph_t> glyphs;  // x from the line start, y 0 on the baseline
  };
  struct Line {
    int first = 0, count = 0;  // characters of the line (without the line break)
    double top = 0, ascent = 0, height = 0, width = 0;
    std::vector<Glyphs> runs;
    std::vector<double> caret_x;  // count + 1 positions
  };
  struct Resolved {
    std::shared_ptr<Font> font;
    double size;
    std::uint32_t color;
    std::string align;
  };
  Resolved resolve(const TextFormat& f) const;
  int format_index(const TextFormat& f);
  void layout() const;
  void edited();
  double line_offset(const Line& l) const;
  // Removes the selected characters (the caret goes where they were); false when none were.
  bool erase_selection();
  // Moves the caret; with `extend` the selection grows or shrinks with it, else it collapses.
  void move_caret(int to, bool extend);
  void changed_text();
  bool scrolls() const { return _type == INPUT && !_multiline; }
  void keep_caret_in_view() const;

  std::u32string _chars;
  std::vector<int> _fmt_of;           // per character, into _formats
  std::vector<TextFormat> _formats;   // each a full format (default merged with changes)
  TextFormat _default;
  double _w = 100, _h = 100;
  bool _embed = false, _selectable = true, _multiline = false;
  std::string _type = DYNAMIC;
  int _caret = 0;
  int _anchor = 0;  // the selection's other end
  mutable double _scroll_x = 0;  // see scrollH()
  std::uint64_t _text_version = 0;

  mutable bool _layout_valid = false;
  mutable std::vector<Line> _lines;
  mutable double _text_w = 0, _text_h = 0;
};

}  // namespace display
