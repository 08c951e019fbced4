// Redrawing only what changed: every kind of change leaves the frame as a full redraw would draw it.
#include <gtest/gtest.h>

#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "display/Bitmap.h"
#include "display/BitmapData.h"
#include "display/Renderer.h"
#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "tests/display/HeadlessApp.h"

using namespace display;
using testing_display::HeadlessApp;

namespace {

// A small profiler-like scene: a gradient pane with a scrolled graph, a tinted tile, a
// shadowed label, a bitmap, loose shapes.
struct Scene {
  std::shared_ptr<Sprite> pane, graph, tile, group;
  std::shared_ptr<Shape> strip_a, strip_b, dot, extra;
  std::shared_ptr<TextField> label;
  std::shared_ptr<BitmapData> pixels;
  std::shared_ptr<Bitmap> bitmap;

  explicit Scene(Stage& stage) {
    pane = Sprite::create();
    pane->x(10);
    pane->y(10);
    Matrix m;
    m.createGradientBox(180, 70, 1.5707963267948966);
    pane->graphics().lineStyle(2, 0x111111);
    pane->graphics().beginGradientFill(Graphics::LINEAR, {0x555555, 0x333333}, {1, 1}, {0, 255}, m);
    pane->graphics().drawRoundRect(0, 0, 180, 70, 7);
    graph = Sprite::create();
    graph->x(6);
    graph->y(6);
    graph->scrollRect(Rectangle(0, -50, 120, 50));
    strip_a = bars(0, 0x3fa9f5);
    strip_b = bars(80, 0xf5a93f);
    graph->addChild(strip_a);
    graph->addChild(strip_b);
    pane->addChild(graph);
    stage.addChild(pane);

    tile = Sprite::create();
    tile->x(10);
    tile->y(90);
    tile->graphics().beginFill(0x666666);
    tile->graphics().drawRoundRect(0, 0, 70, 30, 6);
    label = TextField::create();
    label->defaultTextFormat(TextFormat("Droid Sans", 14, 0xeeeeee));
    label->text("Session 1");
    label->width(66);
    label->height(24);
    label->x(4);
    label->y(3);
    label->filters({DropShadowFilter(1, 120, 0, 0.8, 3, 3, 1, 2)});
    tile->addChild(label);
    stage.addChild(tile);

    pixels = BitmapData::create(30, 20, true, 0xff204080);
    bitmap = Bitmap::create(pixels);
    bitmap->x(100);
    bitmap->y(95);
    stage.addChild(bitmap);

    group = Sprite::create();
    group->x(140);
    group->y(88);
    dot = Shape::create();
    dot->graphics().beginFill(0xff3030);
    dot->graphics().drawCircle(10, 10, 9);
    group->addChild(dot);
    stage.addChild(group);
    extra = Shape::create();
    extra->graphics().beginFill(0x30ff30, 0.7);
    extra->graphics().drawRect(0, 0, 25, 25);
  }

  static std::shared_ptr<Shape> bars(double x0, std::uint32_t colour) {
    auto s = Shape::create();
    for (int i = 0; i < 16; ++i) {
      double h = 5 + (i * 13 % 40);
      s->graphics().beginFill(colour);
      s->graphics().drawRect(x0 + i * 5, -h, 4, h);
    }
    return s;
  }
};

// Pixels that differ between the frame buffer and a redraw of everything from nothing;
// `tolerance` is per channel.
int differing(HeadlessApp& t, int tolerance) {
  cairo_surface_t* got = t.app->render();
  int w = cairo_image_surface_get_width(got), h = cairo_image_surface_get_height(got);
  cairo_surface_t* want = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  Renderer::render_stage(t.stage(), want);
  int n = 0;
  for (int y = 0; y < h; ++y) {
    auto* a = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(got) +
                                                     std::ptrdiff_t(y) * cairo_image_surface_get_stride(got));
    auto* b = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(want) +
                                                     std::ptrdiff_t(y) * cairo_image_surface_get_stride(want));
    for (int x = 0; x < w; ++x)
      for (int sh = 0; sh < 32; sh += 8)
        if (std::abs(int((a[x] >> sh) & 255) - int((b[x] >> sh) & 255)) > tolerance) {
          ++n;
          break;
        }
  }
  cairo_surface_destroy(want);
  return n;
}

std::int64_t damaged_area(HeadlessApp& t) {
  std::int64_t a = 0;
  for (auto& r : t.app->last_damage()) a += r.area();
  return a;
}

struct Step {
  const char* name;
  std::function<void(Scene&, Stage&)> change;
  bool whole;  // a change of the whole picture
};

const std::vector<Step>& steps() {
  static const std::vector<Step> s = {
      {"move", [](Scene& c, Stage&) { c.group->x(150.5); }, false},
      {"move back by whole pixels", [](Scene& c, Stage&) { c.group->x(140); }, false},
      {"scroll", [](Scene& c, Stage&) { c.graph->scrollRect(Rectangle(37, -50, 120, 50)); }, false},
      {"child added", [](Scene& c, Stage&) { c.group->addChild(c.extra); }, false},
      {"child moved inside", [](Scene& c, Stage&) { c.extra->y(8); }, false},
      {"order of children", [](Scene& c, Stage&) { c.group->setChildIndex(c.extra.get(), 0); }, false},
      {"child removed", [](Scene& c, Stage&) { c.group->removeChild(c.extra.get()); }, false},
      {"alpha", [](Scene& c, Stage&) { c.tile->alpha(0.6); }, false},
      {"colour transform", [](Scene& c, Stage&) {
         c.tile->transform().colorTransform(ColorTransform(1.0, 1.03, 1.08, 1.0, 20, 20, 20, 0));
       }, false},
      {"filter", [](Scene& c, Stage&) { c.label->filters({DropShadowFilter(3, 45, 0, 1, 6, 6, 1, 2)}); }, false},
      {"text", [](Scene& c, Stage&) { c.label->text("Session 12 (live)"); }, false},
      {"bitmap drawn into", [](Scene& c, Stage&) {
         Matrix m;
         m.translate(-4, 0);
         c.pixels->draw(*c.strip_a, m);
       }, false},
      {"bitmap filled", [](Scene& c, Stage&) { c.pixels->fillRect(Rectangle(3, 3, 6, 6), 0xffffff00); }, false},
      {"graphics cleared", [](Scene& c, Stage&) { c.strip_b->graphics().clear(); }, false},
      {"graphics drawn again", [](Scene& c, Stage&) {
         c.strip_b->graphics().beginFill(0x22aa99);
         c.strip_b->graphics().drawRect(90, -30, 30, 30);
       }, false},
      {"invisible", [](Scene& c, Stage&) { c.dot->visible(false); }, false},
      {"visible again", [](Scene& c, Stage&) { c.dot->visible(true); }, false},
      {"parent moved", [](Scene& c, Stage&) { c.pane->y(14); }, false},
      {"removed from the stage while drawn", [](Scene& c, Stage& s) { s.removeChild(c.tile.get()); }, false},
      {"put back elsewhere", [](Scene& c, Stage&) {
         c.tile->x(100);
         c.tile->y(40);
         c.group->addChild(c.tile);
       }, false},
      {"moved between containers", [](Scene& c, Stage& s) { s.addChild(c.tile); }, false},
      {"negative window", [](Scene& c, Stage&) { c.graph->scrollRect(Rectangle(0, 0, 120, -30)); }, false},
      {"window again", [](Scene& c, Stage&) { c.graph->scrollRect(Rectangle(0, -50, 120, 50)); }, false},
      {"stage colour", [](Scene&, Stage& s) { s.color(0x102030); }, true},
      {"resize", [](Scene&, Stage& s) { s.resize(220, 160); }, true},
  };
  return s;
}

void run_steps(bool caching, int tolerance) {
  Renderer::set_caching(caching);
  HeadlessApp t(200, 150, 0x202020);
  Scene scene(t.stage());
  ASSERT_EQ(differing(t, tolerance), 0) << "first frame";
  // Two more frames so that whatever holds still is kept as pixels.
  t.app->render();
  t.app->render();
  const std::int64_t whole = 200 * 150;
  for (const Step& s : steps()) {
    s.change(scene, t.stage());
    EXPECT_EQ(differing(t, tolerance), 0) << s.name;
    if (s.whole)
      EXPECT_GE(damaged_area(t), whole) << s.name;
    else
      EXPECT_LT(damaged_area(t), whole / 2) << s.name << ": only a part of the frame is drawn again";
    // Nothing more changed: the next render draws nothing.
    t.app->render();
    EXPECT_TRUE(t.app->last_damage().empty()) << s.name;
    EXPECT_EQ(differing(t, tolerance), 0) << s.name << ", a frame later";
  }
  Renderer::set_caching(true);
}

}  // namespace

TEST(FrameDamage, EveryKindOfChangeMatchesAFullRedrawExactly) {
  // Nothing kept as pixels: the only difference could come from what was left undrawn.
  run_steps(false, 0);
}

TEST(FrameDamage, EveryKindOfChangeMatchesAFullRedrawWithKeptPixels) {
  // Kept pictures blend their edges once more than direct drawing: a step of rounding at most.
  run_steps(true, 2);
}

TEST(FrameDamage, FramesPresentOnlyTheChangedPartsAndAnIdleWindowNothing) {
  HeadlessApp t(400, 300);
  Scene scene(t.stage());
  t.advance(100);
  auto presented = t.backend->presented();
  t.advance(1000);
  EXPECT_EQ(t.backend->presented(), presented);
  scene.extra->x(7);  // not on the stage: nothing to show
  t.advance(100);
  EXPECT_EQ(t.backend->presented(), presented);
  scene.dot->x(3);
  t.advance(40);
  EXPECT_EQ(t.backend->presented(), presented + 1);
  ASSERT_EQ(t.backend->last_changed().size(), 1u);
  PixelRect r = t.backend->last_changed()[0];
  EXPECT_LE(r.w, 30);
  EXPECT_LE(r.h, 30);
  EXPECT_LE(r.x, 140);
  EXPECT_GE(r.right(), 162);
  // Two changes far apart stay two rectangles.
  scene.dot->x(0);
  scene.graph->scrollRect(Rectangle(20, -50, 120, 50));
  t.advance(40);
  EXPECT_EQ(t.backend->last_changed().size(), 2u);
  // A resize shows all of the new size.
  t.stage().resize(500, 320);
  t.advance(40);
  ASSERT_EQ(t.backend->last_changed().size(), 1u);
  EXPECT_EQ(t.backend->last_changed()[0], PixelRect(0, 0, 500, 320));
}

// An object whose placement or window leaves nothing to draw hides its own subtree, and only
// it: what is drawn before and after it still shows and still takes the pointer.
TEST(FrameDamage, AnObjectThatDrawsNothingHidesOnlyItsOwnSubtree) {
  struct Case {
    const char* name;
    std::function<void(Sprite&)> make;
  };
  const std::vector<Case> cases = {
      {"negative-height window", [](Sprite& s) {
         s.scrollRect(Rectangle(0, 30, 100, -20));
         // What a scroll bar computed from that height would draw.
         s.graphics().drawRoundRect(90, std::nan(""), 4, std::nan(""), 6);
       }},
      {"negative-width window", [](Sprite& s) { s.scrollRect(Rectangle(30, 0, -20, 100)); }},
      {"flattened by a height of 0", [](Sprite& s) {
         s.scrollRect(Rectangle(0, 0, 100, 40));
         s.height(0);
       }},
      {"height set through a negative window", [](Sprite& s) {
         s.scrollRect(Rectangle(0, 0, 100, -40));
         s.height(20);  // nothing to scale: ignored, not a flip
       }},
      {"flat and tinted", [](Sprite& s) {
         s.scaleX(0);
         s.alpha(0.5);
       }},
  };
  for (const Case& c : cases) {
    for (bool tracking : {true, false}) {
      HeadlessApp t(100, 100, 0x000000);
      t.app->set_damage_tracking(tracking);
      auto before = Sprite::create();
      before->graphics().beginFill(0xff0000);
      before->graphics().drawRect(0, 0, 100, 20);
      t.stage().addChild(before);
      auto pane = Sprite::create();
      pane->y(40);
      auto broken = Sprite::create();
      auto content = Shape::create();
      content->graphics().beginFill(0x00ff00);
      content->graphics().drawRect(-200, -200, 400, 400);
      broken->addChild(content);
      broken->buttonMode(true);
      pane->addChild(broken);
      t.stage().addChild(pane);
      auto after = Sprite::create();
      after->graphics().beginFill(0x0000ff);
      after->graphics().drawRect(60, 60, 20, 20);
      t.stage().addChild(after);
      t.app->render();
      c.make(*broken);
      SCOPED_TRACE(std::string(c.name) + (tracking ? ", damage tracking" : ", full redraws"));
      EXPECT_EQ(t.pixel(70, 70), 0x0000ffu);  // drawn after it
      EXPECT_EQ(t.pixel(10, 10), 0xff0000u);  // drawn before it, above it
      EXPECT_EQ(t.pixel(10, 45), 0x000000u);  // nothing of its content anywhere
      EXPECT_EQ(t.pixel(30, 90), 0x000000u);
      EXPECT_EQ(t.stage().hit_target(70, 70), after.get());
      EXPECT_EQ(t.stage().hit_target(10, 45), &t.stage());
      EXPECT_GE(broken->width(), 0);
      EXPECT_GE(broken->height(), 0);
      EXPECT_GE(broken->scaleY(), 0);
      // A sibling added later still shows.
      auto late = Shape::create();
      late->graphics().beginFill(0xffffff);
      late->graphics().drawRect(0, 0, 10, 10);
      late->x(85);
      late->y(85);
      t.stage().addChild(late);
      EXPECT_EQ(t.pixel(90, 90), 0xffffffu);
    }
  }
}

TEST(FrameDamage, APlacementThatIsNotANumberIsIgnored) {
  auto s = Shape::create();
  s->x(5);
  s->x(std::nan(""));
  s->scaleY(std::numeric_limits<double>::infinity());
  s->rotation(std::nan(""));
  EXPECT_EQ(s->x(), 5);
  EXPECT_EQ(s->scaleY(), 1);
  EXPECT_EQ(s->rotation(), 0);
}

// A pane laid out with a negative height gets scroll-bar shapes computed from it: coordinates
// that are not numbers. They draw nothing, and everything after them still shows.
TEST(FrameDamage, ShapesWithCoordinatesThatAreNotNumbersDrawNothingAndStopNothing) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<const char*, std::function<void(Graphics&)>>> cases = {
      {"round rectangle, place and height not numbers", [&](Graphics& g) { g.drawRoundRect(90, nan, 4, nan, 6); }},
      {"round rectangle, corner not a number", [&](Graphics& g) { g.drawRoundRect(10, 10, 20, 20, nan, 4); }},
      {"rectangle of endless width", [&](Graphics& g) { g.drawRect(0, 0, inf, 10); }},
      {"circle, radius not a number", [&](Graphics& g) { g.drawCircle(20, 20, nan); }},
      {"line to nowhere", [&](Graphics& g) {
         g.moveTo(0, 0);
         g.lineTo(nan, 5);
         g.lineTo(inf, inf);
       }},
      {"endless line thickness, alpha not a number", [&](Graphics& g) {
         g.lineStyle(inf, 0xffffff, nan);
         g.drawRect(0, 0, 5, 5);
       }},
  };
  for (auto& [name, draw] : cases) {
    SCOPED_TRACE(name);
    HeadlessApp t(100, 100, 0x000000);
    auto bad = Shape::create();
    bad->graphics().lineStyle(1, 0xffffff);
    bad->graphics().beginFill(0x00ff00);
    draw(bad->graphics());
    t.stage().addChild(bad);
    auto after = Sprite::create();
    after->graphics().beginFill(0x0000ff);
    after->graphics().drawRect(60, 60, 20, 20);
    t.stage().addChild(after);
    EXPECT_EQ(t.pixel(70, 70), 0x0000ffu);
    Rectangle b = bad->getBounds(&t.stage());
    EXPECT_TRUE(std::isfinite(b.x) && std::isfinite(b.width)) << b.x << " " << b.width;
    EXPECT_EQ(t.stage().hit_target(70, 70), after.get());
  }
}

TEST(FrameDamage, AGradientBoxOfNoSizeDoesNotStopTheFrame) {
  HeadlessApp t(100, 100, 0x000000);
  for (double h : {0.0, 1e-9}) {
    auto flat = Shape::create();
    Matrix m;
    m.createGradientBox(100, h, 1.5707963267948966);
    flat->graphics().beginGradientFill(Graphics::LINEAR, {0x808080, 0x808081}, {1, 1}, {0, 255}, m);
    flat->graphics().drawRect(0, 0, 100, 10);
    t.stage().addChild(flat);
  }
  // A gradient so even over a small box that it changes along neither axis.
  auto even = Shape::create();
  Matrix m;
  m.createGradientBox(4, 4, 0.7);
  even->graphics().beginGradientFill(Graphics::LINEAR, {0x808080, 0x808080}, {1, 1}, {0, 255}, m);
  even->graphics().drawRect(0, 20, 4, 4);
  t.stage().addChild(even);
  auto after = Shape::create();
  after->graphics().beginFill(0x0000ff);
  after->graphics().drawRect(60, 60, 20, 20);
  t.stage().addChild(after);
  EXPECT_EQ(t.pixel(70, 70), 0x0000ffu);
  EXPECT_EQ(t.pixel(2, 21), 0x808080u);
}

// A write into a bitmap on show draws again only what the write reached, wherever the bitmap
// stands; a buffer that cannot tell (too many writes, another buffer) is drawn again whole.
TEST(FrameDamage, AWriteIntoABitmapDrawsOnlyThePartWritten) {
  struct Case {
    const char* name;
    double scale;
    std::function<void(BitmapData&)> write;
    std::int64_t at_most;  // damaged pixels
  };
  auto many = [](BitmapData& b) {
    for (int i = 0; i < 40; ++i) b.fillRect(Rectangle(i * 3, 50, 2, 2), 0xff00ff00);
  };
  const std::vector<Case> cases = {
      {"a small fill", 1, [](BitmapData& b) { b.fillRect(Rectangle(20, 30, 4, 4), 0xffffff00); }, 12 * 12},
      {"a fractional fill", 1, [](BitmapData& b) { b.fillRect(Rectangle(20.5, 30.25, 3, 3), 0xffffff00); }, 12 * 12},
      {"a fill, scaled twice", 2, [](BitmapData& b) { b.fillRect(Rectangle(20, 30, 4, 4), 0xffffff00); }, 16 * 16},
      {"a pixel", 1, [](BitmapData& b) { b.setPixel32(60, 10, 0xffff0000); }, 8 * 8},
      {"a shape drawn in", 1, [](BitmapData& b) {
         auto s = Shape::create();
         s->graphics().beginFill(0xff8800);
         s->graphics().drawRect(0, 0, 6, 6);
         Matrix m;
         m.translate(100, 70);
         b.draw(*s, m);
       }, 20 * 20},
      {"more writes than remembered", 1, many, 160 * 110},
  };
  for (const Case& c : cases) {
    HeadlessApp t(320, 240, 0x202020);
    auto data = BitmapData::create(150, 100, true, 0xff204080);
    auto bmp = Bitmap::create(data);
    bmp->x(10);
    bmp->y(12);
    bmp->scaleX(c.scale);
    bmp->scaleY(c.scale);
    t.stage().addChild(bmp);
    t.app->render();
    t.app->render();
    c.write(*data);
    EXPECT_EQ(differing(t, 0), 0) << c.name;
    EXPECT_GT(damaged_area(t), 0) << c.name;
    EXPECT_LE(damaged_area(t), c.at_most) << c.name;
    if (c.at_most >= 150 * 100) {
      EXPECT_GE(damaged_area(t), 150 * 100) << c.name << ": all of it";
    }
    t.app->render();
    EXPECT_TRUE(t.app->last_damage().empty()) << c.name;
  }
  // Another buffer of the same size: all of it is new.
  HeadlessApp t(320, 240, 0x202020);
  auto bmp = Bitmap::create(BitmapData::create(150, 100, true, 0xff204080));
  t.stage().addChild(bmp);
  t.app->render();
  bmp->bitmapData(BitmapData::create(150, 100, true, 0xff408020));
  EXPECT_EQ(differing(t, 0), 0);
  EXPECT_GE(damaged_area(t), 150 * 100);
}

// A scroll by whole pixels moves the window's last picture and draws only what it uncovers,
// when what shows through from below repeats along the move and what lies over it is drawn
// again; in every other case the window is drawn as before. Either way the frame is the one a
// redraw of everything gives.
TEST(FrameDamage, AScrollByWholePixelsMovesThePictureWhereThatDrawsTheSame) {
  struct Case {
    const char* name;
    std::function<void(Scene&)> change;
    bool moves;
    std::function<void(Scene&)> before = nullptr;
  };
  auto scroll = [](Scene& c, double dx, double dy) {
    Rectangle r = *c.graph->scrollRect();
    c.graph->scrollRect(Rectangle(r.x + dx, r.y + dy, r.width, r.height));
  };
  const std::vector<Case> cases = {
      {"left by 5", [&](Scene& c) { scroll(c, 5, 0); }, true},
      {"right by 3", [&](Scene& c) { scroll(c, -3, 0); }, true},
      {"down by 2, across the backdrop's shading", [&](Scene& c) { scroll(c, 0, -2); }, false},
      {"by part of a pixel", [&](Scene& c) { scroll(c, 2.5, 0); }, false},
      {"with a bar drawn anew inside", [&](Scene& c) {
         scroll(c, 5, 0);
         c.strip_a->graphics().beginFill(0xffffff);
         c.strip_a->graphics().drawRect(30, -20, 4, 20);
       }, true},
      {"with something over it that moves", [&](Scene& c) {
         c.group->x(60);  // over the graph's window
         c.group->y(10);
         scroll(c, 5, 0);
       }, true},
      {"with something still over it", [&](Scene& c) { scroll(c, 5, 0); }, true, [](Scene& c) {
         c.group->x(60);
         c.group->y(10);
       }},
      {"with the backdrop drawn anew", [&](Scene& c) {
         scroll(c, 5, 0);
         c.pane->graphics().beginFill(0x808080);
         c.pane->graphics().drawRect(40, 30, 20, 20);
       }, false},
      {"and resized", [&](Scene& c) { c.graph->scrollRect(Rectangle(5, -50, 110, 50)); }, false},
  };
  for (const Case& k : cases) {
    HeadlessApp t(200, 150, 0x202020);
    Scene scene(t.stage());
    if (k.before) k.before(scene);
    // A scroll first, as a graph that follows scrolls all the time: what shows through the
    // window is drawn with it then and kept as pixels, which later moves rely on.
    t.app->render();
    scroll(scene, 1, 0);
    t.app->render();
    t.app->render();
    k.change(scene);
    EXPECT_EQ(differing(t, 2), 0) << k.name;
    EXPECT_EQ(t.stage().damage_tracker().moves().size(), k.moves ? 1u : 0u) << k.name;
    if (k.moves && std::string(k.name).rfind("with", 0) != 0) {
      EXPECT_LT(damaged_area(t), 120 * 50 / 4) << k.name << ": only what the move uncovers";
    }
    t.app->render();
    EXPECT_TRUE(t.app->last_damage().empty()) << k.name;
    EXPECT_EQ(differing(t, 2), 0) << k.name << ", a frame later";
  }
}

// A still drawing larger than the window it scrolls in, the window looking further right on each
// frame: its kept picture is made again only now and then, reaching ahead on the side the window
// goes (not on every side: a picture hundreds of pixels taller than the window is all cleared
// and drawn for nothing), and what shows is always what a whole redraw shows.
TEST(Damage, AStillDrawingScrolledSidewaysIsKeptAheadOnlyWhereTheWindowGoes) {
  HeadlessApp app(300, 200, 0x202020);
  auto window = Sprite::create();
  window->x(20);
  window->y(40);
  const double W = 200, H = 100;
  window->scrollRect(Rectangle(0, 0, W, H));
  auto field = Shape::create();
  // Stripes both ways over 3000 x 600, far beyond the window on every side.
  for (int i = 0; i < 60; ++i) {
    field->graphics().beginFill(0x224466 + 0x030201 * std::uint32_t(i % 7));
    field->graphics().drawRect(i * 50, -250, 37, 600);
    field->graphics().endFill();
  }
  for (int j = 0; j < 12; ++j) {
    field->graphics().beginFill(0x886644, 0.5);
    field->graphics().drawCircle(25 + j * 250, 50, 20);
    field->graphics().endFill();
  }
  window->addChild(field);
  app.stage().addChild(window);
  app.app->render();
  app.app->render();
  std::uint64_t most = 0;
  int stores = 0;
  const int FRAMES = 60;
  for (int f = 1; f <= FRAMES; ++f) {
    window->scrollRect(Rectangle(f * 10, 0, W, H));
    const std::uint64_t before = Renderer::kept_pixels();
    cairo_surface_t* got = app.app->render();
    const std::uint64_t kept = Renderer::kept_pixels() - before;
    if (kept > 0) ++stores;
    most = std::max(most, kept);
    cairo_surface_t* want = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 300, 200);
    Renderer::render_stage(app.stage(), want);
    // Kept pictures blend their edges once more than direct drawing: a step of rounding.
    int differ = 0;
    for (int y = 0; y < 200; ++y) {
      auto* a = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(got) +
                                                       std::ptrdiff_t(y) * cairo_image_surface_get_stride(got));
      auto* b = reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(want) +
                                                       std::ptrdiff_t(y) * cairo_image_surface_get_stride(want));
      for (int x = 0; x < 300; ++x)
        for (int sh = 0; sh < 32; sh += 8)
          if (std::abs(int((a[x] >> sh) & 255) - int((b[x] >> sh) & 255)) > 2) {
            ++differ;
            break;
          }
    }
    EXPECT_EQ(differ, 0) << "frame " << f;
    cairo_surface_destroy(want);
  }
  // The window's height (and the margins), its width and what lies ahead of it.
  EXPECT_LE(most, std::uint64_t((W + 256 + 8) * (H + 8))) << "pixels of the largest picture kept";
  EXPECT_LE(stores, FRAMES / 10) << "frames that made a kept picture";
}
