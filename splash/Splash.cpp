#include "splash/Splash.h"

#include <exception>

#include "assets/EmbeddedSplash.h"
#include "display/Assets.h"
#include "display/Font.h"
#include "sys/Log.h"

namespace splash {

void Splash::register_assets() {
  static bool done = false;
  if (done) return;
  done = true;
  const auto& picture = assets::splash_picture();
  display::Assets::register_asset(ASSET, picture.data, picture.size);
  const auto& mono = assets::monospace_font();
  try {
    display::Font::register_font(display::Font::from_memory(VERSION_FONT, mono.data, mono.size));
  } catch (const std::exception& e) {
    // The version line then falls back to the label font; the launcher still works.
    sys::log(std::string("Splash: ") + e.what());
  }
}

std::shared_ptr<display::BitmapData> Splash::bitmap_data() {
  register_assets();
  return display::Assets::getBitmapData(ASSET);
}

}  // namespace splash
