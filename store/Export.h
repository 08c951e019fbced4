// A range of a session written in file formats other tools open: speedscope, Chrome trace events, CSV.
#pragma once
#include <string>
#include <string_view>

#include "store/FrameRange.h"
#include "sys/Version.h"

namespace store {

class FLMSession;

class Export {
 public:
  // The sampled call tree as a speedscope file: one "sampled" profile weighted in sampler ticks
  // (one entry per distinct call path, not per sample), and a second one, in bytes, of what the
  // range allocated (call stack, then the allocated type).
  static std::string speedscope(const FLMSession& session, FrameRange range);
  // Frames on a timeline as Chrome trace events: each frame a complete event with its category
  // times in its args, the player's activity spans inside it at their real times (complete
  // events nesting by time), the memory figures as a counter track, and the content's trace lines
  // as instant events (cat "trace", args.frame) at the moments they came.
  static std::string chrome_trace(const FLMSession& session, FrameRange range);
  // One row per frame: offset, time per category, CPU and the memory figures (RFC 4180, LF lines).
  static std::string csv(const FLMSession& session, FrameRange range);

  // What the exporter calls itself in the files it writes.
  static constexpr std::string_view EXPORTER = "Lumora " LUMORA_VERSION;
};

}  // namespace store
