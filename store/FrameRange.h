// A run of frames of one session, by index from 0, both ends included: what the views select and query.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace store {

struct FrameRange {
  std::size_t first = 0;
  std::size_t last = 0;

  std::size_t count() const { return last - first + 1; }
  bool contains(std::size_t k) const { return k >= first && k <= last; }
  bool operator==(const FrameRange&) const = default;

  // The frames a selection names. Selections count frames from 1 and may run either way; the ends
  // are clamped to the frames there are, and nothing is left when both lie before frame 1 or the
  // session has no frames yet.
  static std::optional<FrameRange> from_selection(std::int64_t start_sel, std::int64_t end_sel,
                                                  std::size_t frame_count) {
    std::int64_t lo = std::min(start_sel, end_sel), hi = std::max(start_sel, end_sel);
    if (lo < 1) lo = 1;
    if (hi > static_cast<std::int64_t>(frame_count)) hi = static_cast<std::int64_t>(frame_count);
    if (hi < lo) return std::nullopt;
    return FrameRange{static_cast<std::size_t>(lo - 1), static_cast<std::size_t>(hi - 1)};
  }
  // Every frame of a session of `frame_count` frames (none when it is empty).
  static std::optional<FrameRange> all(std::size_t frame_count) {
    if (frame_count == 0) return std::nullopt;
    return FrameRange{0, frame_count - 1};
  }
};

}  // namespace store
