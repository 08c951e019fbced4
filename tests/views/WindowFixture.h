// A session window on a headless stage, with sessions made frame by frame, for the window and controller tests.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "display/Event.h"
#include "display/TextField.h"
#include "store/FLMSession.h"
#include "ingest/Record.h"
#include "tests/display/HeadlessApp.h"
#include "views/LumoraClientGUI.h"
#include "views/Util.h"

namespace testing_views {

struct WindowFixture : ::testing::Test {
  std::unique_ptr<testing_display::HeadlessApp> app;
  std::shared_ptr<LumoraClientGUI> gui;

  // A window filling a w x h stage, its origin at the stage's centre as the application keeps it.
  // 912 wide gives a timing pane 400 pixels wide inside.
  void open(int w = 1280, int h = 1024) {
    gui.reset();
    app = std::make_unique<testing_display::HeadlessApp>(w, h, 0x333333);
    Util::stage = app->stage_ptr();
    gui = LumoraClientGUI::create();
    auto holder = display::Sprite::create();
    holder->x(w * 0.5);
    holder->y(h * 0.5);
    holder->addChild(gui);
    app->stage().addChild(holder);
    gui->resize(w, h);
  }
  void SetUp() override { open(); }

  static std::shared_ptr<store::FLMSession> session(const std::string& key) {
    return std::make_shared<store::FLMSession>(key);
  }
  // A frame with the given durations (microseconds), right after the session's last one; memory
  // figures when `mem` is given.
  static void add_frame(store::FLMSession& s, std::int64_t total, std::int64_t as = 0, std::int64_t rend = 0,
                        std::vector<std::pair<std::string, std::int64_t>> mem = {}, bool has_mem = false) {
    ingest::Duration d;
    d.total = total, d.as = as, d.rend = rend;
    add_frame(s, d, std::move(mem), has_mem);
  }
  static void add_frame(store::FLMSession& s, const ingest::Duration& d,
                        std::vector<std::pair<std::string, std::int64_t>> mem = {}, bool has_mem = false,
                        double cpu = 0) {
    ingest::Record r;
    r.inst_key = s.inst_id;
    r.id = static_cast<std::int32_t>(s.frame_count());
    if (s.frame_count() > 0) {
      store::FrameFigures last = s.frame(s.frame_count() - 1);
      r.offset = last.offset + last.duration.total;
    }
    r.duration = d;
    r.cpu = cpu;
    r.has_mem = has_mem || !mem.empty();
    r.mem = std::move(mem);
    s.receive_frame_data(r);
  }
  // The window's own per-frame drawing only.
  void frame() {
    display::Event e(display::Event::ENTER_FRAME);
    gui->on_enter_frame(e);
  }
  // One whole rendered frame: every frame listener (controllers included), then the picture.
  void render() { app->app->run_frame(); }
  void set_scroll(double x) {
    display::Rectangle r = gui->timing_pane->scroll_rect();
    r.x = x;
    gui->timing_pane->cont->scrollRect(r);
    gui->memory_pane->cont->scrollRect(r);
  }
  std::shared_ptr<display::Sprite> tile(int i) { return gui->tile_of(gui->sessions[static_cast<std::size_t>(i)].get()); }

  // The summary's labels in the order they were added.
  std::vector<std::shared_ptr<display::TextField>> summary_labels() {
    std::vector<std::shared_ptr<display::TextField>> out;
    for (auto& c : gui->summary_pane->cont->children())
      if (auto t = std::dynamic_pointer_cast<display::TextField>(c)) out.push_back(t);
    return out;
  }
  std::vector<std::string> summary_texts() {
    std::vector<std::string> out;
    for (auto& l : summary_labels()) out.push_back(l->text());
    return out;
  }
  // Where the graphs' content starts on the stage: the timing pane's inner top-left corner; the
  // memory pane's lies 180 pixels lower.
  static constexpr double GRAPH_X = 206, TIMING_Y = 56, MEMORY_Y = 236;
};

}  // namespace testing_views
