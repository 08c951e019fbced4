/*
 * Condenses one range of a session into a Summary and writes it as JSON or as aligned text.
 * summarize cuts the range first, takes rates, percentiles and category totals from the session,
 * walks the frames once for memory and the slowest ones, and ranks functions by the ticks
 * self_ticks counts. Times come in as microseconds and leave as milliseconds; frame indices from 0
 * become numbers from 1.
 */
#include "tools/dump/Summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "ingest/JsonText.h"

namespace dump {
namespace {

double ms(std::int64_t us) { return double(us) / 1000.0; }
// Rates to a thousandth of a frame per second: enough for any script, without noise digits.
double thousandths(double v) { return std::round(v * 1000.0) / 1000.0; }
// A target to a hundredth: players send whole microseconds per frame (16667 for 60 fps), and the
// rate they stand for reads back as it was set (60, 29.97).
double hundredths(double v) { return std::round(v * 100.0) / 100.0; }

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// Sums by method number first, so that a name is looked up once per method and not once per
// sample. Methods sharing a name then merge into one row, and one without a name appears by its
// number, such as #42.
std::map<std::string, std::int64_t> self_ticks(const store::FLMSession& session, store::FrameRange range) {
  // Self ticks belong to the innermost call of each sample; one row per function name.
  std::map<std::string, std::int64_t> self;
  std::map<std::int32_t, std::int64_t> by_method;
  session.for_each_sample(range, [&](store::CallPathTree::Node node, std::int64_t ticks) {
    by_method[session.paths().method(node)] += ticks;
  });
  for (auto [method, ticks] : by_method) {
    std::string name(session.method_name(method));
    if (name.empty()) name = "#" + std::to_string(method);
    self[name] += ticks;
  }
  return self;
}

Summary summarize(const store::FLMSession& session, store::FrameRange range) {
  std::map<std::string, std::int64_t> self;
  return summarize(session, range, self);
}

// self receives the ticks of every function in the range, replacing what it held, while top_self
// keeps the first TOP_SELF of them. compare needs the full map, since a function high in one range
// may be low in the other.
Summary summarize(const store::FLMSession& session, store::FrameRange range,
                  std::map<std::string, std::int64_t>& self) {
  Summary s;
  s.name = session.name();
  range.last = std::min(range.last, session.frame_count() - 1);
  s.frames = range.count();
  s.first = range.first + 1;
  s.last = range.last + 1;
  // Read at the range's last frame; without a positive target the field stays empty. 16667 us
  // gives 59.9988, which rounds to 60.
  if (const std::int64_t us = session.target_frame_us(range.last); us > 0) s.target_fps = hundredths(1e6 / double(us));
  const store::RangeSums sums = session.sums(range);
  // Frames over their summed time, not a mean of per-frame rates: 60 frames in 1200000 us are 50
  // fps. A zero total skips the division.
  if (sums.time.total > 0) s.fps = thousandths(double(s.frames) * 1e6 / double(sums.time.total));
  const store::FrameTimeStats t = session.frame_time_stats(range);
  s.p50_ms = ms(t.p50);
  s.p95_ms = ms(t.p95);
  s.p99_ms = ms(t.p99);
  s.max_ms = ms(t.max);
  s.mean_ms = thousandths(t.mean / 1000.0);
  s.over_budget = session.over_budget_count(range);
  s.as_ms = ms(sums.time.as);
  s.rend_ms = ms(sums.time.rend);
  s.net_ms = ms(sums.time.net);
  s.gc_ms = ms(sums.time.gc);
  s.other_ms = ms(sums.time.other);

  // Memory and the slowest frames, in one pass over the frames.
  std::int64_t mem_sum = 0, mem_peak = 0;
  std::size_t mem_frames = 0;
  std::vector<std::pair<std::int64_t, std::size_t>> slow;  // (total, frame index), a heap of the slowest
  // Used as the heap's less-than, this puts the fastest kept frame on top, where pop_heap can drop
  // it. With room for two, totals 30, 10 and 20 lose the 10. On equal totals the earlier frame
  // stays.
  auto slower = [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  };
  for (std::size_t k = range.first; k <= range.last; ++k) {
    const store::FrameFigures f = session.frame(k);
    if (f.memory_reported) {
      mem_sum += f.mem[0];
      // The first reported figure sets the peak, so the initial 0 takes no part in the maximum.
      mem_peak = mem_frames ? std::max(mem_peak, f.mem[0]) : f.mem[0];
      ++mem_frames;
    }
    slow.emplace_back(f.duration.total, k);
    std::push_heap(slow.begin(), slow.end(), slower);
    if (slow.size() > Summary::SLOWEST) {
      std::pop_heap(slow.begin(), slow.end(), slower);
      slow.pop_back();
    }
  }
  if (mem_frames) {
    // Frames without a memory report do not count in the divisor. The integer division drops the
    // fraction: 301 over 2 frames gives 150.
    s.avg_total_kb = mem_sum / std::int64_t(mem_frames);
    s.peak_total_kb = mem_peak;
  }
  // Under the same comparator an ascending sort puts the slowest frame first.
  std::sort(slow.begin(), slow.end(), slower);
  for (auto [total, k] : slow) s.slowest.push_back({k + 1, ms(total)});

  self = self_ticks(session, range);
  for (const auto& [name, ticks] : self) s.top_self.push_back({name, ticks});
  // Ties go by name, which keeps both the order and the cut below the same from run to run.
  std::sort(s.top_self.begin(), s.top_self.end(), [](const Summary::Function& a, const Summary::Function& b) {
    return a.ticks != b.ticks ? a.ticks > b.ticks : a.name < b.name;
  });
  if (s.top_self.size() > Summary::TOP_SELF) s.top_self.resize(Summary::TOP_SELF);
  return s;
}

// Keys and their order are mirrored by the figure table in Compare.cpp, and compare_json embeds
// this text after taking off its final newline.
std::string summary_json(const Summary& s) {
  ingest::JsonText out;
  auto count = [&](std::size_t v) { out.integer(std::int64_t(v)); };
  // Writes null for an empty figure, so the key is present in either case.
  auto maybe = [&](const auto& v) {
    if (v) out.number(double(*v));
    else out.raw("null");
  };
  out.raw("{\"frames\":");
  count(s.frames);
  out.raw(",\"first\":");
  count(s.first);
  out.raw(",\"last\":");
  count(s.last);
  out.raw(",\"target_fps\":");
  maybe(s.target_fps);
  out.raw(",\"fps\":");
  out.number(s.fps);
  out.raw(",\"frame_ms\":{\"p50\":");
  out.number(s.p50_ms);
  out.raw(",\"p95\":");
  out.number(s.p95_ms);
  out.raw(",\"p99\":");
  out.number(s.p99_ms);
  out.raw(",\"max\":");
  out.number(s.max_ms);
  out.raw(",\"mean\":");
  out.number(s.mean_ms);
  out.raw("},\"over_budget\":");
  count(s.over_budget);
  out.raw(",\"category_ms\":{\"as\":");
  out.number(s.as_ms);
  out.raw(",\"rend\":");
  out.number(s.rend_ms);
  out.raw(",\"net\":");
  out.number(s.net_ms);
  out.raw(",\"gc\":");
  out.number(s.gc_ms);
  out.raw(",\"other\":");
  out.number(s.other_ms);
  out.raw("},\"mem_kb\":{\"avg_total\":");
  maybe(s.avg_total_kb);
  out.raw(",\"peak_total\":");
  maybe(s.peak_total_kb);
  out.raw("},\"slowest\":[");
  for (std::size_t i = 0; i < s.slowest.size(); ++i) {
    if (i) out.put(',');
    out.raw("{\"frame\":");
    count(s.slowest[i].frame);
    out.raw(",\"ms\":");
    out.number(s.slowest[i].ms);
    out.put('}');
  }
  out.raw("],\"top_self\":[");
  for (std::size_t i = 0; i < s.top_self.size(); ++i) {
    if (i) out.put(',');
    out.raw("{\"name\":");
    out.text(s.top_self[i].name);
    out.raw(",\"ticks\":");
    out.integer(s.top_self[i].ticks);
    out.put('}');
  }
  out.raw("]}\n");
  return out.str();
}

std::string summary_text(const Summary& s) {
  std::string out;
  // Pads captions to 14 columns; one that is longer, as a session name may be, still gets one
  // space.
  auto line = [&](const std::string& caption, const std::string& text) {
    out += caption;
    out.append(caption.size() < 14 ? 14 - caption.size() : 1, ' ');
    out += text + "\n";
  };
  line(s.name,
       "frames " + std::to_string(s.first) + "-" + std::to_string(s.last) + " (" + std::to_string(s.frames) + ")");
  line("target", s.target_fps ? fixed(*s.target_fps, 1) + " fps" : "--");
  line("frame rate", fixed(s.fps, 1) + " fps");
  line("frame time", "p50 " + fixed(s.p50_ms, 1) + "  p95 " + fixed(s.p95_ms, 1) + "  p99 " + fixed(s.p99_ms, 1) +
                         "  max " + fixed(s.max_ms, 1) + "  mean " + fixed(s.mean_ms, 1) + " ms");
  const double share = 100.0 * double(s.over_budget) / double(std::max<std::size_t>(1, s.frames));
  // The count is shown only with a target, as a share of the range's frames: 3 of 60 gives 3 (5.0
  // %).
  line("over budget", s.target_fps ? std::to_string(s.over_budget) + " (" + fixed(share, 1) + " %)" : "--");
  line("time", "as " + fixed(s.as_ms, 1) + "  rend " + fixed(s.rend_ms, 1) + "  net " + fixed(s.net_ms, 1) + "  gc " +
                   fixed(s.gc_ms, 1) + "  other " + fixed(s.other_ms, 1) + " ms");
  // summarize sets average and peak together, so testing one covers reading both.
  line("total memory", s.avg_total_kb ? "average " + std::to_string(*s.avg_total_kb) + "  peak " +
                                            std::to_string(*s.peak_total_kb) + " KB"
                                      : "--");
  std::string slow;
  for (const auto& f : s.slowest)
    slow += (slow.empty() ? "" : ", ") + std::to_string(f.frame) + " (" + fixed(f.ms, 1) + " ms)";
  line("slowest", slow.empty() ? "--" : slow);
  out += "self ticks    function\n";
  for (const auto& f : s.top_self) {
    std::string ticks = std::to_string(f.ticks);
    // Right-aligns ticks to the 10 columns of the 'self ticks' heading; 1234 gets six spaces in
    // front.
    out += std::string(ticks.size() < 10 ? 10 - ticks.size() : 0, ' ') + ticks + "    " + f.name + "\n";
  }
  return out;
}

}  // namespace dump
