#include "ingest/Amf3Reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "ingest/CaptureFile.h"
#include "sys/BigEndian.h"

namespace ingest {
namespace {
// A top-level value gets an index entry when it is at least this many values and bytes after
// the last one: a lookup then walks at most about that much, and the index costs a few bytes
// per kilobyte of stream.
constexpr unsigned CHECKPOINT_EVERY = 16;
constexpr std::uint64_t CHECKPOINT_BYTES = 4 * 1024;
// Input chunks when the bytes are kept in memory: they grow with the stream.
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t MAX_CHUNK = 2u << 20;
// The one input chunk used again and again when consumed bytes are in the capture: small
// enough to stay in the processor's cache between arriving, being written and being decoded.
constexpr std::size_t FILE_CHUNK = 256 * 1024;
constexpr std::size_t MIN_READ = 16 * 1024;

// Stores a decoded value field by field. Built whole in registers and on the stack and then
// copied as one block, it makes the processor wait: a wide load of bytes that narrower stores
// just wrote cannot take them from those stores.
[[gnu::always_inline]] inline void store(amf::Value& to, const amf::Value& v) {
  to.kind = v.kind;
  to.framed = v.framed;
  to.size = v.size;
  std::memcpy(&to.bytes, &v.bytes, sizeof v.bytes);
}
[[gnu::always_inline]] inline void store(amf::Member& to, std::string_view key, const amf::Value& v) {
  to.key = key;
  store(to.value, v);
}
// Names compared where most differ in length or early on, and the same name is often the same
// bytes: short ones byte by byte here rather than in a library call.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (a.data() == b.data()) return true;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  for (std::size_t k = 0; k < n; ++k)
    if (a[k] != b[k]) return false;
  return true;
}

template <class D>
inline bool stopped(const D& d) {
  if constexpr (D::STOPS) return d.found != nullptr;
  else return false;
}
}  // namespace

struct Amf3Reader::Rewind {
  Amf3Reader& r;
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::uint64_t next;
  explicit Rewind(Amf3Reader& reader) : r(reader), p(reader._p), end(reader._end), next(reader._replay_next) {
    ++r._replay;
  }
  ~Rewind() {
    --r._replay;
    r._p = p;
    r._end = end;
    r._replay_next = next;
  }
  Rewind(const Rewind&) = delete;
  Rewind& operator=(const Rewind&) = delete;
};

// ---- Drivers ---------------------------------------------------------------------------------

// Builds amf::Values in the message's arena and keeps the tables. Also decodes a referenced
// value again (a replay), which then adds nothing to the tables.
struct Amf3Reader::Decode {
  Amf3Reader& r;
  using Out = amf::Value;
  static constexpr bool STOPS = false;
  static constexpr bool NAMES = true;  // traits need their member names

  Out null() { return amf::Value::null(); }
  Out boolean(bool b) { return amf::Value::boolean(b); }
  Out integer(std::int32_t i) { return amf::Value::integer(i); }
  Out number(double x) { return amf::Value::number(x); }
  Out date(double ms) { return amf::Value::date(ms); }
  Out text(const Str& s) { return text_value(s); }
  Out byte_array(const std::uint8_t* p, std::uint32_t n) { return amf::Value::byte_array(p, n); }
  Str new_string(const std::uint8_t* p, std::uint32_t n) { return r.add_string(p, n); }
  Str string_ref(std::uint64_t index) { return r.string_at(index); }
  bool new_traits(const ClassDef& def, const std::uint8_t*) { return r.add_traits(def); }
  bool enter(const std::uint8_t* at, bool is_array) {
    r.enter(at, is_array);
    return true;
  }
  void leave() { r.leave(); }
  void count(std::size_t n) { r.count_elements(n); }
  Out reference(std::int32_t header, int marker) { return r.reference(header, marker == 0x0C); }
  void discard() { r.walk(*this); }

  struct List {
    amf::Value* items;
  };
  List begin_list(std::size_t n) { return {r._arena.alloc<amf::Value>(n)}; }
  [[gnu::always_inline]] void item(List& l, std::size_t k) { store(l.items[k], r.walk(*this)); }
  Out end_list(List& l, std::size_t n) { return amf::Value::list(l.items, static_cast<std::uint32_t>(n)); }
  [[gnu::always_inline]] Out fixed_vector(int marker, const std::uint8_t* p, std::size_t count) {
    amf::Value* items = r._arena.alloc<amf::Value>(count);
    if (marker == 0x0F) {
      for (std::size_t k = 0; k < count; ++k, p += 8) items[k] = amf::Value::number(sys::load_be_double(p));
    } else {
      // uint elements are read as signed 32-bit integers too: 2^31 and above come out negative.
      for (std::size_t k = 0; k < count; ++k, p += 4)
        items[k] = amf::Value::integer(static_cast<std::int32_t>(sys::load_be32(p)));
    }
    return amf::Value::list(items, static_cast<std::uint32_t>(count));
  }

  // A sealed object of distinct names (the common case) fills its members in place; anything
  // else collects them in the scratch list, where a later member of a name replaces the earlier.
  struct Object {
    amf::Member* members = nullptr;
    std::size_t base = 0;
    bool fast = false;
    bool dedupe = false;
    // A dynamic member of a top-level object handed to the sink: where it stands among the
    // members, where its value starts and which object entry that value took first.
    bool passed = false;
    bool pass_over = false;  // no member of this object is handed over from now on
    std::size_t pass_slot = 0;
    const std::uint8_t* pass_at = nullptr;
    std::uint64_t pass_entry = 0;
  };
  [[gnu::always_inline]] Object begin_object(const ClassDef& def) {
    if (!def.dyn && def.unique_members) return {r._arena.alloc<amf::Member>(def.member_count), 0, true, false};
    return {nullptr, r._scratch.size(), false, !def.unique_members};
  }
  [[gnu::always_inline]] void sealed(Object& o, const ClassDef& def, std::uint32_t k) {
    Str key = r._member_names[def.first_member + k];  // a copy: reading may grow the table
    if (o.fast) {
      amf::Value v = static_cast<std::int32_t>(k) == def.pass_member && r._depth == 1 && r._replay == 0
                         ? r.pass(o.members, k)
                         : r.walk(*this);
      if (key.framed) v.framed |= amf::Value::FRAMED_KEY;
      store(o.members[k], key.s(), v);
    } else {
      put(o, key, r.walk(*this));
    }
  }
  [[gnu::always_inline]] void dynamic(Object& o, const Str& key) {
    o.dedupe = true;  // dynamic members may repeat sealed ones
    if (o.passed) r.take_back(o);
    if (r._depth == 1 && !o.pass_over && r._replay == 0 && r._sink && same_name(key.s(), r._pass_name)) {
      r.pass_dynamic(o, key);
      return;
    }
    put(o, key, r.walk(*this));
  }
  [[gnu::always_inline]] void put(Object& o, const Str& key, amf::Value v) {
    if (key.framed) v.framed |= amf::Value::FRAMED_KEY;
    std::vector<amf::Member>& s = r._scratch;
    if (o.dedupe && s.size() - o.base <= 64) {
      for (std::size_t k = o.base; k < s.size(); ++k)
        if (same_name(s[k].key, key.s())) {
          store(s[k], key.s(), v);
          return;
        }
    }
    store(s.emplace_back(), key.s(), v);
  }
  [[gnu::always_inline]] Out end_object(Object& o, const ClassDef& def) {
    if (o.fast) return amf::Value::map(o.members, def.member_count);
    std::size_t n = r._scratch.size() - o.base;
    amf::Member* members = r._arena.alloc<amf::Member>(n);
    std::copy(r._scratch.begin() + static_cast<std::ptrdiff_t>(o.base), r._scratch.end(), members);
    r._scratch.resize(o.base);
    return amf::Value::map(members, static_cast<std::uint32_t>(n));
  }
};

// Writes a value as JSON while reading it, exactly as writing its decoded value would. What
// cannot be written in stream order (references, objects whose members may repeat a name) is
// decoded first and then written.
struct Amf3Reader::Transcode {
  Amf3Reader& r;
  JsonText& out;
  using Out = Nothing;
  static constexpr bool STOPS = false;
  static constexpr bool NAMES = true;

  Out null() {
    out.raw("null");
    return {};
  }
  Out boolean(bool b) {
    out.raw(b ? "true" : "false");
    return {};
  }
  Out integer(std::int32_t i) {
    out.int32(i);
    return {};
  }
  [[gnu::always_inline]] Out number(double x) {
    out.number(x);
    return {};
  }
  Out date(double ms) { return number(ms); }
  Out text(const Str& s) {
    out.table_text(s.s(), s.framed);
    return {};
  }
  Out byte_array(const std::uint8_t* p, std::uint32_t n) {
    out.put('[');
    for (std::uint32_t k = 0; k < n; ++k) {
      if (k) out.put(',');
      out.integer(p[k]);
    }
    out.put(']');
    return {};
  }
  Str new_string(const std::uint8_t* p, std::uint32_t n) { return r.add_string(p, n); }
  Str string_ref(std::uint64_t index) { return r.string_at(index); }
  bool new_traits(const ClassDef& def, const std::uint8_t*) { return r.add_traits(def); }
  // The value entered last: an object read again whole if it cannot be written as it comes.
  const std::uint8_t* entered_at = nullptr;
  std::uint64_t entered = 0;
  bool enter(const std::uint8_t* at, bool is_array) {
    entered = r.enter(at, is_array);
    entered_at = at;
    return true;
  }
  void leave() { r.leave(); }
  void count(std::size_t n) { r.count_elements(n); }
  // A referenced value is written as it is read again from its bytes.
  Out reference(std::int32_t header, int marker) {
    Target at;
    if (!r.referenced(header, marker == 0x0C, &at)) {
      out.raw("null");
      return {};
    }
    Rewind guard(r);
    r._p = at.at;
    r._end = at.limit;
    r._replay_next = at.index;
    r.walk(*this);
    return {};
  }
  void discard() {
    Decode d{r};
    r.walk(d);
  }

  struct List {};
  List begin_list(std::size_t) {
    out.put('[');
    return {};
  }
  [[gnu::always_inline]] void item(List&, std::size_t k) {
    if (k) out.put(',');
    r.walk(*this);
  }
  Out end_list(List&, std::size_t) {
    out.put(']');
    return {};
  }
  [[gnu::always_inline]] Out fixed_vector(int marker, const std::uint8_t* p, std::size_t count) {
    out.put('[');
    if (marker == 0x0F) {
      for (std::size_t k = 0; k < count; ++k, p += 8) {
        if (k) out.put(',');
        out.number(sys::load_be_double(p));
      }
    } else {
      // Call stacks: room for every element at once (each at most 11 characters and a comma).
      out.ints_be32(p, count);
    }
    out.put(']');
    return {};
  }

  // Objects of distinct sealed names are written as they are read. Dynamic members may repeat
  // a name, and the later then replaces the earlier where it stands: their names are kept (in
  // r._keys) until the object ends, and when one repeats, the rest of the object is read for
  // the tables only, and the whole object is then decoded again from its bytes and written.
  struct Object {
    bool direct;
    bool redo = false;
    std::size_t mark = 0;  // the output's size before the object
    std::size_t keys = 0;  // where the object's names begin in r._keys
    const std::uint8_t* at = nullptr;
    std::uint64_t index = 0;
    Decode::Object decoded;
  };
  [[gnu::always_inline]] Object begin_object(const ClassDef& def) {
    if (def.unique_members) {
      Object o{true, false, 0, 0, nullptr, 0, {}};
      if (def.dyn) {
        o.mark = out.size();
        o.keys = r._keys.size();
        o.at = entered_at;
        o.index = entered;
      }
      out.put('{');
      return o;
    }
    return begin_decoded(def);
  }
  [[gnu::always_inline]] void sealed(Object& o, const ClassDef& def, std::uint32_t k) {
    if (o.direct) [[likely]] {
      Str key = r._member_names[def.first_member + k];
      if (def.dyn) r._keys.push_back(key.s());
      out.key(key.s(), key.framed, k == 0);
      r.walk(*this);
      return;
    }
    sealed_decoded(o, def, k);
  }
  [[gnu::always_inline]] void dynamic(Object& o, const Str& key) {
    if (o.direct) {
      const std::size_t n = r._keys.size() - o.keys;
      // As the decoded object compares names: among its first 64 members only.
      if (!o.redo && n <= 64)
        for (std::size_t k = o.keys; k < r._keys.size(); ++k)
          if (same_name(r._keys[k], key.s())) o.redo = true;
      if (!o.redo) [[likely]] {
        r._keys.push_back(key.s());
        out.key(key.s(), key.framed, n == 0);
        r.walk(*this);
        return;
      }
    }
    dynamic_decoded(o, key);
  }
  [[gnu::always_inline]] Out end_object(Object& o, const ClassDef& def) {
    if (o.direct && !o.redo) [[likely]] {
      if (def.dyn) r._keys.resize(o.keys);
      out.put('}');
      return {};
    }
    return end_decoded(o, def);
  }

  // Objects that are decoded first, and objects read again: out of the hot code above.
  [[gnu::noinline]] Object begin_decoded(const ClassDef& def) {
    Decode d{r};
    return {false, false, 0, 0, nullptr, 0, d.begin_object(def)};
  }
  [[gnu::noinline]] void sealed_decoded(Object& o, const ClassDef& def, std::uint32_t k) {
    Decode d{r};
    d.sealed(o.decoded, def, k);
  }
  [[gnu::noinline]] void dynamic_decoded(Object& o, const Str& key) {
    Decode d{r};
    if (o.direct) r.walk(d);  // a repeated name: read for the tables, the object is read again
    else d.dynamic(o.decoded, key);
  }
  [[gnu::noinline]] Out end_decoded(Object& o, const ClassDef& def) {
    if (o.direct) {
      if (def.dyn) r._keys.resize(o.keys);
      out.truncate(o.mark);
      const std::size_t elements = r._elements;
      out.value(r.replay(o.at, r._p, o.index));
      r._elements = elements;
      return {};
    }
    Decode d{r};
    out.value(d.end_object(o.decoded, def));
    return {};
  }
};

// What a driver that builds nothing answers for the values it passes over; Locate and Scan
// differ only in what they note of tables and members.
struct Amf3Reader::Skipping {
  using Out = Nothing;
  Out null() { return {}; }
  Out boolean(bool) { return {}; }
  Out integer(std::int32_t) { return {}; }
  Out number(double) { return {}; }
  Out date(double) { return {}; }
  Out byte_array(const std::uint8_t*, std::uint32_t) { return {}; }
  void count(std::size_t) {}
  struct List {};
  List begin_list(std::size_t) { return {}; }
  Out end_list(List&, std::size_t) { return {}; }
  Out fixed_vector(int, const std::uint8_t*, std::size_t) { return {}; }
  struct Object {};
  Object begin_object(const ClassDef&) { return {}; }
  Out end_object(Object&, const ClassDef&) { return {}; }
};

// Walks stored values without building anything, numbering objects and strings from a
// checkpoint's counts, and stops where the one it looks for starts.
struct Amf3Reader::Locate : Skipping {
  Amf3Reader& r;
  Find what;
  std::uint64_t target;
  std::uint64_t next_object, next_string, next_traits;
  const std::uint8_t* found = nullptr;
  std::uint32_t found_size = 0;
  int depth = 0;
  static constexpr bool STOPS = true;
  static constexpr bool NAMES = false;

  Out text(const Str&) { return {}; }
  Str new_string(const std::uint8_t* p, std::uint32_t n) {
    if (what == Find::STRING && next_string == target) {
      found = p;
      found_size = n;
    }
    ++next_string;
    return {reinterpret_cast<const char*>(p), n, false};
  }
  Str string_ref(std::uint64_t) { return {nullptr, 1, false}; }  // only its being non-empty counts here
  bool new_traits(const ClassDef&, const std::uint8_t* header_at) {
    if (what == Find::TRAITS && next_traits == target) found = header_at;
    ++next_traits;
    return false;
  }
  bool enter(const std::uint8_t* at, bool) {
    if (++depth > MAX_DEPTH) corrupt();
    if (what == Find::OBJECT && next_object == target) {
      found = at;
      return false;
    }
    ++next_object;
    return true;
  }
  void leave() { --depth; }
  Out reference(std::int32_t, int) { return {}; }
  void discard() { r.walk(*this); }
  void item(List&, std::size_t) { r.walk(*this); }
  void sealed(Object&, const ClassDef&, std::uint32_t) { r.walk(*this); }
  void dynamic(Object&, const Str&) { r.walk(*this); }
};

// Walks a top-level value making every table entry Decode would make (with the same names and
// strings, so that kept entries are the same), building nothing, and notes the members of a
// top-level object that say what kind of message it is.
struct Amf3Reader::Scan : Skipping {
  Amf3Reader& r;
  Scanned& seen;
  bool naming = false;  // the value being walked is that of a top-level member "name"
  static constexpr bool STOPS = false;
  static constexpr bool NAMES = true;

  Out text(const Str& s) {
    if (naming && r._depth == 1) {
      seen.named = true;
      seen.name = s.s();
    }
    return {};
  }
  Str new_string(const std::uint8_t* p, std::uint32_t n) { return r.add_string(p, n); }
  Str string_ref(std::uint64_t index) { return r.string_at(index); }
  bool new_traits(const ClassDef& def, const std::uint8_t*) { return r.add_traits(def); }
  bool enter(const std::uint8_t* at, bool is_array) {
    r.enter(at, is_array);
    return true;
  }
  void leave() { r.leave(); }
  Out reference(std::int32_t, int) {
    if (r._depth == 0) seen.reference = true;
    return {};
  }
  void discard() { r.walk(*this); }
  void item(List&, std::size_t) { r.walk(*this); }
  void sealed(Object&, const ClassDef& def, std::uint32_t k) {
    if (r._depth == 1) member(r._member_names[def.first_member + k]);
    else r.walk(*this);
  }
  void dynamic(Object&, const Str& key) {
    if (r._depth == 1) member(key);
    else r.walk(*this);
  }
  // A member of the message itself: the last "name" is the one a decoded message keeps.
  void member(Str key) {
    if (same_name(key.s(), "delta")) seen.delta = true;
    naming = same_name(key.s(), "name");
    if (naming) seen.named = false;
    r.walk(*this);
    naming = false;
  }
};


// ---- The grammar -----------------------------------------------------------------------------

// One value: its marker and what follows. Integers and texts, most of a stream's scalars, first;
// with nine bytes at hand (a marker and a double), without a check per part.
template <class D>
inline typename D::Out Amf3Reader::walk(D& d) {
  // An integer, the commonest value, with one bounds check for its marker and its four bytes.
  if (_end - _p >= 9) [[likely]] {
    std::uint8_t marker = *_p++;
    if (marker == 0x04) return d.integer(read_int_unchecked());
    if (marker == 0x06) return d.text(str(d));
    // Objects (messages and most payloads) and doubles (object ids) next, without the switch.
    if (marker == 0x0A) return object(d);
    if (marker == 0x05) {
      double x = sys::load_be_double(_p);
      _p += 8;
      return d.number(x);
    }
    return walk_marked(d, marker);
  }
  std::uint8_t marker = u8();
  if (marker == 0x04) return d.integer(read_int());
  if (marker == 0x06) return d.text(str(d));
  return walk_marked(d, marker);
}

// Everything but the scalars above: the one place the grammar recurses through, kept out of line
// so that the fast paths stay small where they are inlined.
template <class D>
typename D::Out Amf3Reader::walk_marked(D& d, int marker) {
  switch (marker) {
    case 0x00:
    case 0x01:
      return d.null();
    case 0x02:
      return d.boolean(false);
    case 0x03:
      return d.boolean(true);
    case 0x05: {
      need(8);
      double x = sys::load_be_double(_p);
      _p += 8;
      return d.number(x);
    }
    case 0x08:
      return date(d);
    case 0x09:
      return array(d);
    case 0x0A:
      return object(d);
    case 0x0C:
      return byte_array(d);
    case 0x0D:
    case 0x0E:
    case 0x0F:
      return fixed_vector(d, marker);
    case 0x10:
      return object_vector(d);
    default:
      if (marker == 0x04) return d.integer(read_int());
      if (marker == 0x06) return d.text(str(d));
      unsupported(marker);
  }
}

// A string: a reference into the string table (inline here, the common case), or inline in the
// stream (an empty one is no table entry).
template <class D>
inline Amf3Reader::Str Amf3Reader::str(D& d) {
  std::int32_t h = read_int();
  // A negative header gives an index out of range.
  if (!(h & 1)) return d.string_ref(static_cast<std::uint32_t>(h) >> 1);
  return new_str(d, h);
}

template <class D>
Amf3Reader::Str Amf3Reader::new_str(D& d, std::int32_t h) {
  std::int32_t length = h >> 1;
  if (length <= 0) return {};
  need(static_cast<std::size_t>(length));
  const std::uint8_t* bytes = _p;
  _p += length;
  return d.new_string(bytes, static_cast<std::uint32_t>(length));
}

// The complex values below begin with a header: a reference into the object table, or a value
// that follows inline and takes the table's next entry before anything inside it does.
template <class D>
typename D::Out Amf3Reader::date(D& d) {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return d.reference(h, 0x08);
  need(8);
  if (!d.enter(at, false)) return {};
  double ms = sys::load_be_double(_p);
  _p += 8;
  d.leave();
  return d.date(ms);
}

// ByteArrays take a place in the object table like every other complex value, so the object
// references that follow one resolve to what the writer meant.
template <class D>
typename D::Out Amf3Reader::byte_array(D& d) {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return d.reference(h, 0x0C);
  std::int32_t length = h >> 1;
  if (length < 0) throw amf::Error("Bad byte array length");
  need(static_cast<std::size_t>(length));
  if (!d.enter(at, false)) return {};
  const std::uint8_t* bytes = _p;
  _p += length;
  d.leave();
  return d.byte_array(bytes, static_cast<std::uint32_t>(length));
}

template <class D>
typename D::Out Amf3Reader::array(D& d) {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return d.reference(h, 0x09);
  std::int32_t count = h >> 1;
  if (count < 0) throw amf::Error("Bad array length");
  if (!d.enter(at, true)) return {};
  // Named members are read to keep the stream in step, and not kept.
  for (;;) {
    Str key = str(d);
    if (stopped(d)) return {};
    if (key.size == 0) break;
    d.discard();
    if (stopped(d)) return {};
  }
  need(static_cast<std::size_t>(count));  // every element takes at least one byte
  d.count(static_cast<std::size_t>(count));
  auto list = d.begin_list(static_cast<std::size_t>(count));
  for (std::int32_t k = 0; k < count; ++k) {
    d.item(list, static_cast<std::size_t>(k));
    if (stopped(d)) return {};
  }
  d.leave();
  return d.end_list(list, static_cast<std::size_t>(count));
}

template <class D>
typename D::Out Amf3Reader::object(D& d) {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return d.reference(h, 0x0A);
  const std::size_t names_mark = _member_names.size();
  bool names_stay = false;
  ClassDef def;
  if (!(h & 2)) {
    std::uint64_t t = h < 0 ? ~std::uint64_t(0) : static_cast<std::uint64_t>(h >> 2);
    def = traits_at<D>(t, &names_stay);
  } else {
    def = inline_traits(d, h, at + 1, &names_stay);
    if (stopped(d)) return {};
  }
  if (!d.enter(at, false)) return {};
  if (def.externalizable) throw amf::Error("Error! TODO: how to handle externalizable objects?");
  need(def.member_count);  // every member takes at least one byte
  d.count(def.member_count);
  auto o = d.begin_object(def);
  for (std::uint32_t k = 0; k < def.member_count; ++k) {
    d.sealed(o, def, k);
    if (stopped(d)) return {};
  }
  if (def.dyn) {
    for (;;) {
      Str key = str(d);
      if (stopped(d)) return {};
      if (key.size == 0) break;
      d.count(1);
      d.dynamic(o, key);
      if (stopped(d)) return {};
    }
  }
  // Member names read while replaying are no table entries: drop them again.
  if (_replay > 0 && !names_stay) _member_names.resize(std::max(names_mark, _names_floor));
  d.leave();
  return d.end_object(o, def);
}

// Traits that follow inline: flags and member count in the header, then the class name (read,
// not kept) and the sealed member names.
template <class D>
ClassDef Amf3Reader::inline_traits(D& d, std::int32_t h, const std::uint8_t* header_at, bool* names_stay) {
  ClassDef def;
  def.externalizable = (h & 4) != 0;
  def.dyn = (h & 8) != 0;
  std::int32_t members = h >> 4;
  if (members < 0) throw amf::Error("Bad traits member count");
  str(d);
  if (stopped(d)) return def;
  need(static_cast<std::size_t>(members));
  // No object of these traits could be read: say so before keeping their names.
  if (static_cast<std::size_t>(members) > MAX_ELEMENTS) too_many();
  def.member_count = static_cast<std::uint32_t>(members);
  def.first_member = static_cast<std::uint32_t>(_member_names.size());
  for (std::int32_t k = 0; k < members; ++k) {
    Str name = str(d);
    if constexpr (D::NAMES) _member_names.push_back(name);
    else if (stopped(d)) return def;
  }
  if constexpr (D::NAMES) describe(def);
  *names_stay = d.new_traits(def, header_at);
  return def;
}

// Vectors of int, uint and Number: a fixed-length flag, then elements of fixed width.
template <class D>
typename D::Out Amf3Reader::fixed_vector(D& d, int marker) {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return d.reference(h, marker);
  std::int32_t signed_count = h >> 1;
  if (signed_count < 0) throw amf::Error("Bad vector length");
  auto count = static_cast<std::size_t>(signed_count);
  if (!d.enter(at, false)) return {};
  u8();  // fixed-length flag
  const std::size_t width = marker == 0x0F ? 8 : 4;
  need(count * width);
  d.count(count);
  const std::uint8_t* items = _p;
  _p += count * width;
  auto out = d.fixed_vector(marker, items, count);
  d.leave();
  return out;
}

// Vector of Object: a fixed-length flag, the element type's name (read, not kept), then values.
template <class D>
typename D::Out Amf3Reader::object_vector(D& d) {
  const std::uint8_t* at = _p - 1;
  std::int32_t h = read_int();
  if (!(h & 1)) return d.reference(h, 0x10);
  std::int32_t signed_count = h >> 1;
  if (signed_count < 0) throw amf::Error("Bad vector length");
  auto count = static_cast<std::size_t>(signed_count);
  if (!d.enter(at, false)) return {};
  u8();  // fixed-length flag
  str(d);
  if (stopped(d)) return {};
  need(count);
  d.count(count);
  auto list = d.begin_list(count);
  for (std::size_t k = 0; k < count; ++k) {
    d.item(list, k);
    if (stopped(d)) return {};
  }
  d.leave();
  return d.end_list(list, count);
}

// ---- Reading top-level values ----------------------------------------------------------------

Amf3Reader::Amf3Reader(sys::ByteSource& input, CaptureFile* capture, Amf3Limits limits)
    : _input(&input), _capture(capture), _limits(limits) {
  if (capture && capture->size() != 0) throw std::invalid_argument("a decoder's capture must start empty");
}

Amf3Reader::Amf3Reader(const CaptureFile& opened, Amf3Limits limits) : _limits(limits) {
  std::span<const std::uint8_t> bytes = opened.view();
  _in = bytes.data();
  _fill = _cap = bytes.size();
}

Amf3Reader::Amf3Reader(const CaptureFile& opened, const Resume& from, Amf3Limits limits) : Amf3Reader(opened, limits) {
  _beg = static_cast<std::size_t>(std::min<std::uint64_t>(from._at, _fill));
  // Texts are copied: the bytes around them in the other reader's stores may be written while
  // they are read here (JsonText copies short texts in fixed-size blocks).
  auto copy = [&](Str t) {
    if (!t.kept || t.size == 0) return t;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(t.data);
    t.data = reinterpret_cast<const char*>(t.framed ? _resumed_bytes.append_framed(bytes, t.size)
                                                    : _resumed_bytes.append(bytes, t.size));
    return t;
  };
  _strings.reserve(from._kept_strings);
  for (std::size_t k = 0; k < from._kept_strings; ++k) _strings.push_back(copy(from._strings[k]));
  _string_bytes_before = from._string_bytes;
  _string_total = from._string_total;
  _strings_full = from._strings_full;
  _class_defs.assign(from._class_defs, from._class_defs + from._kept_traits);
  _name_bytes_before = from._name_bytes;
  _trait_total = from._trait_total;
  _traits_full = from._traits_full;
  if (from._names) {
    _member_names.reserve(from._names->size());
    for (const Str& name : *from._names) _member_names.push_back(copy(name));
  }
  _kept_names = _member_names.size();
  _entries = from._entries;
  _shared_checkpoints = from._checkpoints;
  _shared_checkpoint_count = from._checkpoint_count;
}

Amf3Reader::~Amf3Reader() = default;

void Amf3Reader::underflow(std::size_t n) {
  if (_replay > 0) corrupt();
  std::size_t want = static_cast<std::size_t>(_p - _base) + n;
  if (n > MAX_VALUE_BYTES || want > MAX_VALUE_BYTES)
    throw amf::Error("Value larger than " + std::to_string(MAX_VALUE_BYTES >> 20) + " MiB");
  throw NeedMore{want};
}

inline void Amf3Reader::begin_value() {
  _elements = 0;
  _depth = 0;
  _cur_pos.clear();
  _cur_strings.clear();
  _scratch.clear();
  _keys.clear();
  if (_member_names.size() != _kept_names) _member_names.resize(_kept_names);
  _cur_first = _entries;
  _cur_first_string = _string_total;
  _cur_first_traits = _trait_total;
  _cur_traits.clear();
  _located_traits.clear();
  _names_floor = 0;
}

inline void Amf3Reader::end_value() {
  std::size_t n = static_cast<std::size_t>(_p - _base);
  if (_entries > _cur_first || !_cur_strings.empty()) {
    // A walk from a checkpoint never leaves its region: every region starts with one.
    const std::uint64_t at = _buf_at + _beg;
    if (_region_cut ||
        (++_since_checkpoint >= CHECKPOINT_EVERY && at - _checkpoints.back().at >= CHECKPOINT_BYTES)) {
      _checkpoints.push_back({at, _cur_first, _cur_first_string, _cur_first_traits});
      _since_checkpoint = 0;
      _region_cut = false;
    }
  }
  _beg += n;
}

const amf::Value& Amf3Reader::read() {
  for (;;) {
    if (_fill == _beg && !fill(1)) throw amf::EndOfStream();
    if (_capture) {
      // Everything before this value is in the file; the mapping moves only here, between values.
      try {
        std::span<const std::uint8_t> file = _capture->view();
        _file = file.data();
        _file_end = file.size();
      } catch (const CaptureError& e) {
        throw amf::Error(std::string("Cannot read back earlier values: ") + e.what());
      }
    }
    _arena.reset();
    begin_value();
    const auto strings_mark = _strings.size();
    const auto string_bytes_mark = _string_bytes.mark();
    const bool strings_full = _strings_full;
    const auto class_defs_mark = _class_defs.size();
    const bool traits_full = _traits_full;
    const auto kept_names_mark = _kept_names;
    const auto name_bytes_mark = _name_bytes.mark();
    _base = _in + _beg;
    _p = _base;
    _end = _in + _fill;
    try {
      PassGuard guard{*this};
      Decode d{*this};
      _result = walk(d);
      _pass_out = nullptr;  // the value is whole: what it passed through stays
    } catch (const NeedMore& more) {
      // Undo what the unfinished value added to the tables, then wait for the rest of it.
      _strings.resize(strings_mark);
      _string_bytes.rollback(string_bytes_mark);
      _strings_full = strings_full;
      _string_total = _cur_first_string;
      _class_defs.resize(class_defs_mark);
      _traits_full = traits_full;
      _trait_total = _cur_first_traits;
      _cur_traits.clear();
      _located_traits.clear();
      _kept_names = kept_names_mark;
      _name_bytes.rollback(name_bytes_mark);
      _entries = _cur_first;
      if (!fill(more.want)) throw amf::EndOfStream();
      continue;
    }
    end_value();
    return _result;
  }
}

bool Amf3Reader::scan(Scanned& out) {
  if (!_scanning) {
    // Resumed readers read these in place while this one goes on: they must never move. None
    // grows past its limit; a mapped capture has a checkpoint at most every CHECKPOINT_BYTES.
    _scanning = true;
    _strings.reserve(_limits.kept_strings);
    _class_defs.reserve(_limits.kept_traits);
    _checkpoints.reserve(static_cast<std::size_t>(_fill / CHECKPOINT_BYTES) + 2);
  }
  out = Scanned{};
  if (_fill == _beg || _input) return false;
  out.at = _buf_at + _beg;
  begin_value();
  _base = _in + _beg;
  _p = _base;
  _end = _in + _fill;
  try {
    Scan d{{}, *this, out};
    const std::uint8_t marker = *_p;
    walk(d);
    out.object = marker == 0x0A && !out.reference;
  } catch (const NeedMore&) {
    return false;
  }
  end_value();
  return true;
}

std::size_t Amf3Reader::resume_bytes() const {
  return (_strings.size() + _kept_names) * sizeof(Str) + _class_defs.size() * sizeof(ClassDef) +
         _string_bytes.bytes() + _name_bytes.bytes();
}

Amf3Reader::Resume Amf3Reader::resume_point() {
  Resume r;
  r._at = _buf_at + _beg;
  r._strings = _strings.data();
  r._kept_strings = _strings.size();
  r._string_bytes = _string_bytes_before + _string_bytes.bytes();
  r._string_total = _string_total;
  r._strings_full = _strings_full;
  r._class_defs = _class_defs.data();
  r._kept_traits = _class_defs.size();
  r._name_bytes = _name_bytes_before + _name_bytes.bytes();
  r._trait_total = _trait_total;
  r._traits_full = _traits_full;
  // Names are few and seldom new: handed out again until more are kept.
  if (!_names_handed || _names_handed->size() != _kept_names)
    _names_handed = std::make_shared<const std::vector<Str>>(_member_names.begin(),
                                                             _member_names.begin() + static_cast<std::ptrdiff_t>(_kept_names));
  r._names = _names_handed;
  r._entries = _entries;
  r._checkpoints = _checkpoints.data();
  r._checkpoint_count = _checkpoints.size();
  return r;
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
    if (!_input) return false;  // a mapped capture: all there is is there
    if (_cap - _fill < MIN_READ) make_room();
    std::uint8_t* dst = _buf.get() + _fill;
    std::size_t got = _input->read_some(dst, _cap - _fill);
    if (got == 0) return false;
    if (file_backed() && !_capture->append(dst, got)) {
      // Recording stopped (the capture says why). Decoding goes on: from here on the bytes of
      // earlier values are kept in memory, as without a capture, beginning with those the
      // writer had not put in the file yet (the input holds the rest).
      _degraded = true;
      _region_cut = true;
      keep_unwritten();
    }
    _fill += got;
  }
  return true;
}

void Amf3Reader::make_room() {
  const std::size_t held = _fill - _beg;
  const std::uint64_t at = _buf_at + _beg;
  if (file_backed()) {
    // The consumed bytes are in the capture: the one chunk is used again, grown only for a
    // value larger than it, and given back when such a value has passed.
    std::size_t cap = FILE_CHUNK;
    while (cap < held + MIN_READ) cap *= 2;
    if (_buf && _cap >= cap && _cap <= 4 * cap) {
      if (held) std::memmove(_buf.get(), _buf.get() + _beg, held);
    } else {
      Chunk next = new_chunk(cap);
      if (held) std::memcpy(next.get(), _buf.get() + _beg, held);
      _buf = std::move(next);
      _cap = cap;
    }
  } else {
    // A new chunk: the bytes not yet consumed move to it. Chunks grow with the stream, and
    // at least double for a value larger than the last one, so the input stays within about
    // twice the bytes that have actually arrived.
    std::size_t cap = std::clamp<std::size_t>(static_cast<std::size_t>(at / 8), READ_CHUNK, MAX_CHUNK);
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
      _region_bytes += _beg;
      _region_cut = true;
      forget_oldest();
    }
    _buf = std::move(next);
    _cap = cap;
  }
  _in = _buf.get();
  _buf_at = at;
  _beg = 0;
  _fill = held;
}

bool Amf3Reader::skip_through_zero() {
  for (;;) {
    const std::uint8_t* b = _in + _beg;
    const void* z = _fill > _beg ? std::memchr(b, 0, _fill - _beg) : nullptr;
    if (z) {
      _beg += static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - b) + 1;
      return true;
    }
    _beg = _fill;
    if (!fill(1)) return false;
  }
}

std::size_t Amf3Reader::retained_bytes() const {
  std::size_t archived = 0;
  for (const Region& r : _regions) archived += r.bytes.get_deleter().mapped ? r.bytes.get_deleter().mapped : r.size;
  std::size_t input = _buf ? (_buf.get_deleter().mapped ? _buf.get_deleter().mapped : _cap) : 0;
  return archived + input + _arena.capacity() + _scratch.capacity() * sizeof(amf::Member) +
         _keys.capacity() * sizeof(std::string_view) +
         (_strings.capacity() + _cur_strings.capacity() + _member_names.capacity()) * sizeof(Str) +
         _string_bytes.reserved() + _name_bytes.reserved() + _resumed_bytes.reserved() + (_class_defs.capacity() + _cur_traits.capacity()) * sizeof(ClassDef) +
         _regions.capacity() * sizeof(Region) + _checkpoints.capacity() * sizeof(Checkpoint) +
         _cur_pos.capacity() * sizeof(std::uint32_t) + _found.capacity() * sizeof(Remembered);
}

std::size_t Amf3Reader::index_bytes() const {
  return _checkpoints.capacity() * sizeof(Checkpoint) + _found.capacity() * sizeof(Remembered);
}

std::int32_t Amf3Reader::read_int_slowly() {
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

void Amf3Reader::too_deep() {
  throw amf::Error("Value nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
}

void Amf3Reader::too_many() {
  throw amf::Error("Value has more than " + std::to_string(MAX_ELEMENTS) + " elements");
}

void Amf3Reader::corrupt() { throw amf::Error("Corrupt object reference"); }

void Amf3Reader::unsupported(int marker) {
  throw amf::Error("Not supported or wrong amf type-marker: " + std::to_string(marker));
}

void Amf3Reader::bad_string_reference() { throw amf::Error("Undefined String reference"); }

// ---- Tables ----------------------------------------------------------------------------------

Amf3Reader::Str Amf3Reader::add_string(const std::uint8_t* bytes, std::uint32_t n) {
  Str raw{reinterpret_cast<const char*>(bytes), n, false};
  if (_replay > 0) return raw;  // read again: the table has it already
  ++_string_total;
  if (!_strings_full) {
    if (_strings.size() < _limits.kept_strings && _string_bytes_before + _string_bytes.bytes() + n + 4 <= _limits.kept_string_bytes) {
      bool plain = JsonText::plain(raw.s());
      const std::uint8_t* kept = plain ? _string_bytes.append_framed(bytes, n) : _string_bytes.append(bytes, n);
      Str s{reinterpret_cast<const char*>(kept), n, plain, true};
      _strings.push_back(s);
      return s;
    }
    _strings_full = true;  // from here on, no more strings are kept
  }
  _cur_strings.push_back(raw);
  return raw;
}

Amf3Reader::Str Amf3Reader::spilled_string(std::uint64_t index) {
  if (index >= _string_total) bad_string_reference();
  const std::uint64_t current = std::max<std::uint64_t>(_cur_first_string, _strings.size());
  if (index >= current) return _cur_strings[static_cast<std::size_t>(index - current)];
  Found f = locate(Find::STRING, index);
  return {reinterpret_cast<const char*>(f.at), f.size, false};
}

// Traits are kept, with their member names, up to the limits; past them (a writer that defines
// its classes again in every message reaches them in a long stream) the rest are read from the
// bytes of the value that brings them, and found again there when a later value refers to one.
bool Amf3Reader::add_traits(const ClassDef& def) {
  if (_replay > 0) return false;
  ++_trait_total;
  if (!_traits_full) {
    std::size_t name_bytes = 0;
    for (std::uint32_t k = 0; k < def.member_count; ++k) {
      const Str& name = _member_names[def.first_member + k];
      if (!name.kept) name_bytes += name.size + 4;
    }
    if (_class_defs.size() < _limits.kept_traits && _member_names.size() <= _limits.kept_member_names &&
        _name_bytes_before + _name_bytes.bytes() + name_bytes <= _limits.kept_name_bytes) {
      // The table outlives the bytes of names that are no kept strings: they get bytes of their own.
      for (std::uint32_t k = 0; k < def.member_count; ++k) {
        Str& name = _member_names[def.first_member + k];
        if (name.kept || name.size == 0) continue;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data);
        bool plain = JsonText::plain(name.s());
        const std::uint8_t* kept =
            plain ? _name_bytes.append_framed(bytes, name.size) : _name_bytes.append(bytes, name.size);
        name = {reinterpret_cast<const char*>(kept), name.size, plain, true};
      }
      _class_defs.push_back(def);
      _kept_names = _member_names.size();
      return true;
    }
    _traits_full = true;  // from here on, no more traits are kept
  }
  _cur_traits.push_back(def);  // its names stay in _member_names until the value ends
  return true;
}

ClassDef Amf3Reader::spilled_traits(std::uint64_t index, bool names, bool* located) {
  if (index >= _trait_total) throw amf::Error("Undefined traits reference");
  const std::uint64_t current = std::max<std::uint64_t>(_cur_first_traits, _class_defs.size());
  if (index >= current) return _cur_traits[static_cast<std::size_t>(index - current)];
  for (const auto& [i, def] : _located_traits)
    if (i == index) return def;
  // Read the definition again where it stands; its names are kept for the rest of this value.
  Found f = locate(Find::TRAITS, index);
  Rewind guard(*this);
  _p = f.at;
  _end = f.end;
  const std::int32_t h = read_int();
  if (!(h & 2) || !(h & 1) || (h >> 4) < 0) corrupt();
  if (!names) {
    ClassDef shape;
    shape.externalizable = (h & 4) != 0;
    shape.dyn = (h & 8) != 0;
    shape.member_count = static_cast<std::uint32_t>(h >> 4);
    return shape;
  }
  Decode d{*this};
  bool unused = false;
  ClassDef def = inline_traits(d, h, f.at, &unused);
  _located_traits.emplace_back(index, def);
  _names_floor = _member_names.size();
  *located = true;
  return def;
}

void Amf3Reader::describe(ClassDef& def) const {
  def.unique_members = def.member_count <= 64;
  if (!_pass_name.empty())
    for (std::uint32_t k = 0; k < def.member_count; ++k)
      if (_member_names[def.first_member + k].s() == _pass_name) def.pass_member = static_cast<std::int32_t>(k);
  for (std::uint32_t a = 0; def.unique_members && a < def.member_count; ++a)
    for (std::uint32_t b = a + 1; b < def.member_count; ++b)
      if (_member_names[def.first_member + a].s() == _member_names[def.first_member + b].s()) def.unique_members = false;
}

// ---- The object table and other earlier values -------------------------------------------------

void Amf3Reader::keep_unwritten() {
  const std::uint64_t from = _capture->written();
  if (from >= _buf_at) return;
  std::vector<std::uint8_t> lost = _capture->unwritten(from);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(lost.size(), _buf_at - from));
  if (n == 0) return;
  Chunk kept = new_chunk(n);
  std::memcpy(kept.get(), lost.data(), n);
  _regions.push_back({from, std::move(kept), n});
  _region_bytes += n;
  forget_oldest();
  _file_end = std::min(_file_end, from);
}

void Amf3Reader::file_through(std::uint64_t end) {
  if (!_file || !file_backed() || _file_end >= end) return;
  // Within the mapping made when this value began: the view does not move, only more of it is
  // written (the writer is at most a fraction of a second behind).
  const std::uint64_t n = std::min<std::uint64_t>(end, _capture->mapped());
  _file_end = std::min<std::uint64_t>(_capture->wait_written(n), _capture->mapped());
}

Amf3Reader::Span Amf3Reader::archived(std::uint64_t offset) const {
  if (offset >= _buf_at) return {_in + (offset - _buf_at), _in + _beg};  // still in the input
  if (!_regions.empty() && offset >= _regions.front().at) {
    auto r = std::upper_bound(_regions.begin(), _regions.end(), offset,
                              [](std::uint64_t at, const Region& reg) { return at < reg.at; });
    --r;
    return {r->bytes.get() + (offset - r->at), r->bytes.get() + r->size};
  }
  if (_file && offset < _file_end) {
    std::uint64_t end = std::min(_file_end, _buf_at + _beg);
    return {_file + offset, _file + end};
  }
  corrupt();
}

void Amf3Reader::forget_oldest() {
  if (_region_bytes <= _limits.kept_stream_bytes) return;
  std::size_t n = 0;
  std::uint64_t to = _forgotten_to;
  while (_region_bytes > _limits.kept_stream_bytes && n < _regions.size()) {
    if (_forgotten_to == 0 && n == 0) _forgotten_from = _regions[n].at;
    _region_bytes -= _regions[n].size;
    to = _regions[n].at + _regions[n].size;
    ++n;
  }
  if (n == 0) return;
  _regions.erase(_regions.begin(), _regions.begin() + static_cast<std::ptrdiff_t>(n));
  _forgotten_to = to;
  // Checkpoints into the bytes given back go with them.
  auto first = std::lower_bound(_checkpoints.begin(), _checkpoints.end(), _forgotten_from,
                                [](const Checkpoint& c, std::uint64_t at) { return c.at < at; });
  auto last = std::lower_bound(first, _checkpoints.end(), _forgotten_to,
                               [](const Checkpoint& c, std::uint64_t at) { return c.at < at; });
  _checkpoints.erase(first, last);
}

void Amf3Reader::forgotten() const {
  throw amf::Error("Reference to a value more than " + std::to_string(_limits.kept_stream_bytes >> 20) +
                   " MiB back in a stream no capture records: the reader keeps no more of it");
}

Amf3Reader::Found Amf3Reader::found_at(std::uint64_t offset, std::uint32_t size) {
  if (offset >= _forgotten_from && offset < _forgotten_to) forgotten();
  // The walk or the replay reads the file up to the current value.
  if (offset < _buf_at) file_through(_buf_at + _beg);
  Span area = archived(offset);
  return {area.from, area.end, size};
}

Amf3Reader::Found Amf3Reader::locate(Find what, std::uint64_t index) {
  // A value referred to once is often referred to again (a player sends the same object many
  // times): where it starts is remembered.
  const std::uint64_t key = index << 2 | static_cast<std::uint64_t>(what);
  auto slot = [&]() -> Remembered& {
    return _found[static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 40) & (_found.size() - 1)];
  };
  if (const Remembered& seen = slot(); seen.key == key) return found_at(seen.at, seen.size);
  if (++_found_misses > _found.size() && _found.size() < MAX_FOUND_SLOTS) grow_found();
  // A search may need traits that are themselves found again by a search: not without end.
  if (_searches >= MAX_DEPTH) throw amf::Error("Definitions refer back too deeply");
  ++_searches;
  struct Done {
    int& n;
    ~Done() { --n; }
  } done{_searches};
  auto first = [what](const Checkpoint& c) {
    return what == Find::OBJECT ? c.first_object : what == Find::STRING ? c.first_string : c.first_traits;
  };
  auto before = [&](std::uint64_t i, const Checkpoint& c) { return i < first(c); };
  const Checkpoint* it = std::upper_bound(_checkpoints.data(), _checkpoints.data() + _checkpoints.size(), index, before);
  if (it == _checkpoints.data()) {
    // Resumed: the value is older than this reader's first, where the reader resumed from knows it.
    it = std::upper_bound(_shared_checkpoints, _shared_checkpoints + _shared_checkpoint_count, index, before);
    if (it == _shared_checkpoints) {
      if (_forgotten_to > 0) forgotten();
      corrupt();
    }
  }
  --it;
  Found area = found_at(it->at, 0);
  Rewind guard(*this);
  _p = area.at;
  _end = area.end;
  Locate l{{}, *this, what, index, it->first_object, it->first_string, it->first_traits};
  while (_p < _end && !l.found) walk(l);
  if (!l.found) {
    if (it->at < _forgotten_to) forgotten();
    corrupt();
  }
  slot() = {key, it->at + static_cast<std::uint64_t>(l.found - area.at), l.found_size};
  return {l.found, area.end, l.found_size};
}

void Amf3Reader::grow_found() {
  std::vector<Remembered> old(_found.size() * 2);
  old.swap(_found);
  _found_misses = 0;
  for (const Remembered& r : old)
    if (r.key != ~std::uint64_t(0))
      _found[static_cast<std::size_t>((r.key * 0x9E3779B97F4A7C15ull) >> 40) & (_found.size() - 1)] = r;
}

// A reference header (low bit 0) into the object table. A reference to a value whose reading has
// begun and not ended would make a value contain itself: for an array that is still a placeholder
// (null); for anything else it is an error, as such a value has no finite form.
bool Amf3Reader::referenced(std::int32_t header, bool byte_array, Target* target) {
  std::int64_t signed_index = header >> 1;
  std::uint64_t index = signed_index < 0 ? ~std::uint64_t(0) : static_cast<std::uint64_t>(signed_index);
  for (const Active* it = _active + _depth; it-- != _active;) {
    if (it->index == index) {
      if (it->is_array) return false;
      throw amf::Error("Value contains itself (object reference " + std::to_string(index) + ")");
    }
  }
  if (index >= _entries) {
    if (byte_array) throw amf::Error("Undefined String reference");
    return false;
  }
  if (index >= _cur_first) {
    *target = {_base + _cur_pos[static_cast<std::size_t>(index - _cur_first)], _in + _fill, index};
    return true;
  }
  Found f = locate(Find::OBJECT, index);
  *target = {f.at, f.end, index};
  return true;
}

amf::Value Amf3Reader::reference(std::int32_t header, bool byte_array) {
  Target at;
  if (!referenced(header, byte_array, &at)) return amf::Value::null();
  return replay(at.at, at.limit, at.index);
}

amf::Value Amf3Reader::replay(const std::uint8_t* at, const std::uint8_t* limit, std::uint64_t index) {
  Rewind guard(*this);
  _p = at;
  _end = limit;
  _replay_next = index;
  Decode d{*this};
  return walk(d);
}

// A dynamic member of the pass-through name. The sink chooses from the members before it, so
// it is handed over only while no member follows (see take_back), and never when it repeats an
// earlier name (it would replace that member where it stands).
template <class O>
void Amf3Reader::pass_dynamic(O& o, const Str& key) {
  Decode d{*this};
  const std::size_t n = _scratch.size() - o.base;
  o.pass_over = true;  // one member at most is handed over
  bool repeats = _pass_out != nullptr;
  for (std::size_t k = o.base; !repeats && n <= 64 && k < _scratch.size(); ++k) repeats = same_name(_scratch[k].key, key.s());
  if (repeats) {
    d.put(o, key, walk(d));
    return;
  }
  const std::uint8_t* at = _p;
  const std::uint64_t entry = _entries;
  amf::Value v = pass(_scratch.data() + o.base, static_cast<std::uint32_t>(n));
  if (v.framed & amf::Value::PASSED) {
    o.passed = true;
    o.pass_slot = _scratch.size();
    o.pass_at = at;
    o.pass_entry = entry;
  }
  d.put(o, key, v);
}

// Another member follows the one handed over: the sink chose without it. What was written goes,
// and the member is decoded again from its bytes, as it would have been without a sink.
template <class O>
void Amf3Reader::take_back(O& o) {
  o.passed = false;
  _pass_out->truncate(_pass_mark);
  _pass_out = nullptr;
  const std::size_t elements = _elements;
  amf::Value v = replay(o.pass_at, _p, o.pass_entry);
  _elements = elements;
  amf::Member& m = _scratch[o.pass_slot];
  v.framed |= static_cast<std::uint8_t>(m.value.framed & amf::Value::FRAMED_KEY);
  m.value = v;
}

// The pass-through member: the sink says where its JSON goes, and it is written there from the
// bytes, exactly as writing its decoded value would.
amf::Value Amf3Reader::pass(const amf::Member* before, std::uint32_t count) {
  bool comma = false;
  JsonText* out = _sink->json_target(before, count, &comma);
  if (!out) {
    Decode d{*this};
    return walk(d);
  }
  _pass_out = out;
  _pass_mark = out->size();
  if (comma) out->put(',');
  // Kept until the whole top-level value is read: if it is given up, even after this member,
  // what was written here goes, or reading it again would write it twice.
  Transcode t{*this, *out};
  walk(t);
  amf::Value v;
  v.framed = amf::Value::PASSED;
  return v;
}

}  // namespace ingest
