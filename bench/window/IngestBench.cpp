// Window ingest: the profiler's own main object in a real (SDL) window, fed by lumora-feed over loopback.
//
// Usage:
//   DISPLAY=:N build/bench/lumora-bench-window-ingest [--quick] [--only one|many]
//
// Prints one line per figure, `name value unit`:
//   window_ingest_one_heavy_realtime_multiple   one heavy player (a capture of lumora-feed --heavy
//                                               replayed as fast as the socket takes it) stored in
//                                               the session and drawn, as a multiple of real time
//                                               (60 frames a second); the loop renders at 30 fps
//   window_ingest_64_heavy_frames_per_s         64 heavy players at their own 60 fps pace: frames
//                                               stored per second in all (they send 3,840)
//   window_ingest_64_heavy_backlog_{start,end}  messages waiting in the inbox at the start and the
//                                               end of the measured span (a backlog that grows is
//                                               one the window does not keep up with)
//   window_ingest_64_heavy_max_spread           the largest spread of the sessions' frame counts,
//                                               (max - min) / max, sampled every rendered frame
//   window_ingest_64_heavy_fps                  frames the window rendered per second meanwhile
// --quick shortens both runs (a smoke run). The profiler listens on a free port of 127.0.0.1; its
// folders are a temporary folder's, removed afterwards.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "display/Application.h"
#include "display/WindowConfig.h"
#include "display/backend/sdl/SdlBackend.h"
#include "sys/Log.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.3f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

struct Window {
  std::unique_ptr<display::Application> app;
  std::shared_ptr<Main> main;
  Window() {
    display::WindowConfig config;
    config.width = 1280;
    config.height = 1024;
    config.background = 0x333333;
    config.frameRate = 30;
    config.file = "lumora-bench-window-ingest";
    app = std::make_unique<display::Application>(config, std::make_unique<display::SdlBackend>());
    Main::listen_host = "127.0.0.1";
    Main::listen_port = 0;
    main = Main::create(app->stage_ptr());
    app->stage().addChild(main);
    app->run_frame();
  }
  ~Window() {
    app->stage().removeChild(main.get());
    main.reset();
  }
  std::uint16_t port() const { return main->listener->bound_port(); }
  // One rendered frame when its time has come, at the window's 30 fps as the real loop paces it.
  Clock::time_point next = Clock::now();
  bool step() {
    const auto interval = std::chrono::microseconds(33333);
    auto now = Clock::now();
    if (now < next) {
      std::this_thread::sleep_for(std::min<Clock::duration>(next - now, std::chrono::milliseconds(2)));
      return false;
    }
    app->run_frame();
    next += interval;
    if (next < now) next = now + interval;  // fell behind: no burst to catch up
    return true;
  }
  std::size_t stored() const {
    std::size_t n = 0;
    for (auto& [key, s] : main->flm_sessions) n += s->frame_count();
    return n;
  }
};

int one_heavy(const std::string& dir, int frames) {
  const std::string capture = dir + "/heavy.amf";
  pid_t w = spawn({LUMORA_FEED, "--heavy", "--frames", std::to_string(frames), "--write", capture});
  int status = 0;
  if (!w || waitpid(w, &status, 0) != w || status != 0) return 1;
  Window win;
  pid_t feed = spawn({LUMORA_FEED, "--fast", "--replay", capture, "--host", "127.0.0.1", "--port",
                      std::to_string(win.port())});
  if (!feed) return 1;
  const std::size_t want = static_cast<std::size_t>(frames - 1);  // the unfinished last frame is never sent
  Clock::time_point t0{};
  auto deadline = Clock::now() + std::chrono::minutes(10);
  while (Clock::now() < deadline) {
    if (!win.step()) continue;
    std::size_t n = win.stored();
    if (n > 0 && t0 == Clock::time_point{}) t0 = Clock::now();
    if (n >= want) break;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::size_t n = win.stored();
  waitpid(feed, &status, 0);
  if (n < want) {
    std::fprintf(stderr, "only %zu of %zu frames arrived\n", n, want);
    return 1;
  }
  figure("window_ingest_one_heavy_" + std::to_string(n) + "frames_realtime_multiple", double(n) / 60.0 / seconds, "x");
  figure("window_ingest_one_heavy_" + std::to_string(n) + "frames_seconds", seconds, "s");
  return 0;
}

int many_heavy(int players, double seconds) {
  Window win;
  const int frames = static_cast<int>((seconds + 30) * 60);
  pid_t feed = spawn({LUMORA_FEED, "--heavy", "--sessions", std::to_string(players), "--frames",
                      std::to_string(frames), "--host", "127.0.0.1", "--port", std::to_string(win.port())});
  if (!feed) return 1;
  // Until every player has its session, and a few seconds more to settle.
  auto wait_until = Clock::now() + std::chrono::seconds(60);
  while (win.main->flm_sessions.size() < std::size_t(players) && Clock::now() < wait_until) win.step();
  auto settle = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < settle) win.step();
  if (win.main->flm_sessions.size() < std::size_t(players)) {
    std::fprintf(stderr, "only %zu of %d players arrived\n", win.main->flm_sessions.size(), players);
    kill(feed, SIGTERM);
    waitpid(feed, nullptr, 0);
    return 1;
  }
  const std::size_t stored0 = win.stored();
  const std::size_t backlog0 = win.main->inbox->size();
  double spread = 0;
  std::uint64_t rendered = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    if (!win.step()) continue;
    ++rendered;
    std::size_t lo = SIZE_MAX, hi = 0;
    for (auto& [key, s] : win.main->flm_sessions) {
      lo = std::min(lo, s->frame_count());
      hi = std::max(hi, s->frame_count());
    }
    if (hi > 0) spread = std::max(spread, double(hi - lo) / double(hi));
  }
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string tag = std::to_string(players) + "_heavy";
  figure("window_ingest_" + tag + "_frames_per_s", double(win.stored() - stored0) / t, "frames/s");
  figure("window_ingest_" + tag + "_frames_per_s_sent", players * 60.0, "frames/s");
  figure("window_ingest_" + tag + "_backlog_start", double(backlog0), "messages");
  figure("window_ingest_" + tag + "_backlog_end", double(win.main->inbox->size()), "messages");
  figure("window_ingest_" + tag + "_max_spread", spread * 100, "%");
  figure("window_ingest_" + tag + "_fps", double(rendered) / t, "fps");
  kill(feed, SIGTERM);
  waitpid(feed, nullptr, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string only;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    if (a == "--quick") quick = true;
    else if (a == "--only" && k + 1 < argc) only = argv[++k];
  }
  signal(SIGPIPE, SIG_IGN);
  std::FILE* devnull = std::fopen("/dev/null", "w");
  sys::set_log_stream(devnull);
  char home[] = "/tmp/lumora-bench-window-ingest-XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("XDG_DATA_HOME", (std::string(home) + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (std::string(home) + "/config").c_str(), 1);
  int status = 0;
  if (only.empty() || only == "one") status |= one_heavy(home, quick ? 6000 : 36000);
  if (only.empty() || only == "many") status |= many_heavy(64, quick ? 10 : 30);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return status;
}
