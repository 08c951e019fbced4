// An event listener with identity, so the same listener can be removed again later.
#pragma once
#include <functional>
#include <memory>
#include <utility>

namespace display {

class Event;

class Listener {
 public:
  Listener() = default;
  template <class F, class = std::enable_if_t<std::is_invocable_v<F&, Event&> &&
                                              !std::is_same_v<std::decay_t<F>, Listener>>>
  Listener(F f) : _fn(std::make_shared<std::function<void(Event&)>>(std::move(f))) {}

  void operator()(Event& e) const {
    if (_fn) (*_fn)(e);
  }
  explicit operator bool() const { return static_cast<bool>(_fn); }
  bool operator==(const Listener& o) const { return _fn == o._fn; }

 private:
  std::shared_ptr<std::function<void(Event&)>> _fn;
};

}  // namespace display
