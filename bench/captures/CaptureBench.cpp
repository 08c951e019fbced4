// Captures and memory: the profiler (the real Main with its listener, headless) taking long heavy
// sessions at full speed while it records them, its anonymous memory after and at its peak, set
// against the session store's own bytes (1, 2 and 4 hours, extrapolated to 8 by a line fit); and
// opening an hour's capture in the window: the time until every frame is shown, and the window's
// frame rate and click answers meanwhile.
// Prints one line per figure: `name value unit`.
// Usage: lumora-bench-captures [--hours 1,2,4] [--skip-open] [--skip-memory] [--stages]
//                              [--capture FILE]
// --hours sets the lengths of both the recorded sessions and the opened captures. --stages adds,
// per capture, an open without the window that says how long each stage of the loader was busy
// (the pass that cuts the file into stretches, decoding and parsing added over their threads,
// appending, and beside it the objects' lives, the allocations' sites and the activity spans):
// the one nearest the whole time is the limit. --capture opens FILE (a heavy capture of the
// first of --hours) instead of writing one. Each session runs in a child process of its own, so
// that one run's heap does not hide the next one's. An hour of heavy frames takes about 10 s to
// stream and store here and 2.5 s to open again;
// `--hours 1` (the default) runs in about 30 s, `--hours 1,2,4` in about 1.5 minutes and needs some
// 4 GB in the temporary folder for the longest capture.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/CaptureLoader.h"
#include "app/Main.h"
#include "display/Application.h"
#include "ingest/FLMListener.h"
#include "sys/Log.h"
#include "sys/ProcessMemory.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int FRAMES_PER_HOUR = 60 * 60 * 60;

using sys::rss_anon_bytes;

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A data and settings folder of the benchmark's own: the profiler records there, not in the user's.
std::string private_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumora-bench-captures-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return "";
  return pattern;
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
    app = std::make_unique<display::Application>(config);
    Main::listen_host = "127.0.0.1";
    Main::listen_port = 0;
    main = Main::create(app->stage_ptr());
    app->stage().addChild(main);
    app->run_frame();
  }
};

// One session of `hours` of heavy frames streamed at full speed into the profiler, which records it.
int memory_run(double hours) {
  const int frames = static_cast<int>(hours * FRAMES_PER_HOUR);
  Window w;
  malloc_trim(0);
  const std::size_t base = rss_anon_bytes();
  const std::string cmd = std::string(LUMORA_FEED) + " --fast --heavy --frames " + std::to_string(frames) +
                          " --host 127.0.0.1 --port " + std::to_string(w.main->listener->bound_port()) +
                          " >/dev/null 2>&1 &";
  if (std::system(cmd.c_str()) != 0) return 1;
  const std::size_t want = static_cast<std::size_t>(frames - 1);
  std::size_t peak = base;
  store::FLMSession* s = nullptr;
  auto t0 = Clock::now();
  std::uint64_t loops = 0;
  while (seconds_since(t0) < 3600) {
    w.app->run_frame();
    if (++loops % 16 == 0) peak = std::max(peak, rss_anon_bytes());
    if (!s && w.main->flm_sessions.count("0")) s = w.main->flm_sessions.at("0").get();
    if (s && s->frame_count() >= want && !s->connected()) break;
  }
  const double stored_s = seconds_since(t0);
  if (!s || s->frame_count() < want) {
    std::fprintf(stderr, "only %zu of %zu frames arrived\n", s ? s->frame_count() : 0, want);
    return 1;
  }
  peak = std::max(peak, rss_anon_bytes());
  const std::size_t after = rss_anon_bytes();
  malloc_trim(0);
  const std::size_t trimmed = rss_anon_bytes();
  const double store = double(s->memory_bytes());
  const std::string tag = "heavy_" + std::to_string(s->frame_count()) + "frames";
  figure("captures_base_anon_bytes", double(base), "B");
  figure("captures_session_store_bytes_" + tag, store, "B");
  figure("captures_anon_bytes_after_" + tag, double(after), "B");
  figure("captures_anon_bytes_after_trim_" + tag, double(trimmed), "B");
  figure("captures_peak_anon_bytes_" + tag, double(peak), "B");
  figure("captures_peak_anon_over_base_per_store_byte_" + tag, (double(peak) - double(base)) / store, "x");
  figure("captures_anon_over_base_per_store_byte_after_" + tag, (double(after) - double(base)) / store, "x");
  figure("captures_stored_in_" + tag, stored_s, "s");
  std::uint64_t recorded = 0;
  for (auto& [key, c] : w.main->captures) recorded += std::filesystem::file_size(c.path);
  figure("captures_recorded_bytes_" + tag, double(recorded), "B");
  std::fflush(stdout);
  std::_Exit(0);  // the listener thread still waits for players
}

// Opens the capture at `path` in the window, which runs at its own pace (30 fps): the time until
// every frame is stored and drawn; rendered frames per second and the longest frame meanwhile;
// and how long a click on a tile takes to be answered (the tile shown active) while it loads.
int open_run(const std::string& path, int frames) {
  Window w;
  malloc_trim(0);
  const std::size_t base = rss_anon_bytes();
  const auto interval = std::chrono::microseconds(33333);
  auto t0 = Clock::now(), next = t0;
  const std::string key = w.main->open_capture(path);
  store::FLMSession* s = nullptr;
  std::vector<double> frame_ms, click_ms;
  std::size_t peak = base;
  std::uint64_t loops = 0, renders0 = w.app->renders();
  double loaded_s = 0;
  while (seconds_since(t0) < 600) {
    auto now = Clock::now();
    if (now < next) {
      std::this_thread::sleep_for(next - now);
      continue;
    }
    // Every half second, a click on the tile, answered by the time the frame is done.
    bool click = ++loops % 15 == 0;
    auto f0 = Clock::now();
    if (click) {
      display::InputEvent e;
      e.x = 60, e.y = 26;
      for (auto k : {display::InputEvent::Kind::MouseMove, display::InputEvent::Kind::MouseDown,
                     display::InputEvent::Kind::MouseUp}) {
        e.kind = k;
        w.app->stage().handle_input(e);
      }
    }
    w.app->run_frame();
    frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
    if (click) click_ms.push_back(frame_ms.back());
    next += interval;
    if (next <= Clock::now()) next = Clock::now() + interval;
    if (loops % 8 == 0) peak = std::max(peak, rss_anon_bytes());
    s = w.main->flm_sessions.at(key).get();
    if (!w.main->files.at(key).loading && s->frame_count() > 0 &&
        w.main->gui->last_frame_drawn + 1 == static_cast<int>(s->frame_count())) {
      loaded_s = seconds_since(t0);
      break;
    }
  }
  double rendered = double(w.app->renders() - renders0);
  if (!s || s->frame_count() + 1 < static_cast<std::size_t>(frames)) {
    std::fprintf(stderr, "opened %zu of %d frames\n", s ? s->frame_count() : 0, frames);
    return 1;
  }
  std::sort(frame_ms.begin(), frame_ms.end());
  std::sort(click_ms.begin(), click_ms.end());
  const std::string tag = "heavy_" + std::to_string(s->frame_count()) + "frames";
  figure("captures_open_until_every_frame_shown_" + tag, loaded_s, "s");
  figure("captures_open_file_bytes_" + tag, double(std::filesystem::file_size(path)), "B");
  figure("captures_open_window_frames_per_second_" + tag, double(frame_ms.size()) / loaded_s, "fps");
  figure("captures_open_window_renders_" + tag, rendered, "frames");
  figure("captures_open_window_frame_p95_" + tag, frame_ms[frame_ms.size() * 95 / 100], "ms");
  figure("captures_open_window_frame_max_" + tag, frame_ms.back(), "ms");
  if (!click_ms.empty()) figure("captures_open_click_answer_max_" + tag, click_ms.back(), "ms");
  figure("captures_open_peak_anon_bytes_" + tag, double(peak), "B");
  figure("captures_open_session_store_bytes_" + tag, double(s->memory_bytes()), "B");
  std::fflush(stdout);
  std::_Exit(0);
}

// Opens the capture at `path` as the window's loader does, without a window: how long each stage
// was busy.
int load_run(const std::string& path) {
  auto t0 = Clock::now();
  CaptureLoader::Loaded loaded = CaptureLoader::load(path, "0");
  const double total = seconds_since(t0);
  if (!loaded.error.empty()) {
    std::fprintf(stderr, "%s\n", loaded.error.c_str());
    return 1;
  }
  const std::string tag = "heavy_" + std::to_string(loaded.session->frame_count()) + "frames";
  figure("captures_load_without_window_" + tag, total, "s");
  figure("captures_load_scan_busy_" + tag, loaded.stages.scan, "s");
  figure("captures_load_stretches_" + tag, double(loaded.stretches), "stretches");
  figure("captures_load_decode_busy_summed_" + tag, loaded.stages.decode, "s");
  figure("captures_load_readers_" + tag, loaded.readers, "threads");
  figure("captures_load_parse_busy_summed_" + tag, loaded.stages.parse, "s");
  figure("captures_load_parse_workers_" + tag, loaded.workers, "threads");
  figure("captures_load_append_busy_" + tag, loaded.stages.append, "s");
  figure("captures_load_lives_busy_" + tag, loaded.stages.lives, "s");
  figure("captures_load_sites_busy_" + tag, loaded.stages.sites, "s");
  figure("captures_load_activities_busy_" + tag, loaded.stages.activities, "s");
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs this program again with `args` and returns what it printed.
std::string run_child(const std::vector<std::string>& args) {
  std::string out_path = (std::filesystem::temp_directory_path() / ("lumora-bench-captures-" + std::to_string(getpid()) + ".out")).string();
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return "";
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out_path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::filesystem::remove(out_path);
  std::fputs(ss.str().c_str(), stdout);
  std::fflush(stdout);
  return ss.str();
}

double value_of(const std::string& output, const std::string& prefix) {
  std::istringstream in(output);
  std::string name, unit;
  double v = 0;
  while (in >> name >> v >> unit)
    if (name.rfind(prefix, 0) == 0) return v;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  sys::set_log_stream(stderr);
  std::vector<double> hours = {1};
  bool open = true, memory = true, stages = false;
  std::string capture;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--memory-run" && i + 1 < argc) return memory_run(std::atof(argv[++i]));
    if (a == "--load-run" && i + 1 < argc) return load_run(argv[++i]);
    if (a == "--open-run" && i + 2 < argc) {
      std::string path = argv[++i];
      return open_run(path, std::atoi(argv[++i]));
    }
    if (a == "--hours" && i + 1 < argc) {
      hours.clear();
      std::stringstream list(argv[++i]);
      for (std::string h; std::getline(list, h, ',');)
        if (std::atof(h.c_str()) > 0) hours.push_back(std::atof(h.c_str()));
    }
    if (a == "--skip-open") open = false;
    if (a == "--skip-memory") memory = false;
    if (a == "--stages") stages = true;
    if (a == "--capture" && i + 1 < argc) capture = argv[++i];
  }
  std::freopen("/dev/null", "w", stderr);  // the children's logs
  const std::string home = private_home();
  if (home.empty()) return 1;
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);

  if (memory) {
    std::vector<std::pair<double, double>> peaks;  // (hours, peak anonymous bytes)
    for (double h : hours) {
      std::string out = run_child({"--memory-run", std::to_string(h)});
      double peak = value_of(out, "captures_peak_anon_bytes_");
      if (peak > 0) peaks.emplace_back(h, peak);
      // Each run's capture goes before the next, so that the size limit does not come into it.
      std::filesystem::remove_all(home + "/data");
    }
    if (peaks.size() >= 2) {
      // A least-squares line through (hours, peak), read at eight hours.
      double n = double(peaks.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
      for (auto [x, y] : peaks) sx += x, sy += y, sxx += x * x, sxy += x * y;
      double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
      double at = (sy - slope * sx) / n;
      figure("captures_peak_anon_bytes_per_hour_fit", slope, "B/h");
      figure("captures_peak_anon_bytes_extrapolated_8h", at + slope * 8, "B");
    }
  }
  if (open) {
    for (double h : hours) {
      const int frames = static_cast<int>(h * FRAMES_PER_HOUR);
      std::string path = capture;
      if (path.empty()) {
        path = home + "/capture.amf";
        const std::string write = std::string(LUMORA_FEED) + " --heavy --frames " + std::to_string(frames) +
                                  " --write " + path + " >/dev/null 2>&1";
        if (std::system(write.c_str()) != 0) continue;
      }
      run_child({"--open-run", path, std::to_string(frames)});
      if (stages) run_child({"--load-run", path});
      if (capture.empty()) std::filesystem::remove(path);
      else break;  // the one file given
    }
  }
  std::filesystem::remove_all(home);
  return 0;
}
