// The content's trace() lines of one session, the newest kept within a bound of lines and bytes.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "store/FrameRange.h"

namespace store {

// A player left running traces for as long as it runs; the log keeps the newest lines, drops the
// oldest once either bound is reached, and counts what it dropped so the views can say so.
class TraceLog {
 public:
  struct Line {
    std::uint32_t frame;  // the frame (from 0) the line came in
    std::int64_t time;    // microseconds since the session's first frame
    std::string text;
  };
  static constexpr std::size_t DEFAULT_MAX_LINES = 100000;
  static constexpr std::size_t DEFAULT_MAX_BYTES = 8u << 20;  // text and line records together
  // A longer line keeps its first this many bytes (cut at a character) and an ellipsis.
  static constexpr std::size_t MAX_LINE_BYTES = 4096;

  explicit TraceLog(std::size_t max_lines = DEFAULT_MAX_LINES, std::size_t max_bytes = DEFAULT_MAX_BYTES)
      : _max_lines(max_lines), _max_bytes(max_bytes) {}

  // Lines come in frame order.
  void add(std::uint32_t frame, std::int64_t time, std::string_view text);
  // Changes the bound; lines beyond it are dropped at once.
  void limit(std::size_t max_lines, std::size_t max_bytes);

  std::size_t size() const { return _lines.size(); }
  const Line& operator[](std::size_t i) const { return _lines[i]; }
  // Lines let go of to stay within the bound, oldest first, since the session began.
  std::uint64_t dropped() const { return _dropped; }
  std::size_t max_lines() const { return _max_lines; }
  std::size_t max_bytes() const { return _max_bytes; }
  // The kept lines of the frames of the range, as positions [first, second).
  std::pair<std::size_t, std::size_t> lines_of(FrameRange r) const;
  // What the kept lines cost, as the bound counts it.
  std::size_t bytes() const { return _bytes; }

 private:
  static std::size_t cost(const Line& l) { return sizeof(Line) + l.text.size(); }
  void trim();

  std::deque<Line> _lines;
  std::size_t _max_lines, _max_bytes;
  std::size_t _bytes = 0;
  std::uint64_t _dropped = 0;
};

}  // namespace store
