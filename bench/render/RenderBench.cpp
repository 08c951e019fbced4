// Render figures: a full redraw of a busy profiler-sized scene, a frame that redraws only a scrolled graph, idle CPU.
// Prints one line per figure: `name value unit`.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "display/Application.h"
#include "display/FPS.h"
#include "display/Renderer.h"
#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/Timer.h"
#include "views/Util.h"

using namespace display;

namespace {

// A window stand-in on the real clock: it sleeps while waiting and copies each frame as a
// texture upload would, but opens nothing (benchmarks link no window system).
class SleepingBackend : public Backend {
 public:
  void open(const WindowConfig&) override {}
  double now_ms() override {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - _start).count();
  }
  bool poll(InputEvent&) override { return false; }
  void wait_until(double deadline_ms) override {
    double left = deadline_ms - now_ms();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
  }
  void present(cairo_surface_t* frame, const std::vector<PixelRect>&) override {
    std::size_t n = std::size_t(cairo_image_surface_get_stride(frame)) * cairo_image_surface_get_height(frame);
    _copy.resize(n);
    std::memcpy(_copy.data(), cairo_image_surface_get_data(frame), n);
    ++presented;
  }
  int presented = 0;

 private:
  std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
  std::vector<unsigned char> _copy;
};

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

WindowConfig profiler_window() {
  WindowConfig c;
  c.width = 1280;
  c.height = 1024;
  c.frameRate = 30;
  c.background = 0x333333;
  c.flags = WindowConfig::HARDWARE | WindowConfig::ALLOW_SHADERS | WindowConfig::RESIZABLE;
  return c;
}

// Eight gradient panes with outlines, 5000 bars in the graph panes, 200 shadowed labels.
void build_busy_scene(Stage& stage, int parts = 7) {
  const double pw = 630, ph = 248;
  std::vector<std::shared_ptr<Sprite>> panes;
  for (int i = 0; i < 8; ++i) {
    auto pane = Sprite::create();
    pane->x(8 + (i % 2) * (pw + 6));
    pane->y(8 + (i / 2) * (ph + 6));
    auto& g = pane->graphics();
    g.lineStyle(3, 0x111111, 1);
    Util::gray_gradient(g, pw, ph);
    g.drawRoundRect(0, 0, pw, ph, 7);
    g.lineStyle(0, 0x000000, 0);
    g.beginFill(0x000000, 0.25);
    g.drawRoundRect(3, 3, pw - 6, ph - 6, 5);
    auto cont = Sprite::create();
    cont->x(6);
    cont->y(6);
    cont->scrollRect(Rectangle(0, -(ph - 12), pw - 12, ph - 12));
    pane->addChild(cont);
    stage.addChild(pane);
    panes.push_back(cont);
  }
  const std::uint32_t colours[] = {0x3fa9f5, 0xf5a93f, 0x7ac943, 0xff6b6b, 0xb28dff};
  int bar = 0;
  for (int p = 0; p < 4 && (parts & 2); ++p) {
    for (int s = 0; s < 50; ++s) {
      auto shape = Shape::create();
      for (int k = 0; k < 25; ++k, ++bar) {
        // Stacked bars: five categories of 5 bars' worth per frame column.
        int col = s * 5 + k / 5;
        double h = 10 + (bar * 37 % 90);
        shape->graphics().beginFill(colours[k % 5]);
        shape->graphics().drawRect(col * 2.4, -h * (1 + k % 5) * 0.4, 1.6, h * 0.4);
      }
      panes[p * 2]->addChild(shape);
    }
  }
  for (int i = 0; i < 200 && (parts & 4); ++i) {
    auto label = Util::make_label("Row " + std::to_string(i) + "  " + Util::add_commas(i * 1234) + " KB", 12,
                                  0xeeeeee, {}, i % 2 ? "DroidSans-Bold.ttf" : "DroidSans.ttf");
    label->filters({Util::TEXT_SHADOW});
    int j = i / 4;  // fifty labels per right-hand pane, five columns of ten
    label->x(14 + (j % 5) * 122);
    label->y(14 + (j / 5) * 22);
    panes[1 + (i % 4) * 2]->parent()->addChild(label);
  }
}

}  // namespace

int main() {
  {
    Application app(profiler_window());
    build_busy_scene(app.stage());
    for (int i = 0; i < 3; ++i) app.render_full();  // warm the glyph caches
    const int runs = 40;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) app.render_full();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
    std::printf("render %.2f ms\n", ms);
    std::fflush(stdout);
    // The same redraw with nothing kept from the frame before: every vector and glyph drawn.
    Renderer::set_caching(false);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs / 2; ++i) app.render_full();
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / (runs / 2);
    std::printf("render_uncached %.2f ms\n", ms);
    std::fflush(stdout);
    Renderer::set_caching(true);

    // A following graph: one pane's content scrolls by a whole frame pitch and a counter's
    // text changes, the rest holds still; only those parts are drawn again.
    auto* graph = dynamic_cast<Sprite*>(
        dynamic_cast<Sprite*>(app.stage().getChildAt(0).get())->getChildAt(0).get());
    auto fps = FPS::create(0, 0, 0xffffff);
    app.stage().addChild(fps);
    app.render();
    t0 = std::chrono::steady_clock::now();
    std::int64_t pixels = 0;
    for (int i = 0; i < runs * 5; ++i) {
      Rectangle r = *graph->scrollRect();
      r.x = (i % 40) * 3;
      graph->scrollRect(r);
      fps->text("FPS: " + std::to_string(20 + i % 11));
      app.render();
      for (auto& d : app.last_damage()) pixels += d.area();
    }
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / (runs * 5);
    std::printf("render_scrolled_graph %.3f ms\n", ms);
    std::printf("render_scrolled_graph_drawn_share %.1f %%\n", 100.0 * double(pixels) / (runs * 5) / (1280.0 * 1024));
    std::fflush(stdout);
  }
  // The parts on their own, drawn afresh, to see where the time goes (diagnostics, on
  // standard error).
  Renderer::set_caching(false);
  for (int parts : {1, 3, 5}) {
    Application app(profiler_window());
    build_busy_scene(app.stage(), parts);
    for (int i = 0; i < 3; ++i) app.render_full();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) app.render_full();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 20;
    std::fprintf(stderr, "render uncached (%s) %.2f ms\n",
                 parts == 1 ? "panes" : parts == 3 ? "panes+bars" : "panes+labels", ms);
  }
  Renderer::set_caching(true);
  {
    auto backend = std::make_unique<SleepingBackend>();
    SleepingBackend* b = backend.get();
    Application app(profiler_window(), std::move(backend));
    build_busy_scene(app.stage());
    auto fps = FPS::create(0, 0, 0xffffff);
    app.stage().addChild(fps);
    // Settle first (the first frames draw, and the counter needs a second to find the rate),
    // then let the loop run on its own for the measured window.
    auto stop = Timer::create(1500, 1);
    stop->addEventListener(Timer::TIMER, Listener([&](Event&) { app.quit(); }));
    stop->start();
    app.run();
    const double seconds = 10;
    double c0 = cpu_seconds();
    int presented0 = b->presented;
    auto stop2 = Timer::create(seconds * 1000, 1);
    Application* ap = &app;
    stop2->addEventListener(Timer::TIMER, Listener([ap](Event&) { ap->quit(); }));
    stop2->start();
    app.resume();
    app.run();
    double cpu = cpu_seconds() - c0;
    std::printf("idle %.3f s/min\n", cpu * 60 / seconds);
    std::fflush(stdout);
    std::fprintf(stderr, "idle: %d redraws in %.0f s\n", b->presented - presented0, seconds);
  }
  return 0;
}
