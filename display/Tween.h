// One running animation of display-object properties towards target values, eased over a duration.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace display {

class DisplayObject;

class Tween : public std::enable_shared_from_this<Tween> {
 public:
  struct Property {
    std::string name;
    double start = 0;
    double end = 0;
  };

  // Seconds to wait before the tween starts; the start values are read when it starts.
  Tween& delay(double seconds);
  // Runs once when the tween has reached its targets (not when it is replaced).
  Tween& onComplete(std::function<void()> handler);

  // For the tween runner.
  Tween(std::weak_ptr<DisplayObject> target, double duration, std::vector<Property> props, double now_ms);
  // Advances to `now_ms`; returns true when finished.
  bool update(double now_ms);
  bool targets(const DisplayObject* o) const;
  bool target_alive() const { return !_target.expired(); }
  // Drops the named properties; returns true when none is left.
  bool drop(const std::vector<Property>& names);
  void complete();

  static double get(DisplayObject& o, const std::string& name);
  static void set(DisplayObject& o, const std::string& name, double v);

 private:
  std::weak_ptr<DisplayObject> _target;
  const DisplayObject* _target_raw;
  double _duration_ms;
  double _created_ms;
  double _delay_ms = 0;
  bool _started = false;
  std::vector<Property> _props;
  std::function<void()> _on_complete;
};

}  // namespace display
