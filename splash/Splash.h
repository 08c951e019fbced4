// The splash picture carried inside the launcher, and the face its version line is set in.
#pragma once
#include <memory>

#include "display/BitmapData.h"

namespace splash {

class Splash {
 public:
  static constexpr const char* ASSET = "__ASSET__:bitmap_Splash";
  static constexpr int WIDTH = 590;
  static constexpr int HEIGHT = 600;
  // The family the version line asks for. Courier itself is not free to carry; the embedded
  // Liberation Mono is metric-compatible with Courier New and answers to this name.
  static constexpr const char* VERSION_FONT = "Courier";

  // Makes the embedded picture and face known to the asset library and the font registry;
  // calling it again changes nothing.
  static void register_assets();
  // New pixels of the picture; null (with a log line) when it cannot be decoded.
  static std::shared_ptr<display::BitmapData> bitmap_data();
};

}  // namespace splash
