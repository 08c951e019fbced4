/*
 * Steps through AMF3 bytes without building values, and turns a decoded stream back into AMF3 in a
 * chosen shape. The walker moves one cursor forward through mutually recursive calls, while its
 * string, object and traits counts grow in stream order so that later references can be checked
 * against them. The rewriter pulls values from the reader one at a time and recurses through each
 * into a single writer, whose object numbering lets a repeated call stack point back to its first
 * copy.
 */
#include "bench/ingest/DecodePeers.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ingest/Amf3Reader.h"
#include "sys/MemorySource.h"
#include "tools/feed/Amf3Writer.h"

namespace bench {

// ---- Walker ------------------------------------------------------------------------------------

void Walker::bad(const char* what) { throw std::runtime_error(std::string("walker: ") + what); }

// Compares n with the bytes left instead of forming _p + n, so a huge length cannot push the
// pointer beyond the buffer before the test.
void Walker::need(std::size_t n) const {
  if (static_cast<std::size_t>(_end - _p) < n) bad("value runs past the end");
}

// The first three bytes give seven bits each, the high bit meaning that more follow; a fourth
// gives all eight, 29 bits in total. Bytes 81 00 give 1, then 1 << 7 | 0 = 128.
std::uint32_t Walker::u29() {
  std::uint32_t r = 0;
  for (int k = 0; k < 3; ++k) {
    need(1);
    std::uint8_t b = *_p++;
    r = (r << 7) | (b & 0x7F);
    if (!(b & 0x80)) return r;
  }
  need(1);
  return (r << 8) | *_p++;
}

void Walker::string() {
  std::uint32_t h = u29();
  if (!(h & 1)) {
    if ((h >> 1) >= _strings) bad("string reference out of range");
    return;
  }
  std::size_t n = h >> 1;
  // The empty string takes no slot in the table; counting it would let out-of-range references
  // pass.
  if (n == 0) return;
  need(n);
  _p += n;
  ++_strings;
}

// The tables are not cleared here, so each stream needs a fresh Walker. An empty stream returns 0.
std::size_t Walker::walk(const std::uint8_t* data, std::size_t size) {
  _p = data;
  _end = data + size;
  std::size_t n = 0;
  while (_p < _end) {
    value(0);
    ++n;
  }
  return n;
}

// Integers and strings are handled here because they cannot nest, so they skip the depth test;
// other markers go on to value_marked.
inline void Walker::value(int depth) {
  need(1);
  std::uint8_t marker = *_p++;
  if (marker == 0x04) {
    u29();
    return;
  }
  if (marker == 0x06) {
    string();
    return;
  }
  value_marked(marker, depth);
}

void Walker::value_marked(std::uint8_t marker, int depth) {
  if (depth > 64) bad("nested too deep");
  if (marker <= 0x03) return;
  if (marker == 0x05) {
    need(8);
    _p += 8;
    return;
  }
  if (marker > 0x10 || marker == 0x07 || marker == 0x0B) bad("unknown marker");
  std::uint32_t h = u29();
  // An object (0x0A) passes this test by and gets the same one after the switch.
  if (!(h & 1) && marker != 0x0A) {
    if ((h >> 1) >= _objects) bad("object reference out of range");
    return;
  }
  std::size_t count = h >> 1;
  switch (marker) {
    case 0x08:
      ++_objects;
      need(8);
      _p += 8;
      return;
    case 0x0C:
      ++_objects;
      need(count);
      _p += count;
      return;
    case 0x09:
      // Counted before its contents are walked, since a nested value may refer back to the array
      // that holds it.
      ++_objects;
      // Named members come first, ending at an inline empty key (header 01). A header of 00 is a
      // reference to string 0, not the end.
      for (;;) {
        std::uint32_t kh = u29();
        if (!(kh & 1)) {
          if ((kh >> 1) >= _strings) bad("string reference out of range");
        } else if ((kh >> 1) == 0) {
          break;
        } else {
          need(kh >> 1);
          _p += kh >> 1;
          ++_strings;
        }
        value(depth + 1);
      }
      // Every value takes at least one byte, so a count above the bytes left fails before the loop
      // starts.
      need(count);
      for (std::size_t k = 0; k < count; ++k) value(depth + 1);
      return;
    case 0x0D:
    case 0x0E:
    case 0x0F: {
      ++_objects;
      const std::size_t width = marker == 0x0F ? 8 : 4;
      need(1);
      ++_p;
      if (count > static_cast<std::size_t>(_end - _p) / width) bad("vector runs past the end");
      _p += count * width;
      return;
    }
    case 0x10:
      ++_objects;
      need(1);
      ++_p;
      string();
      need(count);
      for (std::size_t k = 0; k < count; ++k) value(depth + 1);
      return;
    default:
      break;
  }
  // An object.
  if (!(h & 1)) {
    if ((h >> 1) >= _objects) bad("object reference out of range");
    return;
  }
  Traits t;
  if (!(h & 2)) {
    if ((h >> 2) >= _traits.size()) bad("traits reference out of range");
    // Copied, not referenced: walking the members can append to _traits and move its storage.
    t = _traits[h >> 2];
  } else {
    if (h & 4) bad("externalizable object");
    // Header 0x23 is binary 100011: inline object, inline traits, not dynamic, and 0x23 >> 4 = 2
    // sealed members.
    t = {h >> 4, (h & 8) != 0};
    string();
    need(t.members);
    for (std::uint32_t k = 0; k < t.members; ++k) string();
    // Added before the member values are walked, so that nested objects can already refer to these
    // traits.
    _traits.push_back(t);
  }
  ++_objects;
  need(t.members);
  for (std::uint32_t k = 0; k < t.members; ++k) value(depth + 1);
  if (t.dyn) {
    for (;;) {
      std::uint32_t kh = u29();
      if (!(kh & 1)) {
        if ((kh >> 1) >= _strings) bad("string reference out of range");
      } else if ((kh >> 1) == 0) {
        break;
      } else {
        need(kh >> 1);
        _p += kh >> 1;
        ++_strings;
      }
      value(depth + 1);
    }
  }
}

// ---- Rewriting a stream ----------------------------------------------------------------------

namespace {

struct Rewriter {
  feed::Amf3Writer w;
  bool dynamic_envelope;
  bool references;
  Rewritten& out;
  std::unordered_map<std::string, std::uint32_t> sent_stacks;
  std::vector<std::string> keys;

  bool int_list(const amf::Value& v) {
    // An empty list has no element type to go by and stays an array, so an empty call stack is not
    // counted in stacks.
    if (!v.is_list() || v.size == 0) return false;
    for (const amf::Value& e : v)
      if (e.kind != amf::Kind::Int) return false;
    return true;
  }

  void vector(const amf::Value& v, bool stack) {
    std::vector<std::uint32_t> items;
    for (const amf::Value& e : v) items.push_back(static_cast<std::uint32_t>(e.i));
    if (stack) {
      ++out.stacks;
      // The raw bytes of the items form the key, so two stacks match only with the same values in
      // the same order.
      std::string key(reinterpret_cast<const char*>(items.data()), items.size() * 4);
      if (references) {
        auto found = sent_stacks.find(key);
        if (found != sent_stacks.end()) {
          ++out.references;
          w.write_object_reference(feed::Amf3Writer::VECTOR_UINT_MARKER, found->second);
          return;
        }
        // Taken before the vector is written, when the count of objects so far equals the index
        // the vector is about to get.
        sent_stacks.emplace(std::move(key), static_cast<std::uint32_t>(w.object_count()));
      }
    }
    w.write_vector_uint(items);
  }

  // The key only serves to recognise a call stack; list elements and top-level values pass an
  // empty one.
  void value(const amf::Value& v, std::string_view key) {
    switch (v.kind) {
      case amf::Kind::Null:
        w.write_null();
        return;
      case amf::Kind::Bool:
        w.write_bool(v.b);
        return;
      case amf::Kind::Int:
        w.write_int(v.i);
        return;
      case amf::Kind::Double:
        w.write_double(v.d);
        return;
      case amf::Kind::Text:
        w.write_string(v.as_text());
        return;
      case amf::Kind::Date:
        w.write_date(v.d);
        return;
      case amf::Kind::Bytes:
        w.write_byte_array(std::vector<std::uint8_t>(v.bytes, v.bytes + v.size));
        return;
      case amf::Kind::List:
        if (int_list(v)) {
          vector(v, key == "callstack");
          return;
        }
        w.begin_array(v.size);
        for (const amf::Value& e : v) value(e, {});
        return;
      case amf::Kind::Map:
        if (dynamic_envelope) {
          w.begin_object("", {}, true);
          for (std::uint32_t k = 0; k < v.size; ++k) {
            w.write_member_name(v.members[k].key);
            value(v.members[k].value, v.members[k].key);
          }
          w.end_dynamic_members();
        } else {
          std::vector<std::string> names;
          for (std::uint32_t k = 0; k < v.size; ++k) names.emplace_back(v.members[k].key);
          // Sealed form: all names go out ahead of the values, which must follow in the same
          // order.
          w.begin_object("", names);
          for (std::uint32_t k = 0; k < v.size; ++k) value(v.members[k].value, v.members[k].key);
        }
        return;
    }
  }
};

}  // namespace

// Reads until EndOfStream, the normal way out; other exceptions reach the caller. The bytes are
// taken from the writer only after the last value.
Rewritten rewrite(const std::vector<std::uint8_t>& stream, bool dynamic_envelope, bool references) {
  Rewritten out;
  Rewriter rw{{}, dynamic_envelope, references, out, {}, {}};
  sys::MemorySource src(stream);
  ingest::Amf3Reader reader(src);
  for (;;) {
    try {
      rw.value(reader.read(), {});
    } catch (const amf::EndOfStream&) {
      break;
    }
  }
  out.bytes = rw.w.take_bytes();
  return out;
}

}  // namespace bench
