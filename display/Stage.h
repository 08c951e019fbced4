// The root of the display list: window size, background, focus, and the routing of input to objects.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "display/DamageTracker.h"
#include "display/DisplayObjectContainer.h"
#include "display/backend/InputEvent.h"

namespace display {

class InteractiveObject;

class Stage : public DisplayObjectContainer {
 public:
  static constexpr const char* TOP_LEFT = "TL";
  static constexpr const char* NO_SCALE = "noScale";

  static std::shared_ptr<Stage> create(int width, int height, std::uint32_t color) {
    auto s = std::shared_ptr<Stage>(new Stage());
    s->_w = width, s->_h = height, s->_color = color;
    return s;
  }

  int stageWidth() const { return _w; }
  int stageHeight() const { return _h; }
  std::uint32_t color() const { return _color; }
  void color(std::uint32_t c) {
    _color = c;
    changed();
  }
  double frameRate() const { return _frame_rate; }
  void frameRate(double fps) { _frame_rate = fps > 0 ? fps : 1; }
  const std::string& align() const { return _align; }
  void align(const std::string& a) { _align = a; }
  const std::string& scaleMode() const { return _scale_mode; }
  void scaleMode(const std::string& m) { _scale_mode = m; }
  InteractiveObject* focus() const { return _focus.lock().get(); }
  void focus(const std::shared_ptr<InteractiveObject>& o);
  double mouseX() const { return _mouse_x; }
  double mouseY() const { return _mouse_y; }

  // The deepest mouse-enabled object under a stage point (the stage itself when nothing else).
  InteractiveObject* hit_target(double x, double y);
  // Routes one input to the display list as framework events.
  void handle_input(const InputEvent& in);
  // True while the pointer is over something that shows the hand cursor.
  bool hand_cursor() const { return _hand; }
  // A removed object can no longer be under the pointer, pressed or focused.
  void forget(DisplayObject* removed);
  // A new window size: stores it and sends "resize".
  void resize(int width, int height);
  // What changed on this stage since its last frame.
  DamageTracker& damage_tracker() const { return _damage; }

 protected:
  Stage() = default;

 private:
  void update_hover(bool shift, bool ctrl, bool alt);
  std::shared_ptr<InteractiveObject> lock_target(InteractiveObject* o);
  int _w = 0, _h = 0;
  std::uint32_t _color = 0xFFFFFF;
  double _frame_rate = 30;
  std::string _align = TOP_LEFT;
  std::string _scale_mode = NO_SCALE;
  std::weak_ptr<InteractiveObject> _focus, _hover, _pressed;
  double _mouse_x = 0, _mouse_y = 0;
  bool _button = false, _hand = false;
  mutable DamageTracker _damage;
};

}  // namespace display
