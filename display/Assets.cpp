#include "display/Assets.h"

#include <map>

#include "assets/EmbeddedFonts.h"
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
  if (id == "assets/DroidSans.ttf") return "Droid Sans";
  if (id == "assets/DroidSans-Bold.ttf") return "Droid Sans Bold";
  auto slash = id.find_last_of('/');
  std::string base = id.substr(slash == std::string::npos ? 0 : slash + 1);
  auto dot = base.find_last_of('.');
  return base.substr(0, dot);
}

}  // namespace

void Assets::register_asset(const std::string& id, const unsigned char* data, std::size_t size) {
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
    loaded[id] = f;
    return f;
  } catch (const std::exception& e) {
    sys::log(std::string("Assets: ") + e.what());
    return nullptr;
  }
}

}  // namespace display
