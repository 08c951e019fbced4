// Framework timers on the frame loop's clock, and tweens with delays, replacement and completion.
#include <gtest/gtest.h>

#include <vector>

#include "display/Shape.h"
#include "display/Timer.h"
#include "display/Tweener.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::HeadlessApp;

// Steps the headless clock to chosen moments and checks which timer events have fired and where
// tweened properties stand. Timers and tweens both move only while advance runs, so the expected
// values follow from adding up the milliseconds. Tweener keeps its tweens in state shared by the
// whole program, which is why some tests end by checking that none is running.
TEST(Timers, RepeatingAndCountedTimersFireOnTheClock) {
  HeadlessApp t;
  auto every = Timer::create(100);
  auto twice = Timer::create(30, 2);
  int a = 0, b = 0, done = 0;
  every->addEventListener(Timer::TIMER, Listener([&](Event&) { ++a; }));
  twice->addEventListener(Timer::TIMER, Listener([&](Event&) { ++b; }));
  twice->addEventListener(Timer::TIMER_COMPLETE, Listener([&](Event&) { ++done; }));
  every->start();
  twice->start();
  // The 30 ms timer fires at 30 and 60 and is then complete; the 100 ms timer is one millisecond
  // short.
  t.advance(99);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(twice->running());
  t.advance(1);
  EXPECT_EQ(a, 1);
  // The clock goes from 100 to 350 ms, passing 200 and 300.
  t.advance(250);
  EXPECT_EQ(a, 3);
  every->stop();
  t.advance(500);
  EXPECT_EQ(a, 3);
}

TEST(Tweens, ReachTargetsAfterDelayAndComplete) {
  HeadlessApp t;
  auto s = Shape::create();
  t.stage().addChild(s);
  bool completed = false;
  // Times are in seconds: the tween waits until 100 ms and ends at 300 ms. The checks fall at 90,
  // 200 and 320 ms; at 200 a linear tween would be at exactly 50.
  Tweener::tween(s, 0.2, {{"x", 100}, {"alpha", 0.5}}).delay(0.1).onComplete([&] { completed = true; });
  t.advance(90);
  EXPECT_EQ(s->x(), 0);
  t.advance(110);
  EXPECT_GT(s->x(), 50);  // eased: well on the way
  EXPECT_FALSE(completed);
  t.advance(120);
  EXPECT_EQ(s->x(), 100);
  EXPECT_EQ(s->alpha(), 0.5);
  EXPECT_TRUE(completed);
  EXPECT_EQ(Tweener::running(), 0u);
}

TEST(Tweens, OverwriteReplacesRunningAndWaitingTweensOfThoseProperties) {
  HeadlessApp t;
  auto s = Shape::create();
  t.stage().addChild(s);
  bool first_done = false;
  Tweener::tween(s, 1.0, {{"x", 100}, {"y", 100}}).onComplete([&] { first_done = true; });
  // The false lets this tween wait beside the first one instead of taking x from it.
  Tweener::tween(s, 0.5, {{"x", 50}}, false).delay(0.5);
  t.advance(100);
  Tweener::tween(s, 0.1, {{"x", -10}});  // takes x from both; y goes on
  // At 1300 ms both older tweens would have ended, so x would not be -10 if either still held it.
  t.advance(1200);
  EXPECT_EQ(s->x(), -10);
  EXPECT_EQ(s->y(), 100);
  EXPECT_TRUE(first_done);
  Tweener::tween(s, 0.1, {{"y", 0}}).onComplete([] { FAIL() << "a replaced tween does not complete"; });
  // Takes the only property of the tween before it, so that tween's completion must never run.
  Tweener::tween(s, 0.1, {{"y", 5}});
  t.advance(300);
  EXPECT_EQ(s->y(), 5);
}

TEST(Timers, ZeroDelayRepeatsAtMostOncePerMillisecond) {
  HeadlessApp t;
  auto z = Timer::create(0);
  int n = 0;
  z->addEventListener(Timer::TIMER, Listener([&](Event&) { ++n; }));
  z->start();
  t.advance(100);
  EXPECT_GE(n, 90);
  EXPECT_LE(n, 101);
}

TEST(Tweens, ATweenOfAnObjectThatIsGoneEndsQuietly) {
  HeadlessApp t;
  bool completed = false;
  {
    auto s = Shape::create();
    // The test's only reference to the shape goes at the closing brace, well before the 100 ms are
    // over.
    Tweener::tween(s, 0.1, {{"alpha", 0}}).onComplete([&] { completed = true; });
  }
  t.advance(300);
  EXPECT_FALSE(completed);
  EXPECT_EQ(Tweener::running(), 0u);
}
