/*
 * Ties two font names to byte arrays linked into the program.
 */
#include "assets/EmbeddedFonts.h"

extern const unsigned char lumora_font_regular[];
extern const std::size_t lumora_font_regular_size;
extern const unsigned char lumora_font_bold[];
extern const std::size_t lumora_font_bold_size;

namespace assets {

std::span<const EmbeddedAsset> embedded_fonts() {
  static const EmbeddedAsset fonts[] = {
      {"assets/DroidSans.ttf", lumora_font_regular, lumora_font_regular_size},
      {"assets/DroidSans-Bold.ttf", lumora_font_bold, lumora_font_bold_size},
  };
  // The span only points at the table, which must be static to outlive this call.
  return fonts;
}

}  // namespace assets
