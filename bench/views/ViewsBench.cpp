// The profiler window with one long session: time to store and draw it all, then the cost of each
// rendered frame in follow mode while frames keep arriving at 60 fps, and resident memory.
// Prints one line per figure: `name value unit`. Usage: lumora-bench-views [--frames N] [--follow M]
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "display/Application.h"
#include "ingest/FLMListener.h"
#include "ingest/FLMReader.h"
#include "sys/MemorySource.h"
#include "sys/Log.h"
#include "sys/Thread.h"
#include "tools/feed/StreamGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;

using sys::MemorySource;

std::size_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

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

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 216000, follow = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--frames") frames = std::max(100, std::atoi(argv[i + 1]));
    if (a == "--follow") follow = std::max(2, std::atoi(argv[i + 1]));
  }
  sys::set_log_stream(stderr);  // figures alone on standard output

  // The frames that keep arriving in follow mode, decoded ahead so that making them costs nothing
  // during the measurement; they belong to the same session (connection 0).
  std::vector<std::string> more;
  {
    std::vector<std::uint8_t> stream = feed::StreamGenerator::generate(feed::FeedProfile::heavy(), 3, follow + 1);
    MemorySource src(stream);
    ingest::FLMReader reader(src, 0, [&](std::string&& s) { more.push_back(std::move(s)); });
    reader.run();
  }

  display::WindowConfig config;
  config.width = 1280;
  config.height = 1024;
  config.background = 0x333333;
  display::Application app(config);
  ingest::FLMListener::host = "127.0.0.1";
  ingest::FLMListener::port = static_cast<std::uint16_t>(30000 + getpid() % 20000);
  auto main = Main::create(app.stage_ptr());
  app.stage().addChild(main);
  app.run_frame();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  malloc_trim(0);
  std::size_t base = resident_bytes();

  std::string cmd = std::string(LUMORA_FEED) + " --fast --heavy --frames " + std::to_string(frames) + " --port " +
                    std::to_string(ingest::FLMListener::port) + " --host 127.0.0.1 >/dev/null 2>&1 &";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot start lumora-feed\n");
    return 1;
  }
  // Every record of a stream but its unfinished last frame arrives.
  std::size_t want = static_cast<std::size_t>(frames - 1);
  auto t0 = Clock::now();
  auto deadline = t0 + std::chrono::minutes(30);
  std::uint64_t renders0 = app.renders();
  ingest::FLMSession* s = nullptr;
  while (Clock::now() < deadline) {
    app.run_frame();
    if (!s && !main->flm_sessions.empty()) s = main->flm_sessions.begin()->second.get();
    if (s && s->frame_count() >= want && main->gui->last_frame_drawn + 1 == static_cast<int>(s->frame_count()))
      break;
  }
  double stored_s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!s || s->frame_count() < want) {
    std::fprintf(stderr, "only %zu of %zu frames arrived\n", s ? s->frame_count() : 0, want);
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
    sys::Thread::current().send(more[i]);
    sys::Thread::current().send(more[i + 1]);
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
  std::fflush(stdout);
  std::_Exit(0);  // the listener thread still waits for a player; nothing to tidy
}
