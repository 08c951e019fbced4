// Two ranges side by side (of one session or of two captures) for lumora-dump --compare, and the
// limits of its regression gate (--fail-if).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/FLMSession.h"
#include "store/FrameRange.h"
#include "tools/dump/Summary.h"

namespace dump {

// Ranges differ in length, so functions and types are compared per frame of each range.
struct Comparison {
  Summary base, now;
  struct Function {
    std::string name;
    double base_ms_per_frame = 0, new_ms_per_frame = 0;  // self time; a sampler tick is a millisecond
  };
  struct Type {
    std::string type;
    double base_kb_per_frame = 0, new_kb_per_frame = 0;  // bytes allocated, in KB (1024 bytes)
  };
  // The largest changes, largest first (by name on a tie); a row only one range has counts 0 in the other.
  std::vector<Function> functions;
  std::vector<Type> types;

  static constexpr std::size_t TOP = 20;
};

// Each range must hold at least one frame of its session.
Comparison compare(const store::FLMSession& base, store::FrameRange base_range, const store::FLMSession& now,
                   store::FrameRange now_range);

// The numeric figures of a summary by their JSON names ("fps", "frame_ms.p95", "mem_kb.peak_total"),
// in the order of the summary's JSON.
const std::vector<std::string_view>& figure_names();
// None for a name that is no figure, or a figure the capture never reported (target_fps, mem_kb).
std::optional<double> figure(const Summary& s, std::string_view name);

// {base, new: the two summaries as summary_json writes them; diff: the same numeric members, each
// new minus base (null where either is null); functions: [{name, base_ms_per_frame,
// new_ms_per_frame}]; types: [{type, base_kb_per_frame, new_kb_per_frame}]}
std::string compare_json(const Comparison& c);
// The same for a person to read: both figures and the difference, one figure a line.
std::string compare_text(const Comparison& c);

// A limit of the gate: "MEMBER OP AMOUNT", OP one of > >= < <=. The amount is the new figure itself
// (33.3), its change from the base (+5, -2.5) or that change relative to the base (+10%, -5%). The
// limit fails when the figure (or its change) stands on OP's side of the amount: 'frame_ms.p95 >
// +10%' fails once the new p95 is more than a tenth above the base's.
struct Limit {
  enum class Op { Above, AtLeast, Below, AtMost };
  enum class Kind { Value, Change, Percent };
  std::string text;  // as given
  std::string member;
  Op op = Op::Above;
  Kind kind = Kind::Value;
  double amount = 0;
};
// None when the text is no limit; error then says why.
std::optional<Limit> parse_limit(std::string_view text, std::string& error);

struct Verdict {
  bool holds = true;
  std::string line;  // the limit, the figures and what was tested, for the log
};
// A figure that either range lacks fails its limit: a gate does not pass on what it could not see.
Verdict judge(const Limit& limit, const Comparison& c);

}  // namespace dump
