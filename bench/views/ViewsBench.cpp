// The profiler window with one long session: time to store and draw it all, the cost of each
// rendered frame in follow mode while frames keep arriving at 60 fps, while dragging a selection
// across 10,000 frames, and on switching to that session; resident memory; and the window's frame
// rate and click latency while many heavy players stream at full speed.
// Prints one line per figure: `name value unit`.
// Usage: lumora-bench-views [--frames N] [--follow M] [--players P] [--players-seconds S]
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "display/Application.h"
#include "ingest/FLMListener.h"
#include "ingest/FLMReader.h"
#include "sys/Log.h"
#include "sys/MemorySource.h"
#include "sys/ProcessMemory.h"
#include "sys/Thread.h"
#include "tools/feed/StreamGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;

using sys::MemorySource;

std::size_t peak_resident_bytes() { return sys::process_status_bytes("VmHWM:"); }

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

double process_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// The interface thread's own CPU time: the readers and the feed run beside it.
double thread_cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// Mean, 95th percentile and maximum of a list of per-frame figures.
void spread(const std::string& name, std::vector<double> v, const char* unit) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  figure(name + "_mean", sum / double(v.size()), unit);
  figure(name + "_p95", v[v.size() * 95 / 100], unit);
  figure(name + "_max", v.back(), unit);
}

// The records of a generated heavy stream of `frames` frames as connection `inst` sends them.
std::vector<std::string> records(std::uint64_t seed, int frames, std::int32_t inst) {
  std::vector<std::string> out;
  std::vector<std::uint8_t> stream = feed::StreamGenerator::generate(feed::FeedProfile::heavy(), seed, frames);
  MemorySource src(stream);
  ingest::FLMReader reader(src, inst, [&](std::string&& s) { out.push_back(std::move(s)); });
  reader.run();
  return out;
}

void pointer(display::Application& app, display::InputEvent::Kind kind, double x, double y) {
  display::InputEvent e;
  e.kind = kind, e.x = x, e.y = y;
  app.stage().handle_input(e);
}

void click(display::Application& app, double x, double y) {
  pointer(app, display::InputEvent::Kind::MouseMove, x, y);
  pointer(app, display::InputEvent::Kind::MouseDown, x, y);
  pointer(app, display::InputEvent::Kind::MouseUp, x, y);
}

// Where the window puts things on a 1280 x 1024 stage: session tiles from the top-left corner,
// the timing pane's content from (206, 56).
constexpr double TILE_X = 60, TILE_Y0 = 6 + 20, TILE_PITCH = 46;
constexpr double GRAPH_LEFT = 206, GRAPH_Y = 150;

}  // namespace

int main(int argc, char** argv) {
  int frames = 216000, follow = 600, players = 64;
  double players_seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--frames") frames = std::max(100, std::atoi(argv[i + 1]));
    if (a == "--follow") follow = std::max(2, std::atoi(argv[i + 1]));
    if (a == "--players") players = std::max(0, std::atoi(argv[i + 1]));
    if (a == "--players-seconds") players_seconds = std::max(1.0, std::atof(argv[i + 1]));
  }
  sys::set_log_stream(stderr);  // figures alone on standard output
  // The profiler records every connection: into a folder of the benchmark's own, not the user's.
  char home[] = "/tmp/lumora-bench-views-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);

  // The frames that keep arriving in follow mode, decoded ahead so that making them costs nothing
  // during the measurement; they belong to the same session (connection 0).
  std::vector<std::string> more = records(3, follow + 1, 0);
  // A second, short session to switch away to and back from.
  std::vector<std::string> other = records(5, 601, 1);

  display::WindowConfig config;
  config.width = 1280;
  config.height = 1024;
  config.background = 0x333333;
  display::Application app(config);
  Main::listen_host = "127.0.0.1";
  Main::listen_port = static_cast<std::uint16_t>(30000 + getpid() % 20000);
  auto main = Main::create(app.stage_ptr());
  app.stage().addChild(main);
  app.run_frame();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  malloc_trim(0);
  std::size_t base = resident_bytes();

  std::string cmd = std::string(LUMORA_FEED) + " --fast --heavy --frames " + std::to_string(frames) + " --port " +
                    std::to_string(Main::listen_port) + " --host 127.0.0.1 >/dev/null 2>&1 &";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot start lumora-feed\n");
    return 1;
  }
  // Every record of a stream but its unfinished last frame arrives.
  std::size_t want = static_cast<std::size_t>(frames - 1);
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::minutes(30);
  std::uint64_t renders0 = app.renders();
  store::FLMSession* s = nullptr;
  while (Clock::now() < deadline) {
    app.run_frame();
    if (!s && !main->flm_sessions.empty()) s = main->flm_sessions.begin()->second.get();
    if (s && s->frame_count() >= want && main->gui->last_frame_drawn + 1 == static_cast<int>(s->frame_count()))
      break;
  }
  double stored_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!s || s->frame_count() < want) {
    std::fprintf(stderr, "only %zu of %zu frames arrived\n", s ? s->frame_count() : 0, want);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return 1;
  }
  std::string tag = "heavy_" + std::to_string(s->frame_count()) + "frames";
  malloc_trim(0);
  figure("views_resident_bytes_after_storing_" + tag, double(resident_bytes()), "B");
  figure("views_peak_resident_bytes_while_storing_" + tag, double(peak_resident_bytes()), "B");
  figure("views_store_and_draw_" + tag, stored_s, "s");
  figure("views_store_and_draw_realtime_multiple_" + tag, double(s->frame_count()) / 60.0 / stored_s, "x");
  figure("views_rendered_frames_while_storing_" + tag, double(app.renders() - renders0), "frames");

  // Follow mode: two new frames per rendered frame (60 fps arriving, 30 fps drawn).
  std::vector<double> per_frame;
  std::uint64_t r0 = app.renders();
  for (std::size_t i = 0; i + 1 < more.size(); i += 2) {
    main->inbox->post(more[i]);
    main->inbox->post(more[i + 1]);
    double c0 = process_cpu_ms();
    app.run_frame();
    per_frame.push_back(process_cpu_ms() - c0);
  }
  std::sort(per_frame.begin(), per_frame.end());
  double sum = 0;
  for (double v : per_frame) sum += v;
  figure("views_follow_cpu_per_rendered_frame_mean_" + tag, sum / double(per_frame.size()), "ms");
  figure("views_follow_cpu_per_rendered_frame_p95_" + tag, per_frame[per_frame.size() * 95 / 100], "ms");
  figure("views_follow_cpu_per_rendered_frame_max_" + tag, per_frame.back(), "ms");
  figure("views_follow_rendered_frames_" + tag, double(app.renders() - r0), "frames");
  figure("views_follow_session_frames_" + tag, double(s->frame_count()), "frames");

  malloc_trim(0);
  std::size_t rss = resident_bytes();
  double store = double(s->memory_bytes());
  figure("views_resident_bytes_" + tag, double(rss), "B");
  figure("views_base_resident_bytes", double(base), "B");
  figure("views_session_store_bytes_" + tag, store, "B");
  figure("views_resident_over_base_per_store_byte_" + tag, (double(rss) - double(base)) / store, "x");
  // What the graphs themselves hold: the bar strips of both graphs (objects and bar lists).
  double strips = 0;
  for (auto* list : {&main->gui->timing_shapes, &main->gui->memory_shapes})
    for (auto& st : *list) strips += double(sizeof(st)) + (st ? double(sizeof(BarStrip) + st->heap_bytes()) : 0.0);
  figure("views_strip_bytes_per_frame_" + tag, strips / double(s->frame_count()), "B");
  figure("views_resident_bytes_per_stored_frame_" + tag, (double(rss) - double(base)) / double(s->frame_count()),
         "B");

  // Dragging a selection across 10,000 frames: pressed at the left edge of the timing graph, then
  // held at its right edge while the graphs scroll on by 10,000 frames over 300 rendered frames.
  {
    LumoraClientGUI& gui = *main->gui;
    const int span = std::min(10000, static_cast<int>(s->frame_count()) / 2), steps = 300;
    double fw = gui.layout->frame_width;
    double w = gui.timing_pane->innerWidth();
    double f = fw / gui.nav_scalex;
    double start_x = fw * double(s->frame_count() / 4);
    // nav_to takes the centre of the visible window in overview pixels.
    auto scroll_to = [&](double graph_x) { gui.nav_ctrl->nav_to(graph_x / f + (w / f) * 0.5); };
    scroll_to(start_x);
    app.run_frame();
    app.run_frame();
    std::vector<double> cpu, wall;
    pointer(app, display::InputEvent::Kind::MouseDown, GRAPH_LEFT + 4, GRAPH_Y);
    for (int i = 1; i <= steps; ++i) {
      auto t = Clock::now();
      double c0 = thread_cpu_ms();
      scroll_to(start_x + fw * span * double(i) / steps);
      pointer(app, display::InputEvent::Kind::MouseMove, GRAPH_LEFT + w - 4, GRAPH_Y);
      app.run_frame();
      cpu.push_back(thread_cpu_ms() - c0);
      wall.push_back(ms_since(t));
    }
    pointer(app, display::InputEvent::Kind::MouseUp, GRAPH_LEFT + w - 4, GRAPH_Y);
    app.run_frame();
    std::string dtag = std::to_string(span) + "frames_" + tag;
    spread("views_drag_select_cpu_per_rendered_frame_" + dtag, cpu, "ms");
    spread("views_drag_select_wall_per_rendered_frame_" + dtag, wall, "ms");
    figure("views_drag_select_frames_selected_" + dtag,
           double(std::abs(gui.sel_ctrl->end_sel - gui.sel_ctrl->start_sel) + 1), "frames");
  }

  // The Activities tab: the flame chart of one frame after another (each a new selection of one
  // frame, from the middle of the session on), then the table of a 10,000-frame selection growing
  // a frame at a time; each until the next rendered frame is done.
  {
    LumoraClientGUI& gui = *main->gui;
    gui.detail_ui->set_sel_index(2);
    app.run_frame();
    const int middle = static_cast<int>(s->frame_count() / 2);
    std::vector<double> wall;
    for (int i = 0; i < 60; ++i) {
      gui.sel_ctrl->start_sel = gui.sel_ctrl->end_sel = middle + i;
      gui.sel_ctrl->redraw();
      auto t = Clock::now();
      app.run_frame();
      wall.push_back(ms_since(t));
    }
    spread("views_activity_flame_chart_per_rendered_frame_" + tag, wall, "ms");
    const int span = std::min(10000, middle);
    wall.clear();
    for (int i = 0; i < 10; ++i) {
      gui.sel_ctrl->start_sel = middle - span;
      gui.sel_ctrl->end_sel = middle + i;
      gui.sel_ctrl->redraw();
      auto t = Clock::now();
      app.run_frame();
      wall.push_back(ms_since(t));
    }
    spread("views_activity_table_" + std::to_string(span) + "frames_per_rendered_frame_" + tag, wall, "ms");
    gui.detail_ui->set_sel_index(0);
    app.run_frame();
  }

  // Switching: to a short second session and back to the long one (its selection still set), by
  // clicks on their tiles; each time until the next rendered frame is done.
  {
    for (const std::string& r : other) main->inbox->post(r);
    for (int i = 0; i < 2000 && (main->flm_sessions.size() < 2 ||
                                 main->flm_sessions.at("1")->frame_count() + 1 < other.size());
         ++i)
      app.run_frame();
    std::vector<double> to_long, to_short;
    for (int round = 0; round < 5; ++round) {
      auto t = Clock::now();
      click(app, TILE_X, TILE_Y0 + TILE_PITCH);
      app.run_frame();
      to_short.push_back(ms_since(t));
      t = Clock::now();
      click(app, TILE_X, TILE_Y0);
      app.run_frame();
      to_long.push_back(ms_since(t));
      app.run_frame();
    }
    spread("views_switch_to_session_ms_" + tag, to_long, "ms");
    spread("views_switch_to_short_session_ms_heavy_600frames", to_short, "ms");
  }

  // Many heavy players at full speed: the window paced at 30 fps as the real loop runs it, a
  // click every half second; how many frames it renders and how long a click takes to show.
  if (players > 0) {
    std::string port = std::to_string(Main::listen_port);
    std::string frames_each = "1000000";
    std::string sessions = std::to_string(players);
    const char* args[] = {LUMORA_FEED, "--fast",      "--heavy",    "--sessions", sessions.c_str(),
                          "--frames",  frames_each.c_str(), "--port", port.c_str(), "--host", "127.0.0.1",
                          nullptr};
    pid_t feed_pid = 0;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&feed_pid, LUMORA_FEED, &fa, nullptr, const_cast<char**>(args), environ) != 0) {
      std::fprintf(stderr, "cannot start lumora-feed for %d players\n", players);
      return 1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // Until every player has its session.
    auto wait_until = Clock::now() + std::chrono::seconds(60);
    while (main->flm_sessions.size() < std::size_t(players) + 2 && Clock::now() < wait_until) {
      app.run_frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    auto stored = [&] {
      std::size_t n = 0;
      for (auto& [key, session] : main->flm_sessions) n += session->frame_count();
      return n;
    };
    std::size_t stored0 = stored();
    const auto interval = std::chrono::microseconds(33333);
    auto t0 = Clock::now(), next_frame = t0, next_click = t0 + std::chrono::milliseconds(250);
    Clock::time_point clicked{};
    bool pending = false;
    int which = 0;
    std::vector<double> frame_ms, frame_cpu, click_ms;
    std::uint64_t renders_before = app.renders(), frames_run = 0;
    while (Clock::now() - t0 < std::chrono::duration<double>(players_seconds)) {
      auto now = Clock::now();
      if (!pending && now >= next_click) {
        // Between frames, as the pointer's press reaches the loop; shown by the next frame.
        which = (which + 1) % 2;
        click(app, TILE_X, TILE_Y0 + TILE_PITCH * (which + 2));
        clicked = now;
        pending = true;
        next_click = now + std::chrono::milliseconds(500);
      }
      if (now >= next_frame) {
        double c0 = thread_cpu_ms();
        auto f0 = Clock::now();
        app.run_frame();
        ++frames_run;
        frame_ms.push_back(ms_since(f0));
        frame_cpu.push_back(thread_cpu_ms() - c0);
        if (pending) {
          click_ms.push_back(ms_since(clicked));
          pending = false;
        }
        next_frame += interval;
        if (next_frame <= Clock::now()) next_frame = Clock::now() + interval;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string ptag = std::to_string(players) + "players_heavy_fast";
    figure("views_players_frames_per_second_" + ptag, double(frames_run) / seconds, "fps");
    figure("views_players_rendered_per_second_" + ptag, double(app.renders() - renders_before) / seconds, "fps");
    spread("views_players_frame_wall_" + ptag, frame_ms, "ms");
    spread("views_players_frame_cpu_" + ptag, frame_cpu, "ms");
    spread("views_players_click_to_picture_" + ptag, click_ms, "ms");
    figure("views_players_records_stored_per_second_" + ptag, double(stored() - stored0) / seconds, "records/s");
    kill(feed_pid, SIGTERM);
    waitpid(feed_pid, nullptr, 0);
  }
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::_Exit(0);  // the listener thread still waits for a player; nothing else to tidy
}
