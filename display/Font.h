// A loaded font face (FreeType for drawing with cairo, HarfBuzz for shaping), known by its font name.
#pragma once
#include <cairo.h>

#include <memory>
#include <string>

struct hb_font_t;

namespace display {

class Font {
 public:
  // Loads a font from bytes that outlive the process (embedded data); throws
  // std::runtime_error when the bytes are not a font.
  static std::shared_ptr<Font> from_memory(std::string fontName, const unsigned char* data, std::size_t size);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  const std::string& fontName() const { return _name; }
  cairo_font_face_t* cairo_face() const { return _cairo; }
  hb_font_t* shaper() const { return _hb; }
  // Vertical metrics in units of the font size (multiply by the size in pixels).
  double ascent() const { return _ascent; }
  double descent() const { return _descent; }
  double line_height() const { return _line_height; }
  double units_per_em() const { return _upem; }

  // Registry of fonts by name, filled from the embedded assets on first use.
  static void register_font(const std::shared_ptr<Font>& f);
  // The font called `name`, or, when bold is asked for, its bold face if there is one.
  // Unknown names (device fonts such as "Courier") fall back to the default font.
  static std::shared_ptr<Font> find(const std::string& name, bool bold = false);
  static std::shared_ptr<Font> default_font();

 private:
  Font() = default;
  std::string _name;
  cairo_font_face_t* _cairo = nullptr;
  hb_font_t* _hb = nullptr;
  double _ascent = 0, _descent = 0, _line_height = 0, _upem = 1000;
};

}  // namespace display
