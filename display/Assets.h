// The asset library: fonts and pictures carried inside the executable, found by asset name.
#pragma once
#include <cstddef>
#include <memory>
#include <span>
#include <string>

namespace display {

class BitmapData;
class Font;

class Assets {
 public:
  // Adds an asset (the embedded fonts are known without this). The bytes must outlive the process.
  static void register_asset(const std::string& id, const unsigned char* data, std::size_t size);
  // The bytes of an asset; empty when there is none by that name.
  static std::span<const unsigned char> getBytes(const std::string& id);
  // A font asset such as "assets/DroidSans.ttf", loaded once; null (with a log line) when
  // there is no such font.
  static std::shared_ptr<Font> getFont(const std::string& id);
  // A picture asset (JPEG or PNG) decoded into new pixels; null (with a log line) when there
  // is no such asset or its bytes are not a picture.
  static std::shared_ptr<BitmapData> getBitmapData(const std::string& id);
};

}  // namespace display
