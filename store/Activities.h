// The activity spans of a session's frames, kept compactly, and the queries over them: a frame's
// spans with their nesting and self times (the flame chart) and a range's table by name.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingest/Record.h"
#include "store/ChunkedVector.h"
#include "store/FrameRange.h"
#include "store/SpanPool.h"

namespace store {

// The place in ingest::TIMING_CATEGORIES of an activity's category, by its name's prefix (as the
// reader files the time of a span).
std::size_t activity_category(std::string_view name);

// One span of a frame as the queries hand it out.
struct ActivitySpan {
  std::uint32_t name = 0;   // into Activities::name()
  std::int64_t start = 0;   // microseconds from the frame's start (a span can begin before it)
  std::int64_t dur = 0;     // microseconds
  std::int64_t self = 0;    // dur less the spans directly inside it (never below 0)
  std::uint32_t depth = 0;  // 0 for a span inside no other
  enum class Value : std::uint8_t { None, Text, Integer, Number } kind = Value::None;
  std::int64_t integer = 0;  // the value when kind is Integer
  std::uint32_t text = 0;    // into Activities::value() when kind is Text or Number (its JSON text)
  std::int64_t end() const { return start + dur; }
};

// The figures of one activity name over a range of frames.
struct ActivityRow {
  std::uint32_t name = 0;
  std::int64_t count = 0;  // spans of that name
  std::int64_t total = 0;  // time inside them; a span inside another of the same name counts once
  std::int64_t self = 0;   // their self times summed
  std::int64_t max = 0;    // the longest one
  double mean() const { return count ? double(total) / double(count) : 0.0; }
};

class Activities {
 public:
  // Keeps the record's spans as the next frame's (every stored frame is appended, spans or not).
  void append(const ingest::Record& record);

  std::size_t frame_count() const { return _frames.size(); }
  // Frame k's spans ordered by start, each parent before the spans inside it (a depth-first
  // walk): depth and self time follow from that order. Empty for a frame beyond the last.
  std::vector<ActivitySpan> frame(std::size_t k) const;
  void frame(std::size_t k, std::vector<ActivitySpan>& out) const;

  // Activity names as the player sent them, and the value texts.
  const std::string& name(std::uint32_t id) const { return _names.texts[id]; }
  std::size_t name_count() const { return _names.texts.size(); }
  const std::string& value(std::uint32_t id) const { return _values.texts[id]; }
  std::size_t value_count() const { return _values.texts.size(); }
  // The value of a span as the window shows it (empty when it has none).
  std::string value_text(const ActivitySpan& s) const;

  // The range's activities by name, ordered by total (longest first, ties by name).
  std::vector<ActivityRow> table(FrameRange range) const;
  // The frames of the range where activity `name` took longest (its time in the frame summed),
  // longest first, at most `limit`: (frame index, microseconds).
  std::vector<std::pair<std::size_t, std::int64_t>> longest_frames(std::uint32_t name, FrameRange range,
                                                                   std::size_t limit) const;

  // What a find looks for among a frame's spans: names and value texts marked by id (ids past a
  // list's end are unmarked), and a run of digits (a '-' may lead) to look for in integer values
  // written as value_text writes them (empty: no integer matches).
  struct Marks {
    std::span<const std::uint8_t> names, values;
    std::string_view digits;
  };
  // Marks hit[k - range.first] for each frame k of the range one of whose spans has a marked name,
  // a marked value or an integer value holding the digits; frames marked already are not read.
  // Decodes each frame's spans without building their list, and stops a frame at its first hit.
  void mark_frames_using(FrameRange range, const Marks& marks, std::vector<std::uint8_t>& hit) const;

  // Bytes held (index, arena and texts).
  std::size_t memory_bytes() const;

 private:
  template <class F>
  void for_each_closed(FrameRange r, F&& visit) const;
  struct Texts {
    std::vector<std::string> texts;
    std::unordered_map<std::string, std::uint32_t> index;
    std::uint32_t intern(const std::string& s);
    std::size_t bytes() const;
  };

  ChunkedVector<std::uint32_t, 10> _frames;  // each frame's run in the arena (block << 16 | offset)
  // Blocks of 64 KiB, so that an offset fits in 16 bits, and 8 bytes more for the bit reader.
  SpanPool<std::uint8_t, 64 * 1024, 8> _arena;
  static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
  bool _arena_blocks_full = false;
  Texts _names, _values;
  // Working storage of append, kept between frames.
  struct Pending {
    std::int64_t start, end;
    std::uint32_t arrival;
  };
  std::vector<Pending> _order;
  struct Coded {
    std::uint64_t step, dur, value;  // the start's step and the value as written
    std::uint32_t name;
    std::uint8_t kind;
    bool after;  // the step is from the end of the span before
  };
  std::vector<Coded> _coded;
  std::vector<std::uint8_t> _bytes, _bits;
};

}  // namespace store
