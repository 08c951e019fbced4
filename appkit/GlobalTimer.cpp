/*
 * Every setter ends in start, which appends a timer to the shared list and returns its index as
 * the id. Clearing empties a slot but keeps it, since erasing would shift later ids.
 */
#include "appkit/GlobalTimer.h"

std::vector<std::shared_ptr<display::Timer>> GlobalTimer::timers;

int GlobalTimer::start(Function fn, int ms, std::optional<Args> args, bool once) {
  auto t = display::Timer::create(ms);
  timers.push_back(t);
  // With two slots in the list, even cleared ones, the new id is 2.
  int id = static_cast<int>(timers.size()) - 1;
  // A missing list becomes an empty one; each tick passes this same list again.
  auto call_args = std::make_shared<Args>(args ? std::move(*args) : Args());
  t->addEventListener(display::Timer::TIMER, display::Listener([fn = std::move(fn), call_args, id, once](display::Event&) {
                        fn(*call_args);
                        if (once) clearTimeout(id);
                      }));
  t->start();
  return id;
}

int GlobalTimer::setInterval(std::function<void()> fn, int ms) {
  return start([fn = std::move(fn)](const Args&) { fn(); }, ms, std::nullopt, false);
}

int GlobalTimer::setInterval(Function fn, int ms, std::optional<Args> args) {
  return start(std::move(fn), ms, std::move(args), false);
}

int GlobalTimer::setTimeout(std::function<void()> fn, int ms) {
  return start([fn = std::move(fn)](const Args&) { fn(); }, ms, std::nullopt, true);
}

int GlobalTimer::setTimeout(Function fn, int ms, std::optional<Args> args) {
  return start(std::move(fn), ms, std::move(args), true);
}

void GlobalTimer::clearInterval(int id) {
  // The range tests must precede the slot test, which indexes the list.
  if (id < 0 || id >= static_cast<int>(timers.size()) || !timers[id]) return;
  timers[id]->stop();
  timers[id] = nullptr;
}
