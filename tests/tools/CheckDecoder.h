// A minimal AMF3 decoder for the tests: reads back what the feed's encoder writes, tables included.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/BigEndian.h"

namespace feedtest {

// `kind` says which field is filled: `i` for BOOL and INT, `d` for DOUBLE and DATE, and `text`,
// `list` or `map` for the others. Undefined and null both read as NUL.
struct CheckValue {
  enum class Kind { NUL, BOOL, INT, DOUBLE, TEXT, DATE, BYTES, LIST, MAP } kind = Kind::NUL;
  std::int64_t i = 0;
  double d = 0;
  std::string text;  // also the bytes of a ByteArray
  std::vector<CheckValue> list;
  std::map<std::string, CheckValue> map;

  bool has(const std::string& key) const { return map.count(key) > 0; }
  const CheckValue& at(const std::string& key) const { return map.at(key); }
  double number() const { return kind == Kind::INT ? double(i) : d; }
};

// Values must be read in order from the start, since the string, traits and object tables grow
// with the reading and later references index into them.
class CheckDecoder {
 public:
  // Without `keep_objects`, complex values are counted but not kept for references to them: a
  // long stream reads in little memory, and a reference into it fails the read.
  explicit CheckDecoder(const std::vector<std::uint8_t>& bytes, bool keep_objects = true)
      : _bytes(bytes), _keep_objects(keep_objects) {}

  bool at_end() const { return _pos >= _bytes.size(); }
  std::size_t position() const { return _pos; }

  CheckValue read() { return read_with(byte()); }

  std::size_t strings() const { return _strings.size(); }
  std::size_t traits() const { return _traits.size(); }
  std::size_t objects() const { return _object_count; }

 private:
  struct Traits {
    std::vector<std::string> members;
    bool dynamic = false;
  };

  std::uint8_t byte() {
    if (_pos >= _bytes.size()) throw std::runtime_error("end of stream");
    return _bytes[_pos++];
  }
  const std::uint8_t* take(std::size_t n) {
    // Compares with what is left, so a huge `n` cannot overflow a sum; `_pos` never passes the
    // end, so the subtraction does not wrap.
    if (_bytes.size() - _pos < n) throw std::runtime_error("end of stream");
    const std::uint8_t* p = _bytes.data() + _pos;
    _pos += n;
    return p;
  }
  // The first three bytes give 7 bits each and go on while the top bit is set; a fourth gives all
  // 8. So 0x81 0x00 is 1 * 128 + 0 = 128. Bit 28 is the sign: FF FF FF FF becomes -1.
  std::int32_t u29() {
    std::uint32_t v = 0;
    for (int i = 0; i < 3; ++i) {
      std::uint8_t b = byte();
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) return std::int32_t(v);
    }
    v = (v << 8) | byte();
    if (v & 0x10000000) v |= 0xE0000000;
    return std::int32_t(v);
  }
  std::string string_body() {
    std::int32_t h = u29();
    // The low bit tells an inline string from a reference: 0x07 means 3 bytes follow, 0x02 means
    // string 1.
    if (!(h & 1)) return _strings.at(std::size_t(h >> 1));
    std::size_t n = std::size_t(h >> 1);
    // The empty string takes no slot; storing it would shift the indexes of later strings.
    if (n == 0) return {};
    const std::uint8_t* p = take(n);
    _strings.emplace_back(reinterpret_cast<const char*>(p), n);
    return _strings.back();
  }
  // Complex values register their slot before their contents, as the format numbers them.
  std::size_t reserve() {
    if (_keep_objects) _objects.emplace_back();
    return _object_count++;
  }
  void keep(std::size_t slot, const CheckValue& v) {
    // Until this runs, a reference from inside the value to the value itself finds only the NUL
    // placeholder.
    if (_keep_objects) _objects[slot] = v;
  }
  CheckValue read_with(std::uint8_t marker) {
    CheckValue v;
    switch (marker) {
      case 0x00:
      case 0x01: return v;
      case 0x02:
      case 0x03: v.kind = CheckValue::Kind::BOOL; v.i = marker == 0x03; return v;
      case 0x04: v.kind = CheckValue::Kind::INT; v.i = u29(); return v;
      case 0x05: v.kind = CheckValue::Kind::DOUBLE; v.d = sys::load_be_double(take(8)); return v;
      case 0x06: v.kind = CheckValue::Kind::TEXT; v.text = string_body(); return v;
      default: break;
    }
    std::int32_t h = u29();
    if (!(h & 1)) return _objects.at(std::size_t(h >> 1));
    // An object's header holds traits bits instead of a count, and its slot is taken only after
    // the traits are read.
    if (marker == 0x0A) return read_object(h);
    std::size_t slot = reserve();
    std::size_t count = std::size_t(h >> 1);
    switch (marker) {
      case 0x08: v.kind = CheckValue::Kind::DATE; v.d = sys::load_be_double(take(8)); break;
      case 0x09:
        v.kind = CheckValue::Kind::LIST;
        // 0x01 is the empty name that ends the array's named part at once; an array with named
        // members is refused.
        if (byte() != 0x01) throw std::runtime_error("associative array");
        for (std::size_t k = 0; k < count; ++k) v.list.push_back(read());
        break;
      case 0x0C: v.kind = CheckValue::Kind::BYTES; v.text.assign(reinterpret_cast<const char*>(take(count)), count); break;
      case 0x0D:
      case 0x0E:
      case 0x0F:
      case 0x10: {
        v.kind = CheckValue::Kind::LIST;
        byte();  // fixed-length flag
        if (marker == 0x10) string_body();
        // `count` comes from the stream, so the reservation is capped by the bytes left; an
        // element takes at least one.
        v.list.reserve(std::min<std::size_t>(count, _bytes.size() - _pos));
        for (std::size_t k = 0; k < count; ++k) {
          CheckValue e;
          if (marker == 0x10) {
            e = read();
          } else if (marker == 0x0F) {
            e.kind = CheckValue::Kind::DOUBLE;
            e.d = sys::load_be_double(take(8));
          } else {
            e.kind = CheckValue::Kind::INT;
            std::uint32_t raw = sys::load_be32(take(4));
            // FF FF FF FF is -1 in a Vector.<int> and 4294967295 in a Vector.<uint>.
            e.i = marker == 0x0D ? std::int64_t(std::int32_t(raw)) : std::int64_t(raw);
          }
          v.list.push_back(std::move(e));
        }
        break;
      }
      default: throw std::runtime_error("unexpected marker " + std::to_string(marker));
    }
    keep(slot, v);
    return v;
  }
  // Above the inline flag, `h` holds 2 for inline traits, 4 for externalizable, 8 for dynamic,
  // then the member count. 0x13 defines traits with one sealed member, 0x1B the same but dynamic,
  // and 0x01 refers to traits 0.
  CheckValue read_object(std::int32_t h) {
    Traits t;
    if (!(h & 2)) {
      t = _traits.at(std::size_t(h >> 2));
    } else {
      if (h & 4) throw std::runtime_error("externalizable");
      t.dynamic = (h & 8) != 0;
      // The name is dropped but must go through string_body(), because it takes a string slot.
      string_body();  // class name
      for (std::int32_t k = 0; k < (h >> 4); ++k) t.members.push_back(string_body());
      _traits.push_back(t);
    }
    std::size_t slot = reserve();
    CheckValue v;
    v.kind = CheckValue::Kind::MAP;
    for (const auto& m : t.members) v.map[m] = read();
    if (t.dynamic)
      for (std::string name = string_body(); !name.empty(); name = string_body()) v.map[name] = read();
    keep(slot, v);
    return v;
  }

  // Held by reference: the caller keeps the bytes alive for as long as the decoder reads.
  const std::vector<std::uint8_t>& _bytes;
  std::size_t _pos = 0;
  std::vector<std::string> _strings;
  std::vector<Traits> _traits;
  bool _keep_objects;
  std::vector<CheckValue> _objects;
  std::size_t _object_count = 0;
};

}  // namespace feedtest
