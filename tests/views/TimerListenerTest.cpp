// Numbered timers and tracked listeners: ids, one-shot slots, and clean-up after leaving the stage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/AEL.h"
#include "appkit/GlobalTimer.h"
#include "display/Sprite.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::HeadlessApp;

// Exercises timers and tracked listeners on a headless app, where advance() lets the given
// milliseconds pass. Timer ids are positions in one list shared by the whole process, so the timer
// test works from the list's length at its start. The listener tests register through AEL, which
// puts the listener on the object and keeps an entry for that object. Leaving the stage starts a
// short wait, after which the entry and its listeners go unless the object is back on the stage.
TEST(GlobalTimerTest, IdsCountUpAndOneShotSlotsEmptyAfterFiring) {
  HeadlessApp t;
  // Earlier tests may have left slots in the list, so the expected ids are relative: with 3 slots
  // already there, the timeout gets 3 and the interval 4.
  std::size_t before = GlobalTimer::timers.size();
  int fired = 0;
  int once = GlobalTimer::setTimeout([&] { ++fired; }, 50);
  if (before == 0) {
    EXPECT_EQ(once, 0);  // the first timer of the process
  }
  EXPECT_EQ(once, int(before));
  std::vector<std::any> got;
  int every = GlobalTimer::setInterval([&](const GlobalTimer::Args& a) { got = a; }, 20,
                                       GlobalTimer::Args{std::string("keep"), 7});
  EXPECT_EQ(every, once + 1);
  t.advance(60);
  EXPECT_EQ(fired, 1);
  // The fired slot is emptied but not erased; erasing it would shift the later timers away from
  // their ids.
  EXPECT_EQ(GlobalTimer::timers[once], nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(got[0]), "keep");
  EXPECT_EQ(std::any_cast<int>(got[1]), 7);
  t.advance(200);
  EXPECT_EQ(fired, 1);

  GlobalTimer::clearInterval(every);
  EXPECT_EQ(GlobalTimer::timers[every], nullptr);
  std::size_t size = GlobalTimer::timers.size();
  GlobalTimer::clearInterval(every);   // twice
  GlobalTimer::clearTimeout(12345);    // never given out
  GlobalTimer::clearTimeout(-1);
  // Clearing an emptied slot, an id past the end or a negative id must neither grow nor shrink the
  // list.
  EXPECT_EQ(GlobalTimer::timers.size(), size);
  int next = GlobalTimer::setTimeout([] {}, 1);
  EXPECT_EQ(next, every + 1);  // cleared ids are not reused
}

TEST(AELTest, FirstAddInstallsTheCleanupListenerOnce) {
  HeadlessApp t;
  auto s = Sprite::create();
  Listener a([](Event&) {}), b([](Event&) {});
  AEL::add(s, "click", a);
  AEL::add(s, "mouseDown", b);
  // This reference points into the entry, so the checks after remove() see the live lists.
  const auto& types = AEL::current()->entry(s.get())->types;
  ASSERT_EQ(types.at(Event::REMOVED_FROM_STAGE).size(), 1u);
  EXPECT_EQ(types.at(Event::REMOVED_FROM_STAGE)[0], AEL::cleanup_listener());
  EXPECT_EQ(s->listener_count(Event::REMOVED_FROM_STAGE), 1u);
  EXPECT_EQ(s->listener_count("click"), 1u);

  AEL::remove(s, "click", a);
  EXPECT_FALSE(s->hasEventListener("click"));
  EXPECT_TRUE(types.count("click"));  // the list stays, empty
  EXPECT_TRUE(types.at("click").empty());
  AEL::remove(s, "click", Listener([](Event&) {}));  // never added: nothing happens
  AEL::remove(s, "nothing", a);
}

TEST(AELTest, LeavingTheStageForGoodRemovesEveryListenerAfterTwoMilliseconds) {
  HeadlessApp t;
  auto s = Sprite::create();
  t.stage().addChild(s);
  int clicks = 0;
  AEL::add(s, "ping", Listener([&](Event&) { ++clicks; }));
  t.stage().removeChild(s.get());
  EXPECT_TRUE(s->hasEventListener("ping"));  // not yet
  t.advance(1);
  EXPECT_TRUE(s->hasEventListener("ping"));
  // Three milliseconds have now passed since the removal, which is beyond the two-millisecond
  // wait.
  t.advance(2);
  EXPECT_FALSE(s->hasEventListener("ping"));
  EXPECT_FALSE(s->hasEventListener(Event::REMOVED_FROM_STAGE));
  EXPECT_EQ(AEL::current()->entry(s.get()), nullptr);
  // Back on the stage it has none of them any more.
  t.stage().addChild(s);
  Event e("ping");
  s->dispatchEvent(e);
  EXPECT_EQ(clicks, 0);
}

TEST(AELTest, PutBackWithinTheSameHandlerKeepsTheListeners) {
  HeadlessApp t;
  auto holder = Sprite::create();
  auto s = Sprite::create();
  auto other = Sprite::create();
  t.stage().addChild(holder);
  t.stage().addChild(other);
  holder->addChild(s);
  AEL::add(s, "ping", Listener([](Event&) {}));
  // A handler that moves the object from one container to another.
  other->addEventListener("move", Listener([&](Event&) {
                            holder->removeChild(s.get());
                            other->addChild(s);
                          }));
  Event move("move");
  other->dispatchEvent(move);
  // The move did take the object off the stage, so this waits well past the delay to show that
  // being back on the stage in time cancels the clean-up.
  t.advance(100);
  EXPECT_TRUE(s->hasEventListener("ping"));
  EXPECT_NE(AEL::current()->entry(s.get()), nullptr);

  // Removing a container clears its descendants too.
  t.stage().removeChild(other.get());
  t.advance(10);
  EXPECT_FALSE(s->hasEventListener("ping"));
}
