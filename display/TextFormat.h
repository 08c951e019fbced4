// Character formatting for text fields; unset properties leave the text's own values alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace display {

struct TextFormat {
  static constexpr const char* LEFT = "left";
  static constexpr const char* CENTER = "center";
  static constexpr const char* RIGHT = "right";

  std::optional<std::string> font;
  std::optional<double> size;
  std::optional<std::uint32_t> color;
  std::optional<bool> bold;
  std::optional<std::string> align;

  TextFormat() = default;
  TextFormat(std::optional<std::string> font_, std::optional<double> size_ = {},
             std::optional<std::uint32_t> color_ = {}, std::optional<bool> bold_ = {},
             std::optional<std::string> align_ = {})
      : font(std::move(font_)), size(size_), color(color_), bold(bold_), align(std::move(align_)) {}

  // Takes every property that `o` sets.
  void merge(const TextFormat& o) {
    if (o.font) font = o.font;
    if (o.size) size = o.size;
    if (o.color) color = o.color;
    if (o.bold) bold = o.bold;
    if (o.align) align = o.align;
  }
  bool operator==(const TextFormat&) const = default;
};

}  // namespace display
