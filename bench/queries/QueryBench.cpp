// Range queries over one long session: summary, top-down, bottom-up and allocation tree of every
// frame, each from a cold start and then again; and a drag's worth of small ranges.
// Prints one line per figure: `name value unit`.
// Usage: lumora-bench-queries [--frames N] [--branchy]   (default: one hour of heavy frames, 216,000)
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "store/AllocTree.h"
#include "store/CallTree.h"
#include "store/Search.h"
#include "views/FlameGraph.h"
#include "ingest/FLMReader.h"
#include "store/FLMSession.h"
#include "ingest/RecordParser.h"
#include "sys/Log.h"
#include "sys/MemorySource.h"
#include "tools/feed/StreamGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// What a view shows first: the first rows of the tree, depth first (bottom-up: the functions, the
// first one's callers opened).
std::size_t first_screen(store::CallTree& t, std::size_t rows) {
  std::size_t seen = 0;
  std::vector<store::CallTree::Index> stack{store::CallTree::ROOT};
  if (t.inverted() && t.child_count(store::CallTree::ROOT)) t.expand(t.child(store::CallTree::ROOT, 0));
  while (!stack.empty() && seen < rows) {
    store::CallTree::Index i = stack.back();
    stack.pop_back();
    ++seen;
    (void)t.self(i);
    for (std::size_t k = t.child_count(i); k-- > 0;) stack.push_back(t.child(i, k));
  }
  return seen;
}

template <class F>
double ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 216000;
  bool branchy = false, drag = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) frames = std::max(100, std::atoi(argv[++i]));
    if (a == "--branchy") branchy = true;
    if (a == "--no-drag") drag = false;
  }
  sys::set_log_stream(stderr);
  feed::FeedProfile profile = feed::FeedProfile::heavy();
  profile.branchy = branchy;

  // The session, built as the interface thread builds it: generated a frame at a time, decoded,
  // written as records, parsed and appended.
  store::FLMSession session("0");
  malloc_trim(0);
  std::size_t base = resident_bytes();
  double append_ms = 0;
  {
    std::vector<std::uint8_t> stream = feed::StreamGenerator::generate(profile, 11, frames);
    sys::MemorySource src(stream);
    ingest::RecordParser parser;
    ingest::Record record;
    ingest::FLMReader reader(src, 0, [&](std::string&& json) {
      auto t0 = Clock::now();
      if (parser.parse(json, record)) session.receive_frame_data(record);
      append_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    });
    reader.run();
  }
  malloc_trim(0);
  std::string tag = std::string(branchy ? "branchy_" : "model_") + std::to_string(session.frame_count()) + "frames";
  figure("queries_append_per_frame_" + tag, append_ms * 1000.0 / double(session.frame_count()), "us");
  figure("queries_session_store_bytes_per_frame_" + tag, double(session.memory_bytes()) / double(session.frame_count()),
         "B");
  // Of the store's bytes, those of the activity spans (in the figure above already).
  figure("queries_activity_bytes_per_frame_" + tag,
         double(session.activities().memory_bytes()) / double(session.frame_count()), "B");
  figure("queries_resident_bytes_per_frame_" + tag, double(resident_bytes() - base) / double(session.frame_count()),
         "B");
  figure("queries_call_paths_" + tag, double(session.paths().size()), "nodes");
  figure("queries_trace_lines_kept_" + tag, double(session.trace_log().size()), "lines");
  figure("queries_trace_lines_dropped_" + tag, double(session.trace_log().dropped()), "lines");
  figure("queries_trace_log_bytes_" + tag, double(session.trace_log().bytes()), "B");
  // Objects followed from allocation to deletion: what the live ones cost, what all of them do.
  const store::LiveObjects& live = session.live_objects();
  figure("queries_live_objects_" + tag, double(live.live_count()), "objects");
  if (live.live_count())
    figure("queries_live_table_bytes_per_live_object_" + tag, double(live.table_bytes()) / double(live.live_count()),
           "B");
  figure("queries_objects_followed_" + tag, double(live.allocations()), "objects");
  figure("queries_object_lives_bytes_per_allocation_" + tag, double(live.bytes()) / double(live.allocations()), "B");

  auto all = *store::FrameRange::all(session.frame_count());
  for (const char* pass : {"cold", "warm"}) {
    std::string p = std::string(pass) + "_" + tag;
    store::RangeSums sums;
    figure("queries_summary_all_" + p, ms([&] { sums = session.sums(all); }), "ms");
    // The summary's frame budget: frames over it and the frame-time percentiles.
    figure("queries_frame_budget_all_" + p, ms([&] {
             volatile std::size_t over = session.over_budget_count(all);
             volatile std::int64_t p99 = session.frame_time_stats(all).p99;
             (void)over;
             (void)p99;
           }),
           "ms");
    // The budget keys: next / previous frame over budget from the middle, and the slowest frame
    // of the whole session (block maxima) and of a range that starts and ends inside blocks.
    figure("queries_budget_jumps_" + p, ms([&] {
             const std::size_t mid = session.frame_count() / 2;
             volatile std::size_t a = session.next_over_budget(mid).value_or(0);
             volatile std::size_t b = session.previous_over_budget(mid).value_or(0);
             volatile std::size_t c = session.slowest_frame(all).value_or(0);
             volatile std::size_t d = session.slowest_frame(store::FrameRange{7, session.frame_count() - 7}).value_or(0);
             (void)a, (void)b, (void)c, (void)d;
           }),
           "ms");
    // The Log tab's and the export's lines of the whole session.
    figure("queries_trace_lines_all_" + p, ms([&] {
             auto [a, b] = session.trace_log().lines_of(all);
             volatile std::size_t n = b - a;
             (void)n;
           }),
           "ms");
    std::size_t rows = 0;
    figure("queries_top_down_all_" + p, ms([&] {
             auto t = store::CallTree::top_down(session, all);
             first_screen(t, 60);
             rows = t.node_count();
           }),
           "ms");
    if (std::string(pass) == "cold") figure("queries_top_down_rows_" + tag, double(rows), "rows");
    figure("queries_bottom_up_all_" + p, ms([&] {
             auto t = store::CallTree::bottom_up(session, all);
             first_screen(t, 60);
             rows = t.node_count();
           }),
           "ms");
    figure("queries_alloc_tree_all_" + p, ms([&] { rows = store::AllocTree::of(session, all).types.size(); }), "ms");
    figure("queries_alive_tree_all_" + p, ms([&] { rows = store::AllocTree::alive(session, all).types.size(); }), "ms");
    // Find over every frame: texts that hit many frames, a few, and none (the names tell which);
    // an activity's value (the long handler's event type) and a trace line.
    for (const char* text : {"render", "buildNavMesh", "NavNode", "no such name", "mouseDown", "exitFrame", "asset cache miss"}) {
      std::size_t found = 0;
      std::string name = text;
      for (char& c : name)
        if (c == ' ') c = '_';
      figure("queries_find_all_" + name + "_" + p, ms([&] { found = store::FrameSearch(session, text).frames(all).size(); }),
             "ms");
      if (std::string(pass) == "cold") figure("queries_find_frames_" + name + "_" + tag, double(found), "frames");
    }
    // The flame graph of every frame: the top-down tree and its boxes over a wide pane, as the
    // window lays them out before drawing.
    std::size_t boxes = 0;
    figure("queries_flame_graph_all_" + p, ms([&] {
             auto t = store::CallTree::top_down(session, all);
             boxes = FlameGraph::layout(t, store::CallTree::ROOT, 1500, 40).size();
           }),
           "ms");
    if (std::string(pass) == "cold") figure("queries_flame_graph_boxes_" + tag, double(boxes), "boxes");
    // The Activities tab: a range's table by name, and one frame's spans for its flame chart.
    figure("queries_activity_table_all_" + p, ms([&] { rows = session.activities().table(all).size(); }), "ms");
    figure("queries_activity_frame_" + p, ms([&] { rows = session.activities().frame(all.last / 2).size(); }), "ms");
    figure("queries_live_growth_all_" + p, ms([&] { rows = store::LiveGrowth::of(session, 64, 8).types.size(); }),
           "ms");
  }
  if (!drag) return 0;
  // A drag across 10,000 frames: one range a rendered frame, growing by 30 frames each time.
  std::size_t span = std::min<std::size_t>(10000, session.frame_count());
  std::size_t start = session.frame_count() / 2 - std::min(session.frame_count() / 2, span / 2);
  double worst = 0, sum = 0;
  int steps = 0;
  for (std::size_t end = start; end < start + span; end += 30, ++steps) {
    store::FrameRange r{start, end};
    double t = ms([&] {
      auto s = session.sums(r);
      auto td = store::CallTree::top_down(session, r);
      first_screen(td, 60);
      (void)s;
    });
    worst = std::max(worst, t);
    sum += t;
  }
  figure("queries_drag_10000frames_mean_" + tag, sum / steps, "ms");
  figure("queries_drag_10000frames_max_" + tag, worst, "ms");
  return 0;
}
