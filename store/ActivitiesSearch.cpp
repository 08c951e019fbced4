// Finding frames by their spans' names and values, apart from the rest of Activities: a find
// reads every frame of an hour, so it walks the frames' runs for the ids and values alone and
// builds no span list.
#include <bit>
#include <charconv>
#include <cstring>

#include "store/Activities.h"
#include "store/Varint.h"

namespace store {
namespace {

// One frame's run being read, a span at a time.
struct Cursor {
  const std::uint8_t* p = nullptr;
  const std::uint8_t* word_end = nullptr;  // eight bytes from p can be read while p is at most here
  std::size_t left = 0;                    // spans still to read
  std::size_t frame = 0;
  bool first = true;                       // the first span's start is signed, the others' a step
};

bool value_used(const Activities::Marks& m, std::uint64_t kind, const std::uint8_t*& q) {
  if (kind == 1 || kind == 3) {
    const std::uint64_t v = get_varint(q);
    return v < m.values.size() && m.values[v] != 0;
  }
  if (kind == 2) {
    const std::int64_t v = get_signed(q);
    if (m.digits.empty()) return false;
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string_view(text, std::size_t(end - text)).find(m.digits) != std::string_view::npos;
  }
  return false;
}

// Reads the cursor's next span: whether its name or value is marked.
inline bool next_span_used(const Activities::Marks& m, Cursor& c) {
  // The run as append writes it: head (name << 2 | value kind), start or step, duration, value.
  --c.left;
  if constexpr (std::endian::native == std::endian::little) {
    if (!c.first && c.p <= c.word_end) {
      // Most spans' head is one byte and their head, step and duration fit in eight bytes: the
      // step and duration are stepped over by finding the bytes that end a varint (high bit clear).
      std::uint64_t w;
      std::memcpy(&w, c.p, 8);
      if ((w & 0x80) == 0) {
        const std::uint64_t head = w & 0x7F;
        if ((head >> 2) < m.names.size() && m.names[head >> 2]) return true;
        std::uint64_t ends = ~w & 0x8080808080808080ull;
        ends &= ends - 1;  // the head's
        ends &= ends - 1;  // the step's
        if (ends) {
          c.p += (std::countr_zero(ends) >> 3) + 1;  // past the duration's
          return value_used(m, head & 3, c.p);
        }
      }
    }
  }
  const std::uint64_t head = get_varint(c.p);
  const std::uint64_t name = head >> 2;
  if (name < m.names.size() && m.names[name]) return true;
  if (c.first) get_signed(c.p);
  else get_varint(c.p);
  c.first = false;
  get_varint(c.p);
  return value_used(m, head & 3, c.p);
}

}  // namespace

void Activities::mark_frames_using(FrameRange r, const Marks& m, std::vector<std::uint8_t>& hit) const {
  if (_frames.size() == 0 || r.first >= _frames.size()) return;
  const std::size_t last = std::min(r.last, _frames.size() - 1);
  std::size_t next = r.first;
  // The next frame to read that holds spans and is not marked yet, into c; false past the range.
  auto open = [&](Cursor& c) {
    while (next <= last) {
      const std::size_t k = next++;
      if (hit[k - r.first] || _frames[k] == NONE) continue;
      const std::uint64_t h = (std::uint64_t(_frames[k]) >> 16) << 32 | (_frames[k] & 0xFFFF);
      c.p = _arena.get(h, 1).data();
      c.word_end = _arena.block_end(h) - 8;
      c.left = get_varint(c.p);
      c.frame = k;
      c.first = true;
      if (c.left) return true;
    }
    return false;
  };
  // Each span's place follows from the bytes of the span before, so one run is read at the pace of
  // its loads: a few frames are read side by side, their loads overlapping.
  constexpr std::size_t LANES = 4;
  Cursor lanes[LANES];
  bool live[LANES];
  std::size_t reading = 0;
  for (std::size_t i = 0; i < LANES; ++i) reading += live[i] = open(lanes[i]);
  while (reading > 0) {
    for (std::size_t i = 0; i < LANES; ++i) {
      if (!live[i]) continue;
      Cursor& c = lanes[i];
      const bool used = next_span_used(m, c);
      if (used) hit[c.frame - r.first] = 1;
      if ((used || c.left == 0) && !(live[i] = open(c))) --reading;
    }
  }
}

}  // namespace store
