// Shared interface helpers: the stage, label and input factories, gradient fill, fades, shakes, tree rows, formats.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "display/DisplayObjectContainer.h"
#include "display/DropShadowFilter.h"
#include "display/Font.h"
#include "display/Graphics.h"
#include "display/Matrix.h"
#include "display/Rectangle.h"
#include "display/Sprite.h"
#include "display/Stage.h"
#include "display/TextField.h"

class Util {
 public:
  // What make_input returns: the container to place, its text field, and the container's width.
  struct Input {
    std::shared_ptr<display::Sprite> cont;
    std::shared_ptr<display::TextField> input;
    double bug = 0;
  };
  // What fade_away returns: `then` registers a callback for the end of the fade.
  struct Fade {
    std::function<void(std::function<void()>)> then;
  };

  static std::shared_ptr<display::Stage> stage;
  static std::map<std::string, std::shared_ptr<display::Font>> fonts;

  // A label in an embedded font; a width below 0 fits the text. Unset arguments take
  // their defaults (size 11, colour 0xaaaaaa, width -1, "DroidSans.ttf").
  static std::shared_ptr<display::TextField> make_label(const std::string& text, std::optional<int> size = {},
                                                        std::optional<std::uint32_t> color = {},
                                                        std::optional<int> width = {},
                                                        std::optional<std::string> font = {});
  // A one-line input with a submit button; Enter and the button both call `callback` with the text.
  static Input make_input(std::optional<int> width = {}, std::optional<int> size = {},
                          std::optional<std::uint32_t> color = {}, std::optional<std::string> text = {},
                          std::function<void(const std::string&)> callback = nullptr);

  static const display::DropShadowFilter TEXT_SHADOW;
  static display::Matrix GRADIENT_M;

  // Begins the grey two-colour linear fill; the caller draws and ends it.
  static void gray_gradient(display::Graphics& g, double width, double height, std::uint32_t c1 = 0x444444,
                            std::uint32_t c2 = 0x535353, double rotation = -1.5757963);
  // Fades the object out in 0.4 s; callbacks given to `then` run last-registered first.
  static Fade fade_away(const std::shared_ptr<display::DisplayObject>& o);
  static void remove_children(display::DisplayObjectContainer& c);
  static void shake(const std::shared_ptr<display::DisplayObject>& o);
  static std::string add_commas(std::int64_t n, const std::string& separator = ",");
  // Microseconds as minutes:seconds.milliseconds, e.g. 2:05.500.
  static std::string time_format(std::int64_t microseconds);
  // The disclosure triangle itself, named "collapse_btn": placed left of a label whose bounds in
  // the row are given, pointing right when collapsed and down when not. Shared by the sibling-row
  // trees below and by the detail trees, which handle its clicks themselves.
  static std::shared_ptr<display::Sprite> make_collapse_button(const display::Rectangle& label_bounds,
                                                               bool collapsed);
  // A disclosure triangle for a tree drawn as sibling rows (depth = x).
  static void add_collapse_button(const std::shared_ptr<display::Sprite>& row,
                                  const std::shared_ptr<display::TextField>& tf, bool collapsed,
                                  std::function<void()> callback);
};
