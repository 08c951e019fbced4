/*
 * Wraps two linked-in byte arrays as named assets, each a static that all callers share.
 */
#include "assets/EmbeddedSplash.h"

extern const unsigned char lumora_splash_jpeg[];
// The size is its own symbol because sizeof cannot measure an array declared without a bound.
extern const std::size_t lumora_splash_jpeg_size;
extern const unsigned char lumora_font_mono[];
extern const std::size_t lumora_font_mono_size;

namespace assets {

const EmbeddedAsset& splash_picture() {
  static const EmbeddedAsset a{"__ASSET__:bitmap_Splash", lumora_splash_jpeg, lumora_splash_jpeg_size};
  return a;
}

const EmbeddedAsset& monospace_font() {
  static const EmbeddedAsset a{"assets/LiberationMono-Regular.ttf", lumora_font_mono, lumora_font_mono_size};
  return a;
}

}  // namespace assets
