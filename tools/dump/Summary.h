// The figures of a range of one session that lumora-dump --summary prints, for scripts and CI.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/FLMSession.h"
#include "store/FrameRange.h"

namespace dump {

struct Summary {
  std::string name;          // the session's
  std::size_t frames = 0;
  std::size_t first = 0, last = 0;  // frame numbers, from 1
  std::optional<double> target_fps;  // none while the stream never sent a frame rate
  double fps = 0;                    // frames over their summed duration
  double p50_ms = 0, p95_ms = 0, p99_ms = 0, max_ms = 0, mean_ms = 0;
  std::size_t over_budget = 0;
  double as_ms = 0, rend_ms = 0, net_ms = 0, gc_ms = 0, other_ms = 0;
  // Total memory (KB) over the frames that had it reported; none when no frame had.
  std::optional<std::int64_t> avg_total_kb, peak_total_kb;
  struct Slow {
    std::size_t frame;  // from 1
    double ms;
  };
  std::vector<Slow> slowest;  // the ten slowest, slowest first (the earlier frame on a tie)
  struct Function {
    std::string name;
    std::int64_t ticks;
  };
  std::vector<Function> top_self;  // the twenty with the most self ticks, most first (by name on a tie)

  static constexpr std::size_t SLOWEST = 10, TOP_SELF = 20;
};

// The range must hold at least one frame of the session.
Summary summarize(const store::FLMSession& session, store::FrameRange range);
// The same, and the self ticks of every function of the range (as self_ticks gives them) from the
// same pass over its samples.
Summary summarize(const store::FLMSession& session, store::FrameRange range,
                  std::map<std::string, std::int64_t>& self);

// The self ticks of every function the range's samples name, by name (a method without a name
// as #id); a sampler tick stands for a millisecond of ActionScript.
std::map<std::string, std::int64_t> self_ticks(const store::FLMSession& session, store::FrameRange range);

// One JSON object: frames, first, last, target_fps, fps, frame_ms {p50, p95, p99, max, mean},
// over_budget, category_ms {as, rend, net, gc, other}, mem_kb {avg_total, peak_total},
// slowest [{frame, ms}], top_self [{name, ticks}].
std::string summary_json(const Summary& s);
// The same for a person to read.
std::string summary_text(const Summary& s);

}  // namespace dump
