/*
 * Looks up named blocks of bytes and turns them into fonts or pixel buffers. Both loaders start
 * from getBytes, which reads one map that is filled with the embedded fonts on first use and
 * extended by register_asset. A loaded font is kept and shared by later calls, while a picture is
 * decoded again on each call. Failures handled here are logged and come back as null.
 */
#include "display/Assets.h"

#include <map>

#include "assets/EmbeddedFonts.h"
#include <stb_image.h>

#include "display/BitmapData.h"
#include "display/Font.h"
#include "sys/Log.h"

namespace display {

namespace {

std::map<std::string, std::span<const unsigned char>>& assets_by_id() {
  static std::map<std::string, std::span<const unsigned char>> m = [] {
    std::map<std::string, std::span<const unsigned char>> r;
    for (auto& a : assets::embedded_fonts()) r[a.name] = {a.data, a.size};
    return r;
  }();
  return m;
}

// The names the views know the label fonts by.
std::string font_name_for(const std::string& id) {
  // Other ids give their base name: "assets/ui/Foo.ttf" becomes "Foo". With no dot, find_last_of
  // returns npos and substr keeps the whole name.
  if (id == "assets/DroidSans.ttf") return "Droid Sans";
  if (id == "assets/DroidSans-Bold.ttf") return "Droid Sans Bold";
  auto slash = id.find_last_of('/');
  std::string base = id.substr(slash == std::string::npos ? 0 : slash + 1);
  auto dot = base.find_last_of('.');
  return base.substr(0, dot);
}

}  // namespace

void Assets::register_asset(const std::string& id, const unsigned char* data, std::size_t size) {
  // Keeps the pointer and size, not a copy. Registering an id again replaces its bytes, but a font
  // already loaded under that id stays as it was.
  assets_by_id()[id] = {data, size};
}

std::span<const unsigned char> Assets::getBytes(const std::string& id) {
  auto it = assets_by_id().find(id);
  if (it == assets_by_id().end()) return {};
  return it->second;
}

std::shared_ptr<Font> Assets::getFont(const std::string& id) {
  static std::map<std::string, std::shared_ptr<Font>> loaded;
  if (auto it = loaded.find(id); it != loaded.end()) return it->second;
  auto bytes = getBytes(id);
  if (bytes.empty()) {
    sys::log("Assets: no font asset named " + id);
    return nullptr;
  }
  try {
    auto f = Font::from_memory(font_name_for(id), bytes.data(), bytes.size());
    Font::register_font(f);
    // Reached on success alone, so a failed id is tried, and logged, again on the next call.
    loaded[id] = f;
    return f;
  } catch (const std::exception& e) {
    sys::log(std::string("Assets: ") + e.what());
    return nullptr;
  }
}

std::shared_ptr<BitmapData> Assets::getBitmapData(const std::string& id) {
  auto bytes = getBytes(id);
  if (bytes.empty()) {
    sys::log("Assets: no picture asset named " + id);
    return nullptr;
  }
  int w = 0, h = 0, n = 0;
  // The final 4 asks for RGBA output whatever the file holds; n still receives the file's own
  // channel count.
  unsigned char* rgba = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 4);
  if (!rgba) {
    sys::log("Assets: " + id + " is not a picture we can read: " + stbi_failure_reason());
    return nullptr;
  }
  if (w > 16384 || h > 16384) {
    stbi_image_free(rgba);
    sys::log("Assets: " + id + " is too large");
    return nullptr;
  }
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  unsigned char* dst = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(dst + std::size_t(y) * stride);
    const unsigned char* src = rgba + std::size_t(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      // Adding 127 rounds to nearest: red 200 at alpha 128 gives (25600 + 127) / 255 = 100.
      std::uint32_t r = src[4 * x], g = src[4 * x + 1], b = src[4 * x + 2], a = src[4 * x + 3];
      // cairo keeps colour premultiplied by alpha.
      row[x] = (a << 24) | ((r * a + 127) / 255 << 16) | ((g * a + 127) / 255 << 8) | ((b * a + 127) / 255);
    }
  }
  // The pixels were written behind cairo's back, so it has to be told before it draws from them.
  cairo_surface_mark_dirty(s);
  stbi_image_free(rgba);
  // Channel counts 2 and 4 are the ones with alpha. The surface now belongs to the BitmapData.
  return BitmapData::adopt(s, n == 4 || n == 2);
}

}  // namespace display
