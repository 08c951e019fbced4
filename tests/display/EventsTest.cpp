// Event flow through the display list and the routing of pointer input to objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/DisplayObjectContainer.h"
#include "display/MouseEvent.h"
#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::HeadlessApp;

namespace {

// Draws from the local origin and places the sprite with x and y, so the hit area on the parent
// runs from (x, y) to (x + w, y + h). The fill is what gives the sprite something to be hit.
std::shared_ptr<Sprite> box(double x, double y, double w, double h, std::uint32_t color = 0x808080) {
  auto s = Sprite::create();
  s->graphics().beginFill(color);
  s->graphics().drawRect(0, 0, w, h);
  s->graphics().endFill();
  s->x(x);
  s->y(y);
  return s;
}

}  // namespace

TEST(Events, CaptureTargetBubbleOrder) {
  HeadlessApp t;
  auto outer = box(0, 0, 100, 100);
  auto inner = box(10, 10, 50, 50);
  outer->name("outer");
  inner->name("inner");
  t.stage().addChild(outer);
  outer->addChild(inner);
  std::vector<std::string> seen;
  // who is captured by copy because the parameter is gone by the time the listener runs. seen is
  // captured by reference, so it must outlive the dispatch.
  auto record = [&](const std::string& who) {
    return Listener([&seen, who](Event& e) { seen.push_back(who + ":" + std::to_string(e.eventPhase())); });
  };
  t.stage().addEventListener(MouseEvent::CLICK, record("stage-capture"), true);
  outer->addEventListener(MouseEvent::CLICK, record("outer-capture"), true);
  outer->addEventListener(MouseEvent::CLICK, record("outer"));
  inner->addEventListener(MouseEvent::CLICK, record("inner"));
  inner->addEventListener(MouseEvent::CLICK, record("inner-capture"), true);  // not called at the target
  t.stage().addEventListener(MouseEvent::CLICK, record("stage"));
  // The point (20, 20) lies in both boxes, and the inner one, being the child, becomes the target.
  // The number after each name is the phase: 1 on the way down, 2 at the target, 3 on the way up.
  t.click(20, 20);
  std::vector<std::string> want = {"stage-capture:1", "outer-capture:1", "inner:2", "outer:3", "stage:3"};
  EXPECT_EQ(seen, want);
}

TEST(Events, StopPropagationEndsTheBubble) {
  HeadlessApp t;
  auto outer = box(0, 0, 100, 100);
  // Both boxes start at the same corner, so the press at (10, 10) lies over outer too. Without the
  // stop, outer would be called while the event bubbles.
  auto inner = box(0, 0, 50, 50);
  t.stage().addChild(outer);
  outer->addChild(inner);
  int outer_calls = 0;
  inner->addEventListener(MouseEvent::MOUSE_DOWN, Listener([](Event& e) { e.stopPropagation(); }));
  outer->addEventListener(MouseEvent::MOUSE_DOWN, Listener([&](Event&) { ++outer_calls; }));
  t.down(10, 10);
  EXPECT_EQ(outer_calls, 0);
}

TEST(Events, ListenerIdentityAllowsRemoval) {
  EventDispatcher* d = nullptr;
  auto s = Sprite::create();
  d = s.get();
  int calls = 0;
  // The listener is kept in a variable because removal has to be given the same one that was
  // added. One written inline could not be named again.
  Listener l([&](Event&) { ++calls; });
  d->addEventListener("ping", l);
  d->addEventListener("ping", l);  // the same listener twice stays one registration
  Event e("ping");
  d->dispatchEvent(e);
  EXPECT_EQ(calls, 1);
  d->removeEventListener("ping", l);
  Event e2("ping");
  d->dispatchEvent(e2);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(d->hasEventListener("ping"));
}

TEST(HitTest, LabelThatIgnoresTheMouseLetsTheContainerBeneathTakeTheClick) {
  HeadlessApp t;
  auto button = box(50, 50, 80, 30);
  auto label = TextField::create();
  label->text("press");
  label->width(60);
  label->height(20);
  label->x(5);
  label->y(5);
  // The label covers 55..115 by 55..75 on the stage, so the click at (60, 60) is right on top of
  // it. Without this setting the label could become the target.
  label->mouseEnabled(false);
  button->addChild(label);
  t.stage().addChild(button);
  int button_clicks = 0, label_clicks = 0;
  EventDispatcher* target = nullptr;
  button->addEventListener(MouseEvent::CLICK, Listener([&](Event& e) {
                             ++button_clicks;
                             // The click count alone proves little, since a click on the label
                             // would also bubble up to the button. The target tells the two cases
                             // apart.
                             target = e.target();
                           }));
  label->addEventListener(MouseEvent::CLICK, Listener([&](Event&) { ++label_clicks; }));
  t.click(60, 60);
  EXPECT_EQ(button_clicks, 1);
  EXPECT_EQ(label_clicks, 0);
  EXPECT_EQ(target, button.get());

  // A sibling label above another sprite: the press falls through to the sprite beneath.
  auto under = box(200, 50, 40, 40);
  auto arrow = TextField::create();
  arrow->text(">");
  arrow->width(30);
  arrow->height(30);
  arrow->x(205);
  arrow->y(55);
  arrow->mouseEnabled(false);
  t.stage().addChild(under);
  // Added after under, so it lies on top, and both cover (210, 60). The arrow is not a child of
  // under, so no bubbling could carry the click there: the hit test itself has to pass over the
  // arrow.
  t.stage().addChild(arrow);
  int under_clicks = 0;
  under->addEventListener(MouseEvent::CLICK, Listener([&](Event&) { ++under_clicks; }));
  t.click(210, 60);
  EXPECT_EQ(under_clicks, 1);
}

TEST(HitTest, PressOutsideScrollRectMissesItsContent) {
  HeadlessApp t;
  auto view = Sprite::create();
  view->x(100);
  view->y(100);
  view->scrollRect(Rectangle(0, 0, 50, 50));
  auto content = box(0, 0, 200, 200);
  view->addChild(content);
  t.stage().addChild(view);
  int hits = 0;
  content->addEventListener(MouseEvent::MOUSE_DOWN, Listener([&](Event&) { ++hits; }));
  t.down(120, 120);  // inside the window
  EXPECT_EQ(hits, 1);
  t.down(170, 170);  // content is drawn here, but outside the window
  EXPECT_EQ(hits, 1);
  // Where no object takes the point, the hit test answers with the stage itself, not null.
  EXPECT_EQ(t.stage().hit_target(170, 170), &t.stage());

  // Scrolling moves the content under the window.
  view->scrollRect(Rectangle(100, 100, 50, 50));
  Point local = content->globalToLocal(Point(110, 110));
  EXPECT_DOUBLE_EQ(local.x, 110);
  EXPECT_DOUBLE_EQ(local.y, 110);
}

TEST(HitTest, ShapesCountForTheirSpriteAndMouseChildrenFalseTakesTheWholeSubtree) {
  HeadlessApp t;
  auto holder = Sprite::create();
  auto shape = Shape::create();
  shape->graphics().beginFill(0xff0000);
  shape->graphics().drawCircle(50, 50, 20);
  holder->addChild(shape);
  t.stage().addChild(holder);
  // A Shape is never reported here as the target; its parent sprite stands in for it.
  EXPECT_EQ(t.stage().hit_target(50, 50), holder.get());
  // The point is inside the circle's bounding square, 30..70, but about 26.9 from the centre
  // against a radius of 20. The test therefore follows the drawn outline and not the bounds.
  EXPECT_EQ(t.stage().hit_target(50 + 19, 50 + 19), &t.stage());  // the circle's corner is empty

  auto group = Sprite::create();
  auto child = box(200, 0, 40, 40);
  group->addChild(child);
  t.stage().addChild(group);
  EXPECT_EQ(t.stage().hit_target(210, 10), child.get());
  // The child still supplies the area that is hit, as group draws nothing of its own, but group is
  // now named as the target.
  group->mouseChildren(false);
  EXPECT_EQ(t.stage().hit_target(210, 10), group.get());
  group->visible(false);  // what is not shown takes no presses
  EXPECT_EQ(t.stage().hit_target(210, 10), &t.stage());
}

TEST(HitTest, OverOutWheelAndModifiers) {
  HeadlessApp t;
  auto a = box(0, 0, 50, 50);
  auto b = box(100, 0, 50, 50);
  t.stage().addChild(a);
  t.stage().addChild(b);
  std::vector<std::string> seen;
  a->addEventListener(MouseEvent::MOUSE_OVER, Listener([&](Event&) { seen.push_back("over a"); }));
  a->addEventListener(MouseEvent::MOUSE_OUT, Listener([&](Event&) { seen.push_back("out a"); }));
  b->addEventListener(MouseEvent::MOUSE_OVER, Listener([&](Event&) { seen.push_back("over b"); }));
  int delta = 0;
  bool shift = false;
  b->addEventListener(MouseEvent::MOUSE_WHEEL, Listener([&](Event& e) {
                        // The event arrives as a plain Event, so the wheel and key values are read
                        // through its MouseEvent form.
                        delta = e.as<MouseEvent>().delta;
                        shift = e.as<MouseEvent>().shiftKey;
                      }));
  t.move(10, 10);
  // Moving within a must not report a second "over a"; the full list compared below would show it.
  t.move(20, 10);
  t.move(110, 10, true);
  // No position is set here, yet b gets the wheel event, because the last move left the pointer
  // over b.
  InputEvent w;
  w.kind = InputEvent::Kind::Wheel;
  w.delta = -3;
  w.shift = true;
  t.send(w);
  EXPECT_EQ(seen, (std::vector<std::string>{"over a", "out a", "over b"}));
  EXPECT_EQ(delta, -3);
  EXPECT_TRUE(shift);
  int b_out = 0;
  // Added while the pointer already rests on b, so the count covers the leave event alone.
  b->addEventListener(MouseEvent::MOUSE_OUT, Listener([&](Event&) { ++b_out; }));
  InputEvent leave;
  leave.kind = InputEvent::Kind::MouseLeave;
  t.send(leave);  // the pointer left the window
  EXPECT_EQ(b_out, 1);
}

TEST(HitTest, ReleaseElsewhereIsNoClick) {
  HeadlessApp t;
  auto a = box(0, 0, 50, 50);
  t.stage().addChild(a);
  int clicks = 0;
  a->addEventListener(MouseEvent::CLICK, Listener([&](Event&) { ++clicks; }));
  t.down(10, 10);
  // The press is on a and the release on the bare stage. A click needs both on the same object, so
  // none is sent.
  t.up(200, 200);
  EXPECT_EQ(clicks, 0);
}

TEST(HitTest, ButtonModeShowsTheHand) {
  HeadlessApp t;
  auto a = box(0, 0, 50, 50);
  a->buttonMode(true);
  t.stage().addChild(a);
  t.move(10, 10);
  EXPECT_TRUE(t.stage().hand_cursor());
  // The point (100, 100) is outside the 50 by 50 box, so the hand must go away on the move itself,
  // with buttonMode still set.
  t.move(100, 100);
  EXPECT_FALSE(t.stage().hand_cursor());
}
