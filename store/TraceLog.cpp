/*
 * Appends lines at the back of a deque and trims from the front, keeping a running byte total.
 * Range lookup is a binary search on frame numbers, so it relies on lines being added in frame
 * order.
 */
#include "store/TraceLog.h"

#include <algorithm>

namespace store {

void TraceLog::add(std::uint32_t frame, std::int64_t time, std::string_view text) {
  Line line{frame, time, {}};
  if (text.size() > MAX_LINE_BYTES) {
    // Cut before a UTF-8 continuation byte's run, so the text stays whole characters.
    std::size_t cut = MAX_LINE_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // text[cut] is the first byte left out: a three-byte character starting at 4095 moves cut from
    // 4096 back to 4095.
    line.text.assign(text.substr(0, cut));
    line.text += "\u2026";
  } else {
    line.text.assign(text);
  }
  // Counted before the move, which leaves line.text unspecified.
  _bytes += cost(line);
  _lines.push_back(std::move(line));
  trim();
}

void TraceLog::limit(std::size_t max_lines, std::size_t max_bytes) {
  _max_lines = max_lines;
  _max_bytes = max_bytes;
  trim();
}

void TraceLog::trim() {
  // A line bound of 0 drops even the line just added.
  while (!_lines.empty() && (_lines.size() > _max_lines || _bytes > _max_bytes)) {
    _bytes -= cost(_lines.front());
    _lines.pop_front();
    ++_dropped;
  }
}

std::pair<std::size_t, std::size_t> TraceLog::lines_of(FrameRange r) const {
  auto by_frame = [](const Line& l, std::size_t f) { return l.frame < f; };
  auto a = std::lower_bound(_lines.begin(), _lines.end(), r.first, by_frame);
  auto b = std::upper_bound(a, _lines.end(), r.last, [](std::size_t f, const Line& l) { return f < l.frame; });
  return {static_cast<std::size_t>(a - _lines.begin()), static_cast<std::size_t>(b - _lines.begin())};
}

}  // namespace store
