#include "ingest/Amf3Reader.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <sys/mman.h>

#include "sys/BigEndian.h"

namespace ingest {
namespace {
// How many archived top-level values share one index entry: a lookup walks at most this many.
constexpr unsigned CHECKPOINT_EVERY = 64;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t MAX_CHUNK = 2u << 20;
constexpr std::size_t MIN_READ = 16 * 1024;
}  // namespace

Amf3Reader::Amf3Reader(sys::ByteSource& input) : _input(input) {}

void Amf3Reader::underflow(std::size_t n) {
  if (_replay > 0) throw amf::Error("Corrupt object reference");
  std::size_t want = static_cast<std::size_t>(_p - _base) + n;
  if (n > MAX_VALUE_BYTES || want > MAX_VALUE_BYTES)
    throw amf::Error("Value larger than " + std::to_string(MAX_VALUE_BYTES >> 20) + " MiB");
  throw NeedMore{want};
}

const amf::Value& Amf3Reader::read() {
  for (;;) {
    if (_fill == _beg && !fill(1)) throw amf::EndOfStream();
    _arena.reset();
    _elements = 0;
    _depth = 0;
    _cur_pos.clear();
    _cur_first = _entries;
    auto strings_mark = _strings.size();
    auto string_bytes_mark = _string_bytes.mark();
    auto class_defs_mark = _class_defs.size();
    auto member_names_mark = _member_names.size();
    _base = _buf.get() + _beg;
    _p = _base;
    _end = _buf.get() + _fill;
    try {
      PassGuard guard{*this};
      _result = read_value();
      _pass_out = nullptr;  // the value is whole: what it passed through stays
    } catch (const NeedMore& more) {
      // Undo what the unfinished value added to the tables, then wait for the rest of it.
      _strings.resize(strings_mark);
      _string_bytes.rollback(string_bytes_mark);
      _class_defs.resize(class_defs_mark);
      _member_names.resize(member_names_mark);
      _entries = _cur_first;
      _scratch.clear();
      if (!fill(more.want)) throw amf::EndOfStream();
      continue;
    }
    std::size_t n = static_cast<std::size_t>(_p - _base);
    if (_entries > _cur_first) {
      // A walk from a checkpoint never leaves its region: every region starts with one.
      if (_region_cut || ++_since_checkpoint >= CHECKPOINT_EVERY) {
        _checkpoints.push_back({_buf_at + _beg, _cur_first});
        _since_checkpoint = 0;
        _region_cut = false;
      }
    }
    _beg += n;
    return _result;
  }
}

void ChunkFree::operator()(std::uint8_t* p) const {
  if (mapped) munmap(p, mapped);
  else std::free(p);
}

Amf3Reader::Chunk Amf3Reader::new_chunk(std::size_t size) {
  if (size >= HUGE_CHUNK) {
    size = (size + HUGE_CHUNK - 1) & ~(HUGE_CHUNK - 1);
    // Map one huge page more than needed, then trim to an aligned run.
    void* m = mmap(nullptr, size + HUGE_CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      auto base = reinterpret_cast<std::uintptr_t>(m);
      std::uintptr_t aligned = (base + HUGE_CHUNK - 1) & ~(std::uintptr_t(HUGE_CHUNK) - 1);
      if (aligned > base) munmap(m, aligned - base);
      std::uintptr_t tail = aligned + size, end = base + size + HUGE_CHUNK;
      if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
      madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
      return Chunk(reinterpret_cast<std::uint8_t*>(aligned), ChunkFree{size});
    }
  }
  auto* p = static_cast<std::uint8_t*>(std::malloc(size));
  if (!p) throw std::bad_alloc();
  return Chunk(p, ChunkFree{0});
}

bool Amf3Reader::fill(std::size_t want) {
  while (_fill - _beg < want) {
    if (_cap - _fill < MIN_READ) {
      // A new chunk: the bytes not yet consumed move to it. Chunks grow with the stream, and
      // at least double for a value larger than the last one, so the input stays within about
      // twice the bytes that have actually arrived.
      std::size_t held = _fill - _beg;
      std::size_t cap = std::clamp<std::size_t>(static_cast<std::size_t>((_buf_at + _beg) / 8), READ_CHUNK, MAX_CHUNK);
      while (cap < held + MIN_READ) cap *= 2;
      Chunk next = new_chunk(cap);
      if (held) std::memcpy(next.get(), _buf.get() + _beg, held);
      if (_beg > 0) {
        // The consumed bytes stay where they arrived, as the object table's next region; the
        // unused end of a small chunk is given back.
        ChunkFree how = _buf.get_deleter();
        std::uint8_t* kept = _buf.release();
        if (!how.mapped)
          if (void* shrunk = std::realloc(kept, _beg)) kept = static_cast<std::uint8_t*>(shrunk);
        _regions.push_back({_buf_at, Chunk(kept, how), _beg});
        _region_cut = true;
      }
      _buf = std::move(next);
      _cap = cap;
      _buf_at += _beg;
      _beg = 0;
      _fill = held;
    }
    std::size_t got = _input.read_some(_buf.get() + _fill, _cap - _fill);
    if (got == 0) return false;
    _fill += got;
  }
  return true;
}

bool Amf3Reader::skip_through_zero() {
  for (;;) {
    const std::uint8_t* b = _buf.get() + _beg;
    const void* z = _fill > _beg ? std::memchr(b, 0, _fill - _beg) : nullptr;
    if (z) {
      _beg += static_cast<const std::uint8_t*>(z) - b + 1;
      return true;
    }
    _beg = _fill;
    if (!fill(1)) return false;
  }
}

std::size_t Amf3Reader::retained_bytes() const {
  std::size_t archived = 0;
  for (const Region& r : _regions) archived += r.bytes.get_deleter().mapped ? r.bytes.get_deleter().mapped : r.size;
  return archived + _cap + _arena.capacity() + _scratch.capacity() * sizeof(amf::Member) +
         _strings.capacity() * sizeof(Str) + _string_bytes.reserved() +
         _class_defs.capacity() * sizeof(ClassDef) + _member_names.capacity() * sizeof(Str) +
         _regions.capacity() * sizeof(Region) + _checkpoints.capacity() * sizeof(Checkpoint) +
         _cur_pos.capacity() * sizeof(std::uint32_t);
}

void Amf3Reader::too_deep() {
  throw amf::Error("Value nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
}

void Amf3Reader::too_many() {
  throw amf::Error("Value has more than " + std::to_string(MAX_ELEMENTS) + " elements");
}

amf::Value Amf3Reader::readWithCode(int marker) {
  switch (marker) {
    case 0x00:
    case 0x01:
      return amf::Value::null();
    case 0x02:
      return amf::Value::boolean(false);
    case 0x03:
      return amf::Value::boolean(true);
    case 0x04:
      return amf::Value::integer(read_int());
    case 0x05: {
      need(8);
      double d = sys::load_be_double(_p);
      _p += 8;
      return amf::Value::number(d);
    }
    case 0x06:
      return text_value(read_str());
    case 0x08:
      return readAmf3Date();
    case 0x09:
      return readAmf3Array();
    case 0x0A:
      return readAmf3Object();
    case 0x0C:
      return readAmf3ByteArray();
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10:
      return readAmf3Vector(marker);
    default:
      throw amf::Error("Not supported or wrong amf type-marker: " + std::to_string(marker));
  }
}

std::int32_t Amf3Reader::readAmf3Int() {
  std::uint32_t r = 0;
  for (int k = 0; k < 3; ++k) {
    std::uint8_t b = u8();
    r = (r << 7) | (b & 0x7F);
    if (!(b & 0x80)) return static_cast<std::int32_t>(r);
  }
  r = (r << 8) | u8();
  if (r & 0x10000000u) r |= 0xE0000000u;
  return static_cast<std::int32_t>(r);
}

std::string_view Amf3Reader::readAmf3String() { return read_str().s(); }

void Amf3Reader::bad_string_reference() { throw amf::Error("Undefined String reference"); }

Amf3Reader::Str Amf3Reader::new_str(std::int32_t h) {
  std::int32_t length = h >> 1;
  if (length <= 0) return {};
  need(static_cast<std::size_t>(length));
  const std::uint8_t* bytes = _p;
  _p += length;
  auto n = static_cast<std::size_t>(length);
  if (_replay > 0) return {reinterpret_cast<const char*>(bytes), static_cast<std::uint32_t>(n), false};
  bool plain = JsonText::plain({reinterpret_cast<const char*>(bytes), n});
  const std::uint8_t* kept = plain ? _string_bytes.append_framed(bytes, n) : _string_bytes.append(bytes, n);
  Str s{reinterpret_cast<const char*>(kept), static_cast<std::uint32_t>(n), plain};
  _strings.push_back(s);
  return s;
}

// A reference header (low bit 0) into the object table. A reference to a value whose reading has
// begun and not ended would make a value contain itself: for an array that is still a placeholder
// (null); for anything else it is an error, as such a value has no finite form.
amf::Value Amf3Reader::reference(std::int32_t header, bool byte_array) {
  std::int64_t signed_index = header >> 1;
  std::uint64_t index = signed_index < 0 ? ~std::uint64_t(0) : static_cast<std::uint64_t>(signed_index);
  for (const Active* it = _active + _depth; it-- != _active;) {
    if (it->index == index) {
      if (it->is_array) return amf::Value::null();
      throw amf::Error("Value contains itself (object reference " + std::to_string(index) + ")");
    }
  }
  if (index >= _entries) {
    if (byte_array) throw amf::Error("Undefined String reference");
    return amf::Value::null();
  }
  const std::uint8_t* at;
  const std::uint8_t* limit;
  if (index >= _cur_first) {
    at = _base + _cur_pos[static_cast<std::size_t>(index - _cur_first)];
    limit = _buf.get() + _fill;
  } else {
    at = locate_archived(index, &limit);
  }
  return replay(at, limit, index);
}

amf::Value Amf3Reader::replay(const std::uint8_t* at, const std::uint8_t* limit, std::uint64_t index) {
  const std::uint8_t* saved_p = _p;
  const std::uint8_t* saved_end = _end;
  std::uint64_t saved_next = _replay_next;
  _p = at;
  _end = limit;
  _replay_next = index;
  ++_replay;
  amf::Value v;
  try {
    v = read_value();
  } catch (...) {
    --_replay;
    _p = saved_p;
    _end = saved_end;
    _replay_next = saved_next;
    throw;
  }
  --_replay;
  _p = saved_p;
  _end = saved_end;
  _replay_next = saved_next;
  return v;
}

const std::uint8_t* Amf3Reader::locate_archived(std::uint64_t index, const std::uint8_t** limit) {
  auto it = std::upper_bound(_checkpoints.begin(), _checkpoints.end(), index,
                             [](std::uint64_t i, const Checkpoint& c) { return i < c.first; });
  if (it == _checkpoints.begin()) throw amf::Error("Corrupt object reference");
  --it;
  const std::uint8_t* from;
  const std::uint8_t* end;
  if (it->at >= _buf_at) {
    // Still in the input buffer.
    from = _buf.get() + (it->at - _buf_at);
    end = _buf.get() + _beg;
  } else {
    auto r = std::upper_bound(_regions.begin(), _regions.end(), it->at,
                              [](std::uint64_t at, const Region& reg) { return at < reg.at; });
    --r;
    from = r->bytes.get() + (it->at - r->at);
    end = r->bytes.get() + r->size;
  }
  const std::uint8_t* saved_p = _p;
  const std::uint8_t* saved_end = _end;
  ++_replay;
  const std::uint8_t* found = nullptr;
  try {
    _p = from;
    _end = end;
    std::uint64_t next = it->first;
    while (_p < _end && !skip_value(next, index, &found)) {
    }
  } catch (...) {
    --_replay;
    _p = saved_p;
    _end = saved_end;
    throw;
  }
  --_replay;
  _p = saved_p;
  _end = saved_end;
  if (!found) throw amf::Error("Corrupt object reference");
  *limit = end;
  return found;
}

bool Amf3Reader::skip_string() {
  std::int32_t h = read_int();
  if (!(h & 1)) return true;
  std::int32_t length = h >> 1;
  if (length <= 0) return false;
  need(static_cast<std::size_t>(length));
  _p += length;
  return true;
}

// Walks one stored value without building it, numbering its complex values from `next`, and
// stops with `found` at the start of the one numbered `target`.
bool Amf3Reader::skip_value(std::uint64_t& next, std::uint64_t target, const std::uint8_t** found) {
  const std::uint8_t* at = _p;
  int marker = u8();
  auto hit = [&]() {
    if (next++ == target) {
      *found = at;
      return true;
    }
    return false;
  };
  switch (marker) {
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x03:
      return false;
    case 0x04:
      readAmf3Int();
      return false;
    case 0x05:
      need(8);
      _p += 8;
      return false;
    case 0x06:
      skip_string();
      return false;
    case 0x08: {
      std::int32_t h = read_int();
      if (!(h & 1)) return false;
      if (hit()) return true;
      need(8);
      _p += 8;
      return false;
    }
    case 0x09: {
      std::int32_t h = read_int();
      if (!(h & 1)) return false;
      if (hit()) return true;
      while (skip_string())
        if (skip_value(next, target, found)) return true;
      for (std::int32_t k = 0, n = h >> 1; k < n; ++k)
        if (skip_value(next, target, found)) return true;
      return false;
    }
    case 0x0A: {
      std::int32_t h = read_int();
      if (!(h & 1)) return false;
      std::uint32_t members;
      bool dyn;
      if (!(h & 2)) {
        auto t = static_cast<std::size_t>(h >> 2);
        if (t >= _class_defs.size()) throw amf::Error("Corrupt object reference");
        members = _class_defs[t].member_count;
        dyn = _class_defs[t].dyn;
      } else {
        members = static_cast<std::uint32_t>(h >> 4);
        dyn = (h & 8) != 0;
        skip_string();
        for (std::uint32_t k = 0; k < members; ++k) skip_string();
      }
      if (hit()) return true;
      for (std::uint32_t k = 0; k < members; ++k)
        if (skip_value(next, target, found)) return true;
      if (dyn)
        while (skip_string())
          if (skip_value(next, target, found)) return true;
      return false;
    }
    case 0x0C: {
      std::int32_t h = read_int();
      if (!(h & 1)) return false;
      if (hit()) return true;
      std::int32_t length = h >> 1;
      if (length > 0) {
        need(static_cast<std::size_t>(length));
        _p += length;
      }
      return false;
    }
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x10: {
      std::int32_t h = read_int();
      if (!(h & 1)) return false;
      if (hit()) return true;
      std::size_t count = static_cast<std::size_t>(h >> 1);
      u8();
      if (marker == 0x10) {
        skip_string();
        for (std::size_t k = 0; k < count; ++k)
          if (skip_value(next, target, found)) return true;
      } else {
        std::size_t width = marker == 0x0F ? 8 : 4;
        need(count * width);
        _p += count * width;
      }
      return false;
    }
    default:
      throw amf::Error("Corrupt object reference");
  }
}

amf::Value Amf3Reader::readAmf3Date() {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return reference(h, false);
  need(8);
  enter(at, false);
  double ms = sys::load_be_double(_p);
  _p += 8;
  leave();
  return amf::Value::date(ms);
}

// ByteArrays take a place in the object table like every other complex value, so the object
// references that follow one resolve to what the writer meant.
amf::Value Amf3Reader::readAmf3ByteArray() {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return reference(h, true);
  std::int32_t length = h >> 1;
  if (length < 0) throw amf::Error("Bad byte array length");
  need(static_cast<std::size_t>(length));
  enter(at, false);
  const std::uint8_t* bytes = _p;
  _p += length;
  leave();
  return amf::Value::byte_array(bytes, static_cast<std::uint32_t>(length));
}

amf::Value Amf3Reader::readAmf3Array() {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return reference(h, false);
  std::int32_t count = h >> 1;
  if (count < 0) throw amf::Error("Bad array length");
  enter(at, true);
  // Named members are read to keep the stream in step, and not kept.
  while (!readAmf3String().empty()) read_value();
  need(static_cast<std::size_t>(count));  // every element takes at least one byte
  count_elements(static_cast<std::size_t>(count));
  amf::Value* items = _arena.alloc<amf::Value>(static_cast<std::size_t>(count));
  for (std::int32_t k = 0; k < count; ++k) items[k] = read_value();
  leave();
  return amf::Value::list(items, static_cast<std::uint32_t>(count));
}

amf::Value Amf3Reader::readAmf3Object() {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return reference(h, false);
  ClassDef def;
  std::size_t names_mark = _member_names.size();
  if (!(h & 2)) {
    auto t = static_cast<std::size_t>(h >> 2);
    if (t >= _class_defs.size()) throw amf::Error("Undefined traits reference");
    // Field by field: a whole-struct copy here stalls on store forwarding in this hot path.
    const ClassDef& known = _class_defs[t];
    def.first_member = known.first_member;
    def.member_count = known.member_count;
    def.externalizable = known.externalizable;
    def.dyn = known.dyn;
    def.unique_members = known.unique_members;
    def.pass_member = known.pass_member;
  } else {
    def.externalizable = (h & 4) != 0;
    def.dyn = (h & 8) != 0;
    std::int32_t members = h >> 4;
    if (members < 0) throw amf::Error("Bad traits member count");
    def.class_name = read_str().s();
    need(static_cast<std::size_t>(members));
    def.first_member = static_cast<std::uint32_t>(_member_names.size());
    def.member_count = static_cast<std::uint32_t>(members);
    for (std::int32_t k = 0; k < members; ++k) _member_names.push_back(read_str());
    def.unique_members = members <= 64;
    if (!_pass_name.empty())
      for (std::uint32_t k = 0; k < def.member_count; ++k)
        if (_member_names[def.first_member + k].s() == _pass_name) def.pass_member = static_cast<std::int32_t>(k);
    for (std::uint32_t a = 0; def.unique_members && a < def.member_count; ++a)
      for (std::uint32_t b = a + 1; b < def.member_count; ++b)
        if (_member_names[def.first_member + a].s() == _member_names[def.first_member + b].s()) def.unique_members = false;
    if (_replay == 0) {
      _class_defs.push_back(def);
      names_mark = _member_names.size();
    }
  }
  enter(at, false);
  if (def.externalizable) throw amf::Error("Error! TODO: how to handle externalizable objects?");
  need(def.member_count);
  amf::Member* members;
  std::size_t n;
  if (!def.dyn && def.unique_members) {
    // The common case, a sealed object: members go straight to their place.
    n = def.member_count;
    count_elements(n);
    members = _arena.alloc<amf::Member>(n);
    for (std::uint32_t k = 0; k < def.member_count; ++k) {
      Str key = _member_names[def.first_member + k];  // a copy: reading may grow the table
      amf::Value v = static_cast<std::int32_t>(k) == def.pass_member && _depth == 1 && _replay == 0
                         ? pass(members, k)
                         : read_value();
      if (key.framed) v.framed |= amf::Value::FRAMED_KEY;
      members[k].key = key.s();
      members[k].value = v;
    }
  } else {
    std::size_t base = _scratch.size();
    auto put = [&](const Str& key, amf::Value v) {
      if (key.framed) v.framed |= amf::Value::FRAMED_KEY;
      // A later member of the same name replaces the earlier one, as in a map.
      if (!def.unique_members && _scratch.size() - base <= 64) {
        for (std::size_t k = base; k < _scratch.size(); ++k)
          if (_scratch[k].key == key.s()) {
            _scratch[k] = {key.s(), v};
            return;
          }
      }
      _scratch.push_back({key.s(), v});
    };
    for (std::uint32_t k = 0; k < def.member_count; ++k) {
      Str key = _member_names[def.first_member + k];  // a copy: reading may grow the table
      put(key, read_value());
    }
    if (def.dyn) {
      def.unique_members = false;  // dynamic members may repeat sealed ones
      for (Str key = read_str(); !key.s().empty(); key = read_str()) put(key, read_value());
    }
    n = _scratch.size() - base;
    count_elements(n);
    members = _arena.alloc<amf::Member>(n);
    std::copy(_scratch.begin() + static_cast<std::ptrdiff_t>(base), _scratch.end(), members);
    _scratch.resize(base);
  }
  // Names of traits read inline while replaying are not table entries; drop them again.
  if (_replay > 0) _member_names.resize(names_mark);
  leave();
  return amf::Value::map(members, static_cast<std::uint32_t>(n));
}

amf::Value Amf3Reader::readAmf3Vector(int marker) {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return reference(h, false);
  std::int32_t signed_count = h >> 1;
  if (signed_count < 0) throw amf::Error("Bad vector length");
  auto count = static_cast<std::size_t>(signed_count);
  enter(at, false);
  u8();  // fixed-length flag
  amf::Value* items = nullptr;
  if (marker == 0x10) {
    readAmf3String();  // element type name
    need(count);
    count_elements(count);
    items = _arena.alloc<amf::Value>(count);
    for (std::size_t k = 0; k < count; ++k) items[k] = read_value();
  } else {
    std::size_t width = marker == 0x0F ? 8 : 4;
    need(count * width);
    count_elements(count);
    items = _arena.alloc<amf::Value>(count);
    const std::uint8_t* p = _p;
    if (marker == 0x0F) {
      for (std::size_t k = 0; k < count; ++k, p += 8) items[k] = amf::Value::number(sys::load_be_double(p));
    } else {
      // uint elements are read as signed 32-bit integers too: 2^31 and above come out negative.
      for (std::size_t k = 0; k < count; ++k, p += 4)
        items[k] = amf::Value::integer(static_cast<std::int32_t>(sys::load_be32(p)));
    }
    _p = p;
  }
  leave();
  return amf::Value::list(items, static_cast<std::uint32_t>(count));
}

// The pass-through member: the sink says where its JSON goes, and it is written there from the
// bytes, exactly as writing its decoded value would.
amf::Value Amf3Reader::pass(const amf::Member* before, std::uint32_t count) {
  bool comma = false;
  JsonText* out = _sink->json_target(before, count, &comma);
  if (!out) return read_value();
  _pass_out = out;
  _pass_mark = out->size();
  if (comma) out->put(',');
  // Kept until the whole top-level value is read: if it is given up, even after this member,
  // what was written here goes, or reading it again would write it twice.
  transcode(*out);
  amf::Value v;
  v.framed = amf::Value::PASSED;
  return v;
}

// Writes the next value as JSON. Scalars, texts, vectors and objects of sealed traits already
// defined are written as they are read; anything else (references, dynamic members, inline
// traits) is decoded first and then written, so both ways give the same text.
void Amf3Reader::transcode(JsonText& out) {
  std::uint8_t marker = u8();
  switch (marker) {
    case 0x00:
    case 0x01:
      out.raw("null");
      return;
    case 0x02:
      out.raw("false");
      return;
    case 0x03:
      out.raw("true");
      return;
    case 0x04:
      out.int32(read_int());
      return;
    case 0x05: {
      need(8);
      double d = sys::load_be_double(_p);
      _p += 8;
      out.number(d);
      return;
    }
    case 0x06: {
      Str s = read_str();
      out.table_text(s.s(), s.framed);
      return;
    }
    case 0x0A:
      if (transcode_object(out)) return;
      break;
    case 0x0D:
    case 0x0E:
    case 0x0F:
      if (transcode_vector(marker, out)) return;
      break;
    default:
      break;
  }
  out.value(readWithCode(marker));
}

bool Amf3Reader::transcode_object(JsonText& out) {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  auto t = static_cast<std::size_t>(h >> 2);
  if ((h & 3) != 1 || t >= _class_defs.size()) {
    _p = at + 1;  // nothing taken from the tables yet: decode it the usual way
    return false;
  }
  const ClassDef& def = _class_defs[t];
  if (def.externalizable || def.dyn || !def.unique_members) {
    _p = at + 1;
    return false;
  }
  const std::uint32_t first = def.first_member, count = def.member_count;
  enter(at, false);
  need(count);
  count_elements(count);
  out.put('{');
  for (std::uint32_t k = 0; k < count; ++k) {
    Str key = _member_names[first + k];
    out.key(key.s(), key.framed, k == 0);
    // Integers, most members of samples and allocation records, without a call.
    if (_end - _p >= 5 && *_p == 0x04) {
      ++_p;
      out.int32(read_int());
    } else {
      transcode(out);
    }
  }
  out.put('}');
  leave();
  return true;
}

bool Amf3Reader::transcode_vector(int marker, JsonText& out) {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1) || h < 0) {
    _p = at + 1;
    return false;
  }
  auto count = static_cast<std::size_t>(h >> 1);
  enter(at, false);
  u8();  // fixed-length flag
  const std::size_t width = marker == 0x0F ? 8 : 4;
  need(count * width);
  count_elements(count);
  const std::uint8_t* p = _p;
  out.put('[');
  if (marker == 0x0F) {
    for (std::size_t k = 0; k < count; ++k, p += 8) {
      if (k) out.put(',');
      out.number(sys::load_be_double(p));
    }
  } else {
    // Call stacks: room for every element at once (each at most 11 characters and a comma).
    out.ints_be32(p, count);
    p += count * 4;
  }
  out.put(']');
  _p = p;
  leave();
  return true;
}

}  // namespace ingest
