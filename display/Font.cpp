/*
 * Turns font bytes into Font objects used for both drawing and shaping, and finds them by name.
 * from_memory opens the same bytes with FreeType and HarfBuzz, and neither copies them, so they
 * must stay valid. Lookups load the embedded fonts first and fall back from bold to plain to the
 * default font.
 */
#include "display/Font.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <map>
#include <stdexcept>

#include "assets/EmbeddedFonts.h"
#include "display/Assets.h"
#include "sys/Log.h"

namespace display {

namespace {

// If the start throws, the static stays unset and the next call tries again.
FT_Library ft_library() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l)) throw std::runtime_error("FreeType cannot start");
    return l;
  }();
  return lib;
}

std::map<std::string, std::shared_ptr<Font>>& registry() {
  static std::map<std::string, std::shared_ptr<Font>> r;
  return r;
}

// cairo tells entries apart by the address of the key, not its content.
const cairo_user_data_key_t FT_FACE_KEY{};

void load_embedded_once() {
  static bool done = false;
  if (done) return;
  // Set before the loop, so a lookup made while fonts are loading returns here instead of starting
  // over.
  done = true;
  for (auto& a : assets::embedded_fonts()) Assets::getFont(a.name);
}

}  // namespace

std::shared_ptr<Font> Font::from_memory(std::string fontName, const unsigned char* data, std::size_t size) {
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(ft_library(), data, FT_Long(size), 0, &face))
    throw std::runtime_error("not a font: " + fontName);
  auto f = std::shared_ptr<Font>(new Font());
  f->_name = std::move(fontName);
  // A face without scalable outlines can report 0 here; 1000 keeps the divisions below finite.
  f->_upem = face->units_per_EM ? face->units_per_EM : 1000;
  f->_ascent = face->ascender / f->_upem;
  // FreeType counts downwards as negative, so -500 at 2048 units per em becomes a descent of about
  // 0.244.
  f->_descent = -face->descender / f->_upem;
  f->_line_height = face->height / f->_upem;
  if (f->_line_height < f->_ascent + f->_descent) f->_line_height = f->_ascent + f->_descent;
  f->_cairo = cairo_ft_font_face_create_for_ft_face(face, 0);
  // cairo may keep the face in its caches after we let go: it frees the FreeType face itself.
  cairo_font_face_set_user_data(f->_cairo, &FT_FACE_KEY, face, [](void* p) { FT_Done_Face(static_cast<FT_Face>(p)); });
  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data), unsigned(size), HB_MEMORY_MODE_READONLY,
                                   nullptr, nullptr);
  hb_face_t* hface = hb_face_create(blob, 0);
  f->_hb = hb_font_create(hface);
  // Shaped advances come out in font units, to be divided by units_per_em() and multiplied by the
  // size.
  hb_font_set_scale(f->_hb, int(f->_upem), int(f->_upem));
  // The font holds the face and the face holds the blob, so these calls give up only the local
  // references.
  hb_face_destroy(hface);
  hb_blob_destroy(blob);
  return f;
}

Font::~Font() {
  if (_hb) hb_font_destroy(_hb);
  if (_cairo) cairo_font_face_destroy(_cairo);
}

void Font::register_font(const std::shared_ptr<Font>& f) { registry()[f->fontName()] = f; }

std::shared_ptr<Font> Font::find(const std::string& name, bool bold) {
  load_embedded_once();
  auto& r = registry();
  if (bold) {
    auto b = r.find(name + " Bold");
    if (b != r.end()) return b->second;
  }
  auto it = r.find(name);
  if (it != r.end()) return it->second;
  return default_font();
}

std::shared_ptr<Font> Font::default_font() {
  // Chosen once: fonts registered later do not change it.
  static std::shared_ptr<Font> f = [] {
    load_embedded_once();
    auto it = registry().find("Droid Sans");
    if (it != registry().end()) return it->second;
    return registry().empty() ? nullptr : registry().begin()->second;
  }();
  return f;
}

}  // namespace display
