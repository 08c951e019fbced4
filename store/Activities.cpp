#include "store/Activities.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include "ingest/Categories.h"
#include "store/Parts.h"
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

// A frame's run in the arena: the span count (a varint), then, for a frame with spans, a stream of
// bits (most significant first) that ends at the next byte: three Golomb orders (3, 6 and 6 bits:
// for names, starts and durations; the encoder picks each for the frame's values, see pick_order),
// then per span in start order
//   the name's id, as an exponential-Golomb code of the names' order;
//   the value's kind: 0 none, 10 text, 110 integer, 111 number;
//   the start: the first as a signed offset from the frame's start (zig-zag); each later one as a
//     bit and a step: 1 and the step from the end of the span before, when it starts after that one
//     ended (a sibling after a leaf), else 0 and the step from its start (its first child, most
//     often); a code of the starts' order;
//   the duration, a code of the durations' order;
//   the value: a text id (order 0), or a signed integer (zig-zag, order INTEGER_ORDER).
// Depth and self time are not stored: the start order with each parent before its children
// gives them back in one pass. A frame's times are a few hundred microseconds apart, its spans a
// few dozen: some 28 bits a span where bytes of 7 bits took 35.

namespace {

constexpr unsigned INTEGER_ORDER = 8;  // values such as a parse's bytes: hundreds to thousands

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
std::int64_t unzigzag(std::uint64_t u) {
  return static_cast<std::int64_t>(u >> 1) ^ -static_cast<std::int64_t>(u & 1);
}

// The order for a field's values, at most `max_order`: the cheapest of those near the bits of
// their mean (where the cheapest lies: an order of the mean's bits or more spends a bit more on
// each value than one less, and each order fewer beyond a few doubles the codes of the larger
// values), counted from the values' bit widths. A code of order k for a value of b bits takes
// 2 (b - k) - 1 + k bits (a bit more where the quotient is all ones), 1 + k when b <= k.
template <class Get>
unsigned pick_order(std::size_t n, Get&& value, unsigned max_order) {
  unsigned widths[65] = {};
  unsigned narrowest = 64, widest = 0;
  unsigned __int128 sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = value(i);
    sum += v;
    const unsigned b = static_cast<unsigned>(std::bit_width(v));
    ++widths[b];
    narrowest = std::min(narrowest, b);
    widest = std::max(widest, b);
  }
  const unsigned bits = static_cast<unsigned>(std::bit_width(static_cast<std::uint64_t>(sum / n)));
  const unsigned first = std::min(max_order, bits > 3 ? bits - 3 : 0), last = std::min(max_order, bits + 1);
  unsigned best = first;
  std::uint64_t best_bits = ~std::uint64_t(0);
  for (unsigned k = first; k <= last; ++k) {
    std::uint64_t total = 0;
    for (unsigned b = narrowest; b <= widest; ++b)
      total += std::uint64_t(widths[b]) * (b > k ? 2 * (b - k) - 1 + k : 1 + k);
    if (total < best_bits) {
      best_bits = total;
      best = k;
    }
  }
  return best;
}

// Writes bits most significant first, into a buffer the caller has made large enough: at most
// 8 bytes past the last bit are touched.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : _out(out) {}
  // The low n bits of v, n <= 64.
  void put(std::uint64_t v, unsigned n) {
    if (n > 56) {
      put(v >> 32, n - 32);
      v &= 0xFFFFFFFFu;
      n = 32;
    }
    if (n == 0) return;
    if (_count + n > 64) flush();
    // The accumulator holds its bits from the top.
    _acc |= (v & (~std::uint64_t(0) >> (64 - n))) << (64 - _count - n);
    _count += n;
  }
  void put_golomb(std::uint64_t v, unsigned k) {
    const std::uint64_t q = v >> k;
    if (q == ~std::uint64_t(0)) {
      // q + 1 is 2^64: 64 zeros, a one and 64 zeros.
      put(0, 64);
      put(1, 1);
      put(0, 64);
      put(v, k);
      return;
    }
    const unsigned bits = static_cast<unsigned>(std::bit_width(q + 1));
    if (2 * bits - 1 + k <= 56) {
      // The zeros, q + 1 and the low bits in one: a number of bits + k bits written in 2 bits - 1 + k.
      put(((q + 1) << k) | (v & ((std::uint64_t(1) << k) - 1)), 2 * bits - 1 + k);
      return;
    }
    put(0, bits - 1);
    put(q + 1, bits);
    put(v, k);
  }
  // Writes what is left, the last byte filled with zeros; returns the bytes written.
  std::size_t finish() {
    flush();
    if (_count) *_out++ = static_cast<std::uint8_t>(_acc >> 56);
    _count = 0;
    return static_cast<std::size_t>(_out - _start);
  }

 private:
  // Writes the whole bytes held.
  void flush() {
    std::uint64_t w = _acc;
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(_out, &w, sizeof w);
    const unsigned bytes = _count / 8;
    _out += bytes;
    _acc = bytes == 8 ? 0 : _acc << (8 * bytes);
    _count -= 8 * bytes;
  }
  std::uint8_t* _out;
  std::uint8_t* const _start = _out;
  std::uint64_t _acc = 0;
  unsigned _count = 0;
};

// Reads bits this program wrote itself, from a run in a pool whose blocks end in 8 bytes of
// padding: a window of 64 bits is loaded at any byte of the run.
class BitReader {
 public:
  explicit BitReader(const std::uint8_t* p) : _p(p) {}
  std::uint64_t get(unsigned n) {
    if (n > 32) {
      const std::uint64_t high = get32(n - 32);
      return high << 32 | get32(32);
    }
    return get32(n);
  }
  void skip(unsigned n) { _pos += n; }
  // The next 64 bits, of which the first 57 at least are the stream's.
  std::uint64_t window() const {
    std::uint64_t w;
    std::memcpy(&w, _p + (_pos >> 3), sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w << (_pos & 7);
  }
  std::uint64_t get_golomb(unsigned k) {
    std::uint64_t q;
    // The window holds 57 bits of the stream at least: a short code is read from it at once.
    const std::uint64_t w = window();
    const unsigned zeros = w ? static_cast<unsigned>(std::countl_zero(w)) : 64;
    if (const unsigned length = 2 * zeros + 1 + k; length <= 57) {
      _pos += length;
      return (w >> (64 - length)) - (std::uint64_t(1) << k);
    }
    if (zeros < 32) {
      _pos += zeros;
      q = get32(zeros + 1) - 1;
    } else {
      unsigned z = 0;
      while (get32(1) == 0) ++z;
      if (z >= 64) {
        get(64);
        q = ~std::uint64_t(0);
      } else {
        q = ((std::uint64_t(1) << z) | get(z)) - 1;
      }
    }
    return k ? (q << k) | get(k) : q;
  }

 private:
  std::uint64_t get32(unsigned n) {
    if (n == 0) return 0;
    const std::uint64_t w = window();
    _pos += n;
    return w >> (64 - n);
  }
  const std::uint8_t* _p;
  std::size_t _pos = 0;
};

// One span as stored: its start and duration, name, and value (a text id, or an integer).
struct Stored {
  std::int64_t start = 0, dur = 0;
  std::uint32_t name = 0;
  std::uint8_t kind = 0;  // 0 none, 1 text, 2 integer, 3 number
  std::uint64_t text = 0;
  std::int64_t integer = 0;
  std::int64_t end() const { return start + dur; }
};

// The spans of one frame's run, in their stored order.
class SpanCursor {
 public:
  explicit SpanCursor(const std::uint8_t* p) : _n(get_varint(p)), _bits(p) {
    if (_n == 0) return;
    _name_order = static_cast<unsigned>(_bits.get(3));
    _start_order = static_cast<unsigned>(_bits.get(6));
    _dur_order = static_cast<unsigned>(_bits.get(6));
  }
  std::size_t count() const { return _n; }
  void next(Stored& s) {
    // A span's codes are read from one window while they fit in it (most spans take 20 to 40
    // bits); a code that does not is read from the stream, and a new window taken after it.
    std::uint64_t w = _bits.window();
    unsigned used = 0;
    constexpr unsigned VALID = 57;
    auto golomb = [&](unsigned k) {
      const std::uint64_t x = w << used;
      const unsigned zeros = static_cast<unsigned>(std::countl_zero(x));
      if (const unsigned length = 2 * zeros + 1 + k; used + length <= VALID) {
        used += length;
        return (x >> (64 - length)) - (std::uint64_t(1) << k);
      }
      _bits.skip(used);
      const std::uint64_t v = _bits.get_golomb(k);
      w = _bits.window();
      used = 0;
      return v;
    };
    auto bits = [&](unsigned n) {
      if (used + n > VALID) {
        _bits.skip(used);
        w = _bits.window();
        used = 0;
      }
      return (w << used) >> (64 - n);
    };
    s.name = static_cast<std::uint32_t>(golomb(_name_order));
    // The kind's code and the start's bit, seen at once.
    const std::uint64_t head = bits(4);
    unsigned length;
    if (!(head & 8)) {
      s.kind = 0;
      length = 1;
    } else if (!(head & 4)) {
      s.kind = 1;
      length = 2;
    } else {
      s.kind = head & 2 ? 3 : 2;
      length = 3;
    }
    if (_first) {
      used += length;
      _start = unzigzag(golomb(_start_order));
      _first = false;
    } else {
      const bool after = head >> (3 - length) & 1;
      used += length + 1;
      // In unsigned arithmetic, as written: a step between far-apart times may not fit a signed one.
      const std::uint64_t from = static_cast<std::uint64_t>(_start) + (after ? static_cast<std::uint64_t>(_dur) : 0);
      _start = static_cast<std::int64_t>(from + golomb(_start_order));
    }
    _dur = static_cast<std::int64_t>(golomb(_dur_order));
    s.start = _start;
    s.dur = _dur;
    if (s.kind == 1 || s.kind == 3) s.text = golomb(0);
    else if (s.kind == 2) s.integer = unzigzag(golomb(INTEGER_ORDER));
    _bits.skip(used);
  }

 private:
  std::size_t _n;
  BitReader _bits;
  unsigned _name_order = 0, _start_order = 0, _dur_order = 0;
  bool _first = true;
  std::int64_t _start = 0, _dur = 0;  // the span before
};

}  // namespace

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
  _coded.clear();
  std::int64_t prev = 0, prev_end = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Pending& p = _order[k];
    const auto& a = r.activities[p.arrival];
    Coded c{};
    c.name = _names.intern(a.name);
    if (a.kind == Kind::Text) {
      c.kind = 1;
    } else if (a.kind == Kind::Number) {
      std::int64_t integer = 0;
      const char* b = a.value.data();
      auto [end, ec] = std::from_chars(b, b + a.value.size(), integer);
      c.kind = (ec == std::errc() && end == b + a.value.size()) ? 2 : 3;
      if (c.kind == 2) c.value = zigzag(integer);
    }
    if (c.kind == 1 || c.kind == 3) c.value = _values.intern(a.value);
    if (k == 0) {
      c.step = zigzag(p.start);
    } else if (p.start >= prev_end) {
      c.after = true;
      c.step = static_cast<std::uint64_t>(p.start) - static_cast<std::uint64_t>(prev_end);
    } else {
      c.step = static_cast<std::uint64_t>(p.start) - static_cast<std::uint64_t>(prev);
    }
    prev = p.start;
    prev_end = p.end;
    c.dur = static_cast<std::uint64_t>(p.end) - static_cast<std::uint64_t>(p.start);
    _coded.push_back(c);
  }
  _bytes.clear();
  put_varint(_bytes, n);
  if (n > 0) {
    const unsigned name_order = pick_order(n, [&](std::size_t i) { return std::uint64_t(_coded[i].name); }, 7);
    const unsigned start_order = pick_order(n, [&](std::size_t i) { return _coded[i].step; }, 63);
    const unsigned dur_order = pick_order(n, [&](std::size_t i) { return _coded[i].dur; }, 63);
    // A span's codes take at most 72 + 3 + 1 + 3 * 192 bits (82 bytes), the orders 2 bytes; and the
    // writer touches 8 bytes past its last. The buffer only grows, so it is cleared once.
    if (_bits.size() < 2 + 82 * n + 8) _bits.resize(2 + 82 * n + 8);
    BitWriter w(_bits.data());
    w.put(name_order, 3);
    w.put(start_order, 6);
    w.put(dur_order, 6);
    for (std::size_t k = 0; k < n; ++k) {
      const Coded& c = _coded[k];
      w.put_golomb(c.name, name_order);
      switch (c.kind) {
        case 1: w.put(0b10, 2); break;
        case 2: w.put(0b110, 3); break;
        case 3: w.put(0b111, 3); break;
        default: w.put(0, 1); break;
      }
      if (k > 0) w.put(c.after ? 1 : 0, 1);
      w.put_golomb(c.step, start_order);
      w.put_golomb(c.dur, dur_order);
      if (c.kind == 1 || c.kind == 3) w.put_golomb(c.value, 0);
      else if (c.kind == 2) w.put_golomb(c.value, INTEGER_ORDER);
    }
    const std::size_t bytes = w.finish();
    _bytes.insert(_bytes.end(), _bits.begin(), _bits.begin() + static_cast<std::ptrdiff_t>(bytes));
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
  SpanCursor spans(_arena.get((h >> 16) << 32 | (h & 0xFFFF), 1).data());
  const std::size_t n = spans.count();
  out.reserve(n);
  // The open spans, innermost last: a span inside the top one is its child.
  std::uint32_t stack[256];
  std::size_t depth = 0;
  Stored stored;
  for (std::size_t i = 0; i < n; ++i) {
    spans.next(stored);
    ActivitySpan s;
    s.name = stored.name;
    s.start = stored.start;
    s.dur = stored.dur;
    s.self = s.dur;
    switch (stored.kind) {
      case 1: s.kind = ActivitySpan::Value::Text; s.text = static_cast<std::uint32_t>(stored.text); break;
      case 2: s.kind = ActivitySpan::Value::Integer; s.integer = stored.integer; break;
      case 3: s.kind = ActivitySpan::Value::Number; s.text = static_cast<std::uint32_t>(stored.text); break;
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
  Stored stored;
  const std::size_t frames = _frames.size();
  if (frames == 0) return;
  const std::size_t last = std::min(r.last, frames - 1);
  for (std::size_t k = r.first; k <= last; ++k) {
    if (_frames[k] == NONE) continue;
    const std::uint64_t h = _frames[k];
    SpanCursor spans(_arena.get((h >> 16) << 32 | (h & 0xFFFF), 1).data());
    const std::size_t n = spans.count();
    stack.clear();
    for (std::size_t i = 0; i < n; ++i) {
      spans.next(stored);
      const std::int64_t dur = stored.dur;
      const std::int64_t end = stored.end();
      while (!stack.empty() && end > stack.back().end) {
        const Open& o = stack.back();
        visit(k, o.name, o.dur, std::max<std::int64_t>(0, o.self), o.nested);
        stack.pop_back();
      }
      const std::uint32_t name = stored.name;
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
  const std::size_t frames = std::min(r.last + 1, _frames.size());
  if (frames <= r.first) return {};
  // An hour of frames holds some seven million spans: a long range is read in parts side by side.
  const std::vector<FrameRange> ranges = parts_of(FrameRange{r.first, frames - 1}, 32768);
  const auto parts = each_part<std::vector<ActivityRow>>(ranges, [&](FrameRange part) {
    std::vector<ActivityRow> rows(_names.texts.size());
    for_each_closed(part, [&](std::size_t, std::uint32_t name, std::int64_t dur, std::int64_t self, bool nested) {
      ActivityRow& row = rows[name];
      ++row.count;
      if (!nested) row.total += dur;
      row.self += self;
      row.max = std::max(row.max, dur);
    });
    return rows;
  });
  std::vector<ActivityRow> rows = parts.front();
  for (std::size_t p = 1; p < parts.size(); ++p)
    for (std::size_t i = 0; i < rows.size(); ++i) {
      rows[i].count += parts[p][i].count;
      rows[i].total += parts[p][i].total;
      rows[i].self += parts[p][i].self;
      rows[i].max = std::max(rows[i].max, parts[p][i].max);
    }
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

void Activities::mark_frames_using(FrameRange r, const Marks& m, std::vector<std::uint8_t>& hit) const {
  const std::size_t frames = _frames.size();
  if (frames == 0 || r.first >= frames) return;
  const std::size_t last = std::min(r.last, frames - 1);
  auto marked = [](std::span<const std::uint8_t> marks, std::uint64_t id) { return id < marks.size() && marks[id]; };
  char text[24];
  Stored stored;
  for (std::size_t k = r.first; k <= last; ++k) {
    if (hit[k - r.first] || _frames[k] == NONE) continue;
    const std::uint64_t h = _frames[k];
    SpanCursor spans(_arena.get((h >> 16) << 32 | (h & 0xFFFF), 1).data());
    for (std::size_t i = 0, n = spans.count(); i < n; ++i) {
      spans.next(stored);
      bool used = marked(m.names, stored.name);
      if (!used && (stored.kind == 1 || stored.kind == 3)) used = marked(m.values, stored.text);
      if (!used && stored.kind == 2 && !m.digits.empty()) {
        // Integers match as the window writes them (value_text).
        const auto end = std::to_chars(text, text + sizeof text, stored.integer).ptr;
        used = std::string_view(text, std::size_t(end - text)).find(m.digits) != std::string_view::npos;
      }
      if (used) {
        hit[k - r.first] = 1;
        break;
      }
    }
  }
}

std::size_t Activities::memory_bytes() const {
  return _frames.bytes() + _arena.bytes() + _names.bytes() + _values.bytes() + _order.capacity() * sizeof(Pending) +
         _coded.capacity() * sizeof(Coded) + _bytes.capacity() + _bits.capacity();
}

}  // namespace store
