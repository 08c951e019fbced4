#include "store/Activities.h"

#include <algorithm>
#include <charconv>

#include "ingest/Categories.h"
#include "store/Varint.h"
#include "sys/Log.h"

namespace store {

static_assert(ingest::TIMING_CATEGORIES[0].key == "as" && ingest::TIMING_CATEGORIES[1].key == "rend" &&
              ingest::TIMING_CATEGORIES[2].key == "net" && ingest::TIMING_CATEGORIES[3].key == "gc" &&
              ingest::TIMING_CATEGORIES[4].key == "other");

std::size_t activity_category(std::string_view name) {
  // Places in TIMING_CATEGORIES: as, rend, net, gc, other.
  if (name.starts_with(".as.")) return 0;
  if (name.starts_with(".rend.")) return 1;
  if (name.starts_with(".network.")) return 2;
  if (name.starts_with(".gc.")) return 3;
  return 4;
}

// A frame's run in the arena: the span count, then per span in start order
//   (name << 2 | value kind), start (the first as a signed offset from the frame's start, each
//   later one as a step: from the end of the span before when it starts after that one ended,
//   else from its start; the low bit says which), duration, and the value (a text id, or a
//   signed integer).
// Depth and self time are not stored: the start order with each parent before its children
// gives them back in one pass.

std::uint32_t Activities::Texts::intern(const std::string& s) {
  auto [it, added] = index.emplace(s, static_cast<std::uint32_t>(texts.size()));
  if (added) texts.push_back(s);
  return it->second;
}

std::size_t Activities::Texts::bytes() const {
  std::size_t b = texts.capacity() * sizeof(std::string) + index.size() * (sizeof(std::string) + 24);
  for (const auto& t : texts) b += 2 * (t.capacity() > 15 ? t.capacity() : 0);
  return b;
}

void Activities::append(const ingest::Record& r) {
  using Kind = ingest::Record::Activity::Value;
  const std::size_t n = r.activities.size();
  _order.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = r.activities[i];
    _order.push_back({a.end - a.span, a.end, static_cast<std::uint32_t>(i)});
  }
  // By start; a span holding another that starts with it comes first (the longer, or for equal
  // times the later one: children arrive before their parent).
  std::sort(_order.begin(), _order.end(), [](const Pending& a, const Pending& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.arrival > b.arrival;
  });
  _bytes.clear();
  put_varint(_bytes, n);
  std::int64_t prev = 0, prev_end = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Pending& p = _order[k];
    const auto& a = r.activities[p.arrival];
    std::uint64_t kind = 0;
    std::int64_t integer = 0;
    if (a.kind == Kind::Text) {
      kind = 1;
    } else if (a.kind == Kind::Number) {
      const char* b = a.value.data();
      auto [end, ec] = std::from_chars(b, b + a.value.size(), integer);
      kind = (ec == std::errc() && end == b + a.value.size()) ? 2 : 3;
    }
    put_varint(_bytes, (std::uint64_t(_names.intern(a.name)) << 2) | kind);
    if (k == 0) {
      put_signed(_bytes, p.start);
    } else if (p.start >= prev_end) {
      // After the span before has ended (a sibling after a leaf): the gap is short.
      put_varint(_bytes, static_cast<std::uint64_t>(p.start - prev_end) << 1 | 1);
    } else {
      // Inside it (its first child, most often): from its start.
      put_varint(_bytes, static_cast<std::uint64_t>(p.start - prev) << 1);
    }
    prev = p.start;
    prev_end = p.end;
    put_varint(_bytes, static_cast<std::uint64_t>(p.end - p.start));
    if (kind == 1 || kind == 3) put_varint(_bytes, _values.intern(a.value));
    else if (kind == 2) put_signed(_bytes, integer);
  }
  // The pool's handle is (block << 32 | offset), an offset inside a 64 KiB block (a larger run
  // has a block of its own, at 0): 32 bits hold it.
  // Past 65,535 blocks (4 GiB of spans) a frame's spans are no longer kept.
  if (_arena_blocks_full) {
    _frames.push_back(NONE);
    return;
  }
  const std::uint64_t h = _arena.append(_bytes.data(), _bytes.size());
  if ((h >> 32) >= 0xFFFF) {
    _arena_blocks_full = true;
    sys::log("The activity spans of this session fill their store: later frames keep none");
  }
  _frames.push_back(static_cast<std::uint32_t>((h >> 32) << 16 | (h & 0xFFFF)));
}

void Activities::frame(std::size_t k, std::vector<ActivitySpan>& out) const {
  out.clear();
  if (k >= _frames.size() || _frames[k] == NONE) return;
  const std::uint64_t h = _frames[k];
  const std::uint8_t* p = _arena.get((h >> 16) << 32 | (h & 0xFFFF), 1).data();
  const std::size_t n = get_varint(p);
  out.reserve(n);
  std::int64_t start = 0, prev_dur = 0;
  // The open spans, innermost last: a span inside the top one is its child.
  std::uint32_t stack[256];
  std::size_t depth = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ActivitySpan s;
    const std::uint64_t head = get_varint(p);
    s.name = static_cast<std::uint32_t>(head >> 2);
    if (i == 0) {
      start = get_signed(p);
    } else {
      const std::uint64_t step = get_varint(p);
      start = (step & 1 ? start + prev_dur : start) + static_cast<std::int64_t>(step >> 1);
    }
    s.start = start;
    s.dur = static_cast<std::int64_t>(get_varint(p));
    prev_dur = s.dur;
    s.self = s.dur;
    switch (head & 3) {
      case 1: s.kind = ActivitySpan::Value::Text; s.text = static_cast<std::uint32_t>(get_varint(p)); break;
      case 2: s.kind = ActivitySpan::Value::Integer; s.integer = get_signed(p); break;
      case 3: s.kind = ActivitySpan::Value::Number; s.text = static_cast<std::uint32_t>(get_varint(p)); break;
      default: break;
    }
    while (depth > 0 && s.end() > out[stack[depth - 1]].end()) --depth;
    if (depth > 0) out[stack[depth - 1]].self -= s.dur;
    s.depth = static_cast<std::uint32_t>(depth);
    out.push_back(s);
    // Nesting deeper than the stack holds is drawn at the deepest level it keeps.
    if (depth < std::size(stack)) stack[depth++] = static_cast<std::uint32_t>(out.size() - 1);
    else stack[depth - 1] = static_cast<std::uint32_t>(out.size() - 1);
  }
  for (auto& s : out) s.self = std::max<std::int64_t>(0, s.self);
}

std::vector<ActivitySpan> Activities::frame(std::size_t k) const {
  std::vector<ActivitySpan> out;
  frame(k, out);
  return out;
}

std::string Activities::value_text(const ActivitySpan& s) const {
  switch (s.kind) {
    case ActivitySpan::Value::Text:
    case ActivitySpan::Value::Number: return value(s.text);
    case ActivitySpan::Value::Integer: return std::to_string(s.integer);
    default: return {};
  }
}

// The range's spans as they close (each after the spans inside it), without building the
// frame's list: (frame, name, duration, self time, whether a span of its name holds it).
template <class F>
void Activities::for_each_closed(FrameRange r, F&& visit) const {
  struct Open {
    std::uint32_t name;
    bool nested;
    std::int64_t end, dur, self;
  };
  std::vector<Open> stack;
  const std::size_t frames = _frames.size();
  if (frames == 0) return;
  const std::size_t last = std::min(r.last, frames - 1);
  for (std::size_t k = r.first; k <= last; ++k) {
    if (_frames[k] == NONE) continue;
    const std::uint64_t h = _frames[k];
    const std::uint8_t* p = _arena.get((h >> 16) << 32 | (h & 0xFFFF), 1).data();
    const std::size_t n = get_varint(p);
    std::int64_t start = 0, prev_dur = 0;
    stack.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t head = get_varint(p);
      if (i == 0) {
        start = get_signed(p);
      } else {
        const std::uint64_t step = get_varint(p);
        start = (step & 1 ? start + prev_dur : start) + static_cast<std::int64_t>(step >> 1);
      }
      const std::int64_t dur = static_cast<std::int64_t>(get_varint(p));
      prev_dur = dur;
      switch (head & 3) {
        case 1:
        case 3: get_varint(p); break;
        case 2: get_signed(p); break;
        default: break;
      }
      const std::int64_t end = start + dur;
      while (!stack.empty() && end > stack.back().end) {
        const Open& o = stack.back();
        visit(k, o.name, o.dur, std::max<std::int64_t>(0, o.self), o.nested);
        stack.pop_back();
      }
      const auto name = static_cast<std::uint32_t>(head >> 2);
      bool nested = false;
      // Looked for among the 256 innermost open spans, as deep as a chart draws.
      for (std::size_t j = stack.size() > 256 ? stack.size() - 256 : 0; j < stack.size(); ++j)
        nested |= stack[j].name == name;
      if (!stack.empty()) stack.back().self -= dur;
      stack.push_back({name, nested, end, dur, dur});
    }
    while (!stack.empty()) {
      const Open& o = stack.back();
      visit(k, o.name, o.dur, std::max<std::int64_t>(0, o.self), o.nested);
      stack.pop_back();
    }
  }
}

std::vector<ActivityRow> Activities::table(FrameRange r) const {
  std::vector<ActivityRow> rows(_names.texts.size());
  for_each_closed(r, [&](std::size_t, std::uint32_t name, std::int64_t dur, std::int64_t self, bool nested) {
    ActivityRow& row = rows[name];
    ++row.count;
    if (!nested) row.total += dur;
    row.self += self;
    row.max = std::max(row.max, dur);
  });
  for (std::uint32_t i = 0; i < rows.size(); ++i) rows[i].name = i;
  std::erase_if(rows, [](const ActivityRow& row) { return row.count == 0; });
  std::sort(rows.begin(), rows.end(), [&](const ActivityRow& a, const ActivityRow& b) {
    if (a.total != b.total) return a.total > b.total;
    return name(a.name) < name(b.name);
  });
  return rows;
}

std::vector<std::pair<std::size_t, std::int64_t>> Activities::longest_frames(std::uint32_t id, FrameRange r,
                                                                             std::size_t limit) const {
  std::vector<std::pair<std::size_t, std::int64_t>> frames;
  for_each_closed(r, [&](std::size_t k, std::uint32_t name, std::int64_t dur, std::int64_t, bool nested) {
    if (name != id || nested) return;
    if (frames.empty() || frames.back().first != k) frames.emplace_back(k, 0);
    frames.back().second += dur;
  });
  std::sort(frames.begin(), frames.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (frames.size() > limit) frames.resize(limit);
  return frames;
}

std::size_t Activities::memory_bytes() const {
  return _frames.bytes() + _arena.bytes() + _names.bytes() + _values.bytes() + _order.capacity() * sizeof(Pending) +
         _bytes.capacity();
}

}  // namespace store
