/*
 * Moves numeric properties of display objects towards end values over time, with one static list
 * holding the running and waiting tweens. Tweener::tween filters the property names, takes those
 * properties away from older tweens of the same target, and appends the new tween. Each
 * Tweener::update advances the listed tweens by the given clock time, removes finished ones and
 * then runs their handlers. Tweens hold their target weakly, so an object that goes away ends its
 * tweens at their next update.
 */
#include "display/Tween.h"

#include <algorithm>
#include <cmath>

#include "display/DisplayObject.h"
#include "display/Scheduler.h"
#include "display/Tweener.h"
#include "sys/Log.h"

namespace display {

namespace {

// Exponential ease-out: quick start, gentle arrival.
double ease(double t) { return t >= 1 ? 1 : 1 - std::pow(2.0, -10 * t); }

}  // namespace

// The raw pointer serves only for identity checks in targets(); access to the object goes through
// the weak pointer.
Tween::Tween(std::weak_ptr<DisplayObject> target, double duration, std::vector<Property> props, double now_ms)
    : _target(target), _target_raw(target.lock().get()), _duration_ms(std::max(0.0, duration * 1000)),
      _created_ms(now_ms), _props(std::move(props)) {}

Tween& Tween::delay(double seconds) {
  _delay_ms = std::max(0.0, seconds * 1000);
  return *this;
}

Tween& Tween::onComplete(std::function<void()> handler) {
  _on_complete = std::move(handler);
  return *this;
}

bool Tween::targets(const DisplayObject* o) const { return _target_raw == o; }

bool Tween::drop(const std::vector<Property>& names) {
  _props.erase(std::remove_if(_props.begin(), _props.end(),
                              [&](const Property& p) {
                                return std::any_of(names.begin(), names.end(),
                                                   [&](const Property& n) { return n.name == p.name; });
                              }),
               _props.end());
  return _props.empty();
}

bool Tween::update(double now_ms) {
  auto t = _target.lock();
  if (!t) return true;
  double begin = _created_ms + _delay_ms;
  if (now_ms < begin) return false;
  if (!_started) {
    _started = true;
    for (auto& p : _props) p.start = get(*t, p.name);
  }
  // Created at 1000 with a 200 ms delay and a 500 ms duration, at 1450 f is 0.5 and ease gives
  // 0.96875, so 0 to 100 stands at 96.875. A zero duration finishes on its first update past the
  // delay.
  double f = _duration_ms <= 0 ? 1 : std::min(1.0, (now_ms - begin) / _duration_ms);
  double e = ease(f);
  for (auto& p : _props) set(*t, p.name, f >= 1 ? p.end : p.start + (p.end - p.start) * e);
  return f >= 1;
}

void Tween::complete() {
  if (_on_complete) {
    // Moved out first, so a second call finds no handler.
    auto h = std::move(_on_complete);
    h();
  }
}

double Tween::get(DisplayObject& o, const std::string& n) {
  if (n == "x") return o.x();
  if (n == "y") return o.y();
  if (n == "alpha") return o.alpha();
  if (n == "rotation") return o.rotation();
  if (n == "scaleX") return o.scaleX();
  if (n == "scaleY") return o.scaleY();
  if (n == "width") return o.width();
  if (n == "height") return o.height();
  return 0;
}

void Tween::set(DisplayObject& o, const std::string& n, double v) {
  if (n == "x") o.x(v);
  else if (n == "y") o.y(v);
  else if (n == "alpha") o.alpha(v);
  else if (n == "rotation") o.rotation(v);
  else if (n == "scaleX") o.scaleX(v);
  else if (n == "scaleY") o.scaleY(v);
  else if (n == "width") o.width(v);
  else if (n == "height") o.height(v);
}

std::vector<std::shared_ptr<Tween>>& Tweener::list() {
  static std::vector<std::shared_ptr<Tween>> l;
  return l;
}

Tween& Tweener::tween(const std::shared_ptr<DisplayObject>& target, double duration,
                      const std::map<std::string, double>& props, bool overwrite) {
  std::vector<Tween::Property> ps;
  for (auto& [name, v] : props) {
    if (name != "x" && name != "y" && name != "alpha" && name != "rotation" && name != "scaleX" &&
        name != "scaleY" && name != "width" && name != "height") {
      sys::log("Tween: no tweenable property named " + name);
      continue;
    }
    ps.push_back(Tween::Property{name, 0, v});
  }
  auto& l = list();
  if (overwrite) {
    // drop() changes the tween, so the target check must come first. A tween of x and y that loses
    // x keeps running y. This precedes the push, or the new tween would lose its own properties.
    l.erase(std::remove_if(l.begin(), l.end(), [&](auto& t) { return t->targets(target.get()) && t->drop(ps); }),
            l.end());
  }
  l.push_back(std::make_shared<Tween>(target, duration, std::move(ps), Scheduler::instance().now_ms()));
  return *l.back();
}

void Tweener::stop(const DisplayObject* target) {
  auto& l = list();
  l.erase(std::remove_if(l.begin(), l.end(), [&](auto& t) { return t->targets(target); }), l.end());
}

void Tweener::update(double now_ms) {
  // Tweens started by a completion handler begin with the next frame.
  auto snapshot = list();
  for (auto& t : snapshot) {
    auto& l = list();
    if (std::find(l.begin(), l.end(), t) == l.end()) continue;  // replaced meanwhile
    if (t->update(now_ms)) {
      // Removed before its handler runs, so the handler can start or stop tweens freely; the
      // snapshot keeps this one alive meanwhile.
      l.erase(std::find(l.begin(), l.end(), t));
      // A tween whose object is gone just ends: there is nothing its handler could finish.
      if (t->target_alive()) t->complete();
    }
  }
}

std::size_t Tweener::running() { return list().size(); }

void Tweener::reset() { list().clear(); }

}  // namespace display
