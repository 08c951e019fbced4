// lumora-dump's comparison over two one-hour heavy sessions (the second heavier: more samples and
// allocations, slow frames twice as often), each comparison timed as the tool runs it once the
// captures are loaded: whole against whole, two halves, two short ranges, and the gate's limits.
// Then the window's comparison trees beside a pinned baseline over the same ranges (top-down,
// bottom-up, allocated, still alive, activities): both sides' queries and their matching, every row
// matched (the bottom-up tree: its functions and their callers, as it opens), and again with the baseline's side
// already made (as the window keeps it while pinned, so only the selection's side is queried).
// Prints one line per figure: `name value unit`.
// Usage: lumora-bench-compare [--frames N]   (default: one hour of heavy frames, 216,000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ingest/FLMReader.h"
#include "ingest/RecordParser.h"
#include "store/FLMSession.h"
#include "sys/Log.h"
#include "sys/MemorySource.h"
#include "tools/dump/Compare.h"
#include "tools/feed/StreamGenerator.h"
#include "views/CompareTree.h"

namespace {

using Clock = std::chrono::steady_clock;

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

template <class F>
double ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void load(const feed::FeedProfile& profile, std::uint64_t seed, int frames, store::FLMSession& session) {
  std::vector<std::uint8_t> stream = feed::StreamGenerator::generate(profile, seed, frames);
  sys::MemorySource src(stream);
  ingest::RecordParser parser;
  ingest::Record record;
  ingest::FLMReader reader(src, 0, [&](std::string&& json) {
    if (parser.parse(json, record)) session.receive_frame_data(record);
  });
  reader.run();
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 216000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) frames = std::max(100, std::atoi(argv[++i]));
  }
  sys::set_log_stream(stderr);
  feed::FeedProfile light = feed::FeedProfile::heavy();
  feed::FeedProfile heavier = feed::FeedProfile::heavy();
  heavier.slow_every = std::max(1, light.slow_every / 2);
  heavier.allocs = light.allocs + light.allocs / 2;
  store::FLMSession base("0"), now("1");
  load(light, 11, frames, base);
  load(heavier, 12, frames, now);
  const std::size_t n = std::min(base.frame_count(), now.frame_count());
  const std::string tag = std::to_string(n) + "frames";

  struct Pair {
    const char* name;
    store::FrameRange base_range, new_range;
  };
  const Pair pairs[] = {
      {"all", {0, base.frame_count() - 1}, {0, now.frame_count() - 1}},
      {"halves", {0, n / 2 - 1}, {n / 2, now.frame_count() - 1}},
      {"minute", {n / 3, n / 3 + 3599}, {n / 2, n / 2 + 3599}},
  };
  std::vector<dump::Limit> limits;
  for (const char* text : {"frame_ms.p95 > +10%", "over_budget > +5", "mem_kb.peak_total > +20%", "fps < -5%"}) {
    std::string error;
    limits.push_back(*dump::parse_limit(text, error));
  }
  for (const char* pass : {"cold", "warm"}) {
    for (const Pair& p : pairs) {
      const std::string name = std::string("compare_") + p.name + "_" + pass + "_" + tag;
      dump::Comparison c;
      figure(name, ms([&] { c = dump::compare(base, p.base_range, now, p.new_range); }), "ms");
      std::size_t bytes = 0;
      figure(name + "_json", ms([&] { bytes = dump::compare_json(c).size(); }), "ms");
      int failed = 0;
      figure(name + "_gate_4_limits", ms([&] {
               for (const auto& l : limits) failed += !dump::judge(l, c).holds;
             }),
             "ms");
      (void)bytes;
      (void)failed;
    }
  }
  struct Tree {
    const char* name;
    std::size_t primary;
    std::shared_ptr<CompareTree::Source> (*side)(const store::FLMSession&, store::FrameRange);
    bool open_all;
  };
  const Tree trees[] = {
      {"top_down", 1, [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::calls(s, r, false); }, true},
      {"bottom_up", 0, [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::calls(s, r, true); }, false},
      {"allocated", 1, [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::allocations(s, r, false); },
       true},
      {"alive", 1, [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::allocations(s, r, true); }, true},
      {"activities", 0, [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::activities(s, r); }, true},
  };
  // Allocation and activity tallies of long ranges are split across this many cores at most.
  figure("tree_cores", double(std::min(8u, std::max(1u, std::thread::hardware_concurrency()))), "cores");
  for (const Pair& p : pairs) {
    for (const Tree& t : trees) {
      const std::string name = std::string("tree_") + t.name + "_" + p.name + "_" + tag;
      std::size_t rows = 0;
      auto match = [&](std::shared_ptr<CompareTree::Source> base_side) {
        CompareTree tree(std::move(base_side), t.side(now, p.new_range), t.primary);
        if (t.open_all) {
          tree.expand_all();
        } else {
          // The functions, and the callers of each as a user opens them one by one.
          for (std::size_t k = 0, n = tree.child_count(CompareTree::ROOT); k < n; ++k)
            tree.child_count(tree.child(CompareTree::ROOT, k));
        }
        rows = tree.node_count();
      };
      figure(name, ms([&] { match(t.side(base, p.base_range)); }), "ms");
      figure(name + "_rows", double(rows), "rows");
      auto pinned = t.side(base, p.base_range);
      figure(name + "_pinned", ms([&] { match(pinned); }), "ms");
    }
  }
  return 0;
}
