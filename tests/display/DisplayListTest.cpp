// Children, parentage, stage events, coordinates and bounds.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "display/Shape.h"
#include "display/Sprite.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::HeadlessApp;

TEST(DisplayList, OrderAddAtIndexAndReparent) {
  auto p = Sprite::create();
  auto a = Shape::create(), b = Shape::create(), c = Shape::create();
  p->addChild(a);
  p->addChild(b);
  // Inserting at 0 pushes a and b up to 1 and 2, which is why a is then found at index 1.
  p->addChildAt(c, 0);
  EXPECT_EQ(p->getChildAt(0), c);
  EXPECT_EQ(p->getChildIndex(a.get()), 1);
  EXPECT_EQ(p->numChildren(), 3);
  // c is already a child, so the count stays at 3 while the order goes from c, a, b to a, b, c.
  p->addChild(c);  // re-adding moves it to the front
  EXPECT_EQ(p->getChildAt(2), c);
  auto q = Sprite::create();
  // An object has one parent at a time, so p is left with b and c, and asking p to remove a then
  // throws.
  q->addChild(a);  // taken from p
  EXPECT_EQ(a->parent(), q.get());
  EXPECT_EQ(p->numChildren(), 2);
  EXPECT_THROW(p->getChildAt(5), std::out_of_range);
  EXPECT_THROW(p->removeChildAt(-1), std::out_of_range);
  EXPECT_THROW(p->removeChild(a.get()), std::invalid_argument);
  EXPECT_THROW(q->addChild(q), std::invalid_argument);
  EXPECT_TRUE(q->contains(a.get()));
}

TEST(DisplayList, StageEventsReachEveryDescendantWhileStillOnStage) {
  HeadlessApp t;
  auto parent = Sprite::create();
  auto child = Sprite::create();
  parent->addChild(child);
  std::vector<std::string> seen;
  bool had_stage_on_removal = false;
  parent->addEventListener(Event::ADDED_TO_STAGE, Listener([&](Event&) { seen.push_back("parent added"); }));
  child->addEventListener(Event::ADDED_TO_STAGE, Listener([&](Event&) { seen.push_back("child added"); }));
  child->addEventListener(Event::REMOVED_FROM_STAGE, Listener([&](Event&) {
                            seen.push_back("child removed");
                            // Read inside the listener, because stage() is null again once
                            // removeChild has returned.
                            had_stage_on_removal = child->stage() != nullptr;
                          }));
  EXPECT_EQ(child->stage(), nullptr);
  t.stage().addChild(parent);
  EXPECT_EQ(child->stage(), &t.stage());
  t.stage().removeChild(parent.get());
  EXPECT_EQ(child->stage(), nullptr);
  // Comparing the whole vector checks the order, parent before child, and also that no listener
  // ran twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"parent added", "child added", "child removed"}));
  EXPECT_TRUE(had_stage_on_removal);
}

TEST(DisplayList, CoordinatesThroughScaleRotationAndScroll) {
  HeadlessApp t;
  auto a = Sprite::create();
  a->x(100);
  a->y(50);
  a->scaleX(2);
  auto b = Sprite::create();
  b->rotation(90);
  a->addChild(b);
  t.stage().addChild(a);
  // Worked through: (10, 0) turned by 90 becomes (0, 10), doubling x leaves 0, and a's position
  // adds (100, 50), giving (100, 60).
  Point g = b->localToGlobal(Point(10, 0));  // rotated to +y, then scaled in x only
  EXPECT_NEAR(g.x, 100, 1e-9);
  EXPECT_NEAR(g.y, 60, 1e-9);
  Point back = b->globalToLocal(g);
  EXPECT_NEAR(back.x, 10, 1e-9);
  EXPECT_NEAR(back.y, 0, 1e-9);
  // The mouse position is in a's own units, so x is (104 - 100) / 2 = 2.
  t.move(104, 50);
  EXPECT_NEAR(a->mouseX(), 2, 1e-9);
  EXPECT_NEAR(a->mouseY(), 0, 1e-9);
  EXPECT_DOUBLE_EQ(b->rotation(), 90);
  // Angles read back wrapped by a full turn: 270 - 360 = -90.
  b->rotation(270);
  EXPECT_DOUBLE_EQ(b->rotation(), -90);
}

TEST(DisplayList, BoundsInOtherSpacesAndScrollRectSizes) {
  auto root = Sprite::create();
  auto cont = Sprite::create();
  cont->x(6);
  cont->y(6);
  auto content = Shape::create();
  content->graphics().beginFill(0);
  content->graphics().drawRect(0, 0, 100, 1000);
  cont->addChild(content);
  root->addChild(cont);
  // The rectangle's corner is what shows at cont's origin, so content y 40 lands at root y 6 and
  // content y 0 at 6 - 40 = -34. The window does not cut the bounds that content reports for
  // itself.
  cont->scrollRect(Rectangle(0, 40, 288, 188));
  // In its own space the content is whole; seen from outside it is the window.
  Rectangle own = cont->getBounds(cont.get());
  EXPECT_DOUBLE_EQ(own.height, 1000);
  Rectangle outside = cont->getBounds(root.get());
  EXPECT_DOUBLE_EQ(outside.x, 6);
  EXPECT_DOUBLE_EQ(outside.y, 6);
  EXPECT_DOUBLE_EQ(outside.width, 288);
  EXPECT_DOUBLE_EQ(outside.height, 188);
  EXPECT_DOUBLE_EQ(cont->height(), 188);
  Rectangle c_in_root = content->getBounds(root.get());
  EXPECT_DOUBLE_EQ(c_in_root.y, 6 - 40);

  auto s = Shape::create();
  s->graphics().beginFill(0);
  s->graphics().drawRect(10, 20, 30, 40);
  EXPECT_DOUBLE_EQ(s->width(), 30);
  // Setting the width works through the scale: the drawn 30 needs 60 / 30 = 2. The rectangle's
  // offset of 10 does not count towards the width.
  s->width(60);
  EXPECT_DOUBLE_EQ(s->scaleX(), 2);
  EXPECT_DOUBLE_EQ(s->width(), 60);
}
