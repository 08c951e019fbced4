// Pixels where the picture is the behaviour: fills, gradients, clipping, alpha, tints, shadows, bitmaps.
#include <gtest/gtest.h>

#include "display/Bitmap.h"
#include "display/BitmapData.h"
#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::channel;
using testing_display::HeadlessApp;

TEST(Drawing, FillBegunAndNeverEndedStillShowsAndLinesDrawOver) {
  HeadlessApp t(100, 100, 0x000000);
  auto s = Shape::create();
  s->graphics().lineStyle(2, 0x00ff00);
  s->graphics().beginFill(0xff0000);
  s->graphics().drawRect(10, 10, 50, 50);  // no endFill
  t.stage().addChild(s);
  EXPECT_EQ(t.pixel(30, 30), 0xff0000u);
  EXPECT_EQ(t.pixel(10, 30), 0x00ff00u);  // the outline is centred on the edge
  EXPECT_EQ(t.pixel(80, 80), 0x000000u);
}

TEST(Drawing, VerticalGradientFromMatrix) {
  HeadlessApp t(100, 100, 0x000000);
  auto s = Shape::create();
  Matrix m;
  // The quarter turn lays the gradient's axis along y, with ratio 0 (white) at the top and 255
  // (black) at the bottom. Halfway down, the value is therefore near 128.
  m.createGradientBox(100, 100, 1.5707963267948966);  // turned a quarter: top to bottom
  s->graphics().beginGradientFill(Graphics::LINEAR, {0xffffff, 0x000000}, {1, 1}, {0, 255}, m);
  s->graphics().drawRect(0, 0, 100, 100);
  s->graphics().endFill();
  t.stage().addChild(s);
  EXPECT_GT(channel(t.pixel(50, 2), 0), 240);
  EXPECT_LT(channel(t.pixel(50, 97), 0), 15);
  EXPECT_NEAR(channel(t.pixel(50, 50), 0), 128, 6);
  EXPECT_EQ(t.pixel(2, 50), t.pixel(97, 50));  // constant along a row
}

TEST(Drawing, ScrollRectClipsAndShifts) {
  HeadlessApp t(100, 100, 0x000000);
  auto view = Sprite::create();
  view->x(20);
  view->y(20);
  // Content x is screen x - 20 + 10, so screen 25 shows content 15, inside the drawn 0..20. The
  // window covers 20..50 on screen. At y = 60 the content row is 40, which the shape does fill, so
  // it is the clipping that leaves that pixel black.
  view->scrollRect(Rectangle(10, 0, 30, 30));
  auto s = Shape::create();
  s->graphics().beginFill(0xffffff);
  s->graphics().drawRect(0, 0, 20, 100);  // x 0..20 of the content: 10..20 shows at 20..30
  view->addChild(s);
  t.stage().addChild(view);
  EXPECT_EQ(t.pixel(25, 25), 0xffffffu);
  EXPECT_EQ(t.pixel(35, 25), 0x000000u);  // content x 25, not drawn
  EXPECT_EQ(t.pixel(25, 60), 0x000000u);  // below the window
}

TEST(Drawing, AlphaColorTransformAndShadow) {
  HeadlessApp t(120, 60, 0x000000);
  auto a = Shape::create();
  a->graphics().beginFill(0xffffff);
  a->graphics().drawRect(0, 0, 20, 20);
  // White at half alpha over black gives 255 * 0.5 = 127.5, hence 128 with a little room for
  // rounding.
  a->alpha(0.5);
  t.stage().addChild(a);
  EXPECT_NEAR(channel(t.pixel(10, 10), 0), 128, 2);

  auto b = Sprite::create();
  b->graphics().beginFill(0x808080);
  b->graphics().drawRect(0, 0, 20, 20);
  b->x(40);
  // The first four numbers multiply and the last four are added afterwards. From 128: red 128 + 20
  // = 148, green 131.84 + 20 rounds to 152, blue 138.24 + 20 rounds to 158.
  b->transform().colorTransform(ColorTransform(1.0, 1.03, 1.08, 1.0, 20, 20, 20, 0));
  t.stage().addChild(b);
  std::uint32_t p = t.pixel(50, 10);
  EXPECT_EQ(channel(p, 16), 148);
  EXPECT_EQ(channel(p, 8), 152);
  EXPECT_EQ(channel(p, 0), 158);
  // A default transform changes nothing, so the drawn colour must come back exactly. The tint is
  // applied when drawing and does not alter the stored fill.
  b->transform().colorTransform(ColorTransform());
  EXPECT_EQ(t.pixel(50, 10), 0x808080u);

  // The shadow is black, so it needs a white stage to be visible at all.
  HeadlessApp u(60, 60, 0xffffff);
  auto c = Shape::create();
  c->graphics().beginFill(0xffffff);
  c->graphics().drawRect(10, 10, 20, 20);
  // A distance of 4 at 45 degrees shifts the shadow by about 2.8 on both axes. The square ends at
  // 30 and its shadow near 32.8, which is why the check reads (32, 32).
  c->filters({DropShadowFilter(4, 45, 0x000000, 1, 2, 2, 1, 1)});
  u.stage().addChild(c);
  EXPECT_EQ(u.pixel(20, 20), 0xffffffu);         // the object itself
  EXPECT_LT(channel(u.pixel(32, 32), 0), 200);   // shadow below and right
  EXPECT_EQ(u.pixel(5, 5), 0xffffffu);           // none above and left
}

TEST(Drawing, BitmapDataFillDrawLightenAndDispose) {
  auto bd = BitmapData::create(10, 10, true, 0x00000000);
  EXPECT_EQ(bd->getPixel32(0, 0), 0u);
  bd->fillRect(Rectangle(0, 0, 10, 10), 0xFF204080);
  EXPECT_EQ(bd->getPixel32(5, 5), 0xFF204080u);

  // LIGHTEN keeps the lighter value of each channel.
  auto s = Shape::create();
  s->graphics().beginFill(0x802010);
  s->graphics().drawRect(0, 0, 5, 10);
  // Channel by channel, 204080 against 802010 gives 80, 40, 80. The shape is 5 wide, so x = 7
  // keeps the old colour.
  bd->draw(*s, Matrix(), nullptr, BitmapData::LIGHTEN);
  EXPECT_EQ(bd->getPixel32(2, 5), 0xFF804080u);
  EXPECT_EQ(bd->getPixel32(7, 5), 0xFF204080u);

  // A matrix places the drawing, a colour transform tints it.
  auto dst = BitmapData::create(10, 10, true, 0);
  // The shape's 0..5 lands on 5..10, leaving x = 2 transparent.
  Matrix m;
  m.translate(5, 0);
  // Halving 802010 gives 401008. The fourth multiplier stays at 1, so alpha remains FF.
  ColorTransform half(0.5, 0.5, 0.5, 1);
  dst->draw(*s, m, &half);
  EXPECT_EQ(dst->getPixel32(6, 5), 0xFF401008u);
  EXPECT_EQ(dst->getPixel32(2, 5), 0u);

  HeadlessApp t(20, 20, 0x000000);
  auto bm = Bitmap::create(bd);
  t.stage().addChild(bm);
  EXPECT_EQ(t.pixel(7, 5), 0x204080u);
  // The Bitmap still refers to bd after this, so it must draw nothing and let the black stage
  // show, rather than keep the last picture.
  bd->dispose();
  EXPECT_EQ(bd->width(), 0);
  EXPECT_EQ(bd->getPixel32(1, 1), 0u);
  bd->fillRect(Rectangle(0, 0, 5, 5), 0xFFFFFFFF);  // harmless after dispose
  EXPECT_EQ(t.pixel(7, 5), 0x000000u);
}

TEST(Drawing, DrawOfAContainerWithSmoothingScalesIt) {
  auto src = Sprite::create();
  auto bm = Bitmap::create(BitmapData::create(20, 4, true, 0xFFFFFFFF));
  src->addChild(bm);
  auto dst = BitmapData::create(20, 4, true, 0);
  Matrix m;
  // Half the width squeezes the 20 pixels into 0..10, so x = 4 is covered and x = 15 is not.
  m.scale(0.5, 1);
  dst->draw(*src, m, nullptr, BitmapData::NORMAL, nullptr, true);
  EXPECT_EQ(dst->getPixel32(4, 2), 0xFFFFFFFFu);
  EXPECT_EQ(dst->getPixel32(15, 2), 0u);
}

// Still drawings are kept as pixels between frames; every kind of change must show all the same.
TEST(Drawing, KeptPixelsFollowEveryChange) {
  HeadlessApp t(200, 100, 0x000000);
  auto holder = Sprite::create();
  auto s = Shape::create();
  s->graphics().beginFill(0xff0000);
  s->graphics().drawRect(0, 0, 20, 20);
  holder->addChild(s);
  auto label = TextField::create();
  label->defaultTextFormat(TextFormat("Droid Sans", 20, 0xffffff));
  label->text("I");
  label->width(60);
  label->height(30);
  label->x(100);
  label->filters({DropShadowFilter(2, 45, 0x000000, 1, 2, 2)});
  t.stage().addChild(holder);
  t.stage().addChild(label);
  for (int i = 0; i < 3; ++i) t.app->render();  // the kept pixels are in place now
  EXPECT_EQ(t.pixel(10, 10), 0xff0000u);

  // No render() stands between this change and the read, so a picture kept from the loop above
  // would still show red.
  s->graphics().clear();  // new drawing
  s->graphics().beginFill(0x00ff00);
  s->graphics().drawRect(0, 0, 20, 20);
  EXPECT_EQ(t.pixel(10, 10), 0x00ff00u);
  for (int i = 0; i < 3; ++i) t.app->render();
  // The square now spans 30..50, so x = 10 is bare and x = 40 is covered.
  holder->x(30);  // whole pixels: the kept picture moves
  EXPECT_EQ(t.pixel(10, 10), 0x000000u);
  EXPECT_EQ(t.pixel(40, 10), 0x00ff00u);
  // With the edge at 30.5, pixel 30 is half covered and mixes with the black stage, while pixel 40
  // is well inside.
  holder->x(30.5);  // half a pixel: drawn afresh, edges blend
  EXPECT_EQ(t.pixel(40, 10), 0x00ff00u);
  EXPECT_NE(t.pixel(30, 10), 0x00ff00u);
  // The scale is set on the child, not on the holder that was moved. The square now spans
  // 30.5..70.5, so x = 65, bare until now, must turn green.
  s->scaleX(2);
  EXPECT_EQ(t.pixel(65, 10), 0x00ff00u);

  // Counts bright pixels in the label's area by their green channel. White glyphs count, the black
  // shadow adds none, and the green square ends at 70.5, well left of x = 100.
  auto lit = [&] {
    int n = 0;
    for (int x = 100; x < 160; ++x)
      for (int y = 0; y < 30; ++y)
        if (((t.pixel(x, y) >> 8) & 255) > 200) ++n;
    return n;
  };
  for (int i = 0; i < 3; ++i) t.app->render();
  int one = lit();
  label->text("III");  // a new text inside a kept shadow layer
  for (int i = 0; i < 3; ++i) t.app->render();
  // Asking for more than double, not just a different count, rules out a picture that was only
  // partly redrawn.
  EXPECT_GT(lit(), 2 * one);
  // Zero colour multipliers turn the white glyphs black while alpha stays at 1, so no pixel can
  // pass the brightness limit.
  label->transform().colorTransform(ColorTransform(0, 0, 0, 1));  // a new tint
  EXPECT_EQ(lit(), 0);
}

TEST(Drawing, KeptLayerOfAContainerFollowsItsChildren) {
  HeadlessApp t(100, 100, 0x000000);
  auto group = Sprite::create();
  // The alpha sits two levels above the shape, so the grey near 128 comes from blending the
  // group's contents, and changes far below it must still reach that result.
  group->alpha(0.5);
  auto inner = Sprite::create();
  auto s = Shape::create();
  s->graphics().beginFill(0xffffff);
  s->graphics().drawRect(0, 0, 20, 20);
  inner->addChild(s);
  group->addChild(inner);
  t.stage().addChild(group);
  for (int i = 0; i < 3; ++i) t.app->render();
  EXPECT_NEAR(channel(t.pixel(10, 10), 0), 128, 2);
  s->x(40);  // a grandchild moves
  EXPECT_EQ(t.pixel(10, 10), 0x000000u);
  EXPECT_NEAR(channel(t.pixel(50, 10), 0), 128, 2);
  // Rendering again lets the new position settle into kept pixels, so that hiding inner is tested
  // against a kept picture and not a fresh one.
  for (int i = 0; i < 3; ++i) t.app->render();
  inner->visible(false);
  EXPECT_EQ(t.pixel(50, 10), 0x000000u);
  // Shown again first, as otherwise the last check would pass even if removeChild did nothing.
  inner->visible(true);
  for (int i = 0; i < 3; ++i) t.app->render();
  group->removeChild(inner.get());
  EXPECT_EQ(t.pixel(50, 10), 0x000000u);
}
