// Pull decoder for a connection's AMF3 stream: one complete top-level value per read.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "ingest/JsonText.h"
#include "ingest/amf/Arena.h"
#include "ingest/amf/ByteStore.h"
#include "ingest/amf/Error.h"
#include "ingest/amf/Value.h"
#include "sys/ByteSource.h"

namespace ingest {

// Gives back the memory of one of the decoder's input chunks.
struct ChunkFree {
  std::size_t mapped = 0;  // bytes mapped; 0 when from malloc
  void operator()(std::uint8_t* p) const;
};

// A traits definition: the sealed member names of a class, in stream order.
struct ClassDef {
  std::string_view class_name;
  std::uint32_t first_member = 0;  // index into the decoder's member-name list
  std::uint32_t member_count = 0;
  bool externalizable = false;
  bool dyn = false;
  bool unique_members = false;  // no two sealed names alike, so members need no de-duplication
  std::int32_t pass_member = -1;  // index of the sealed member named as the pass-through one
};

// Takes the value of one named member of top-level objects as JSON, written straight from the
// stream's bytes, when the members read before it say that is wanted.
class JsonMemberSink {
 public:
  virtual ~JsonMemberSink() = default;
  // Where to write the member's value, given the members of its object read before it; null to
  // have it decoded as usual. Sets *comma when a comma must come first.
  virtual JsonText* json_target(const amf::Member* before, std::uint32_t count, bool* comma) = 0;
};

// The reference tables live as long as the connection. Strings and traits are kept decoded (a
// stream has few). The object table grows with every array, object, vector, date and byte array
// of the stream, so it keeps no decoded values: it keeps the bytes those values arrived in, and a
// reference is answered by decoding the referenced value again from its bytes.
//
// Values are decoded from bytes already received. When a value is not complete yet, the decoder
// undoes what that value added to the tables, waits for more input and decodes it again; so a
// value arriving in pieces costs at most a few re-reads, and nothing is ever allocated from a
// count or length that the bytes received do not back.
class Amf3Reader {
 public:
  static constexpr std::size_t MAX_VALUE_BYTES = 64u << 20;  // one top-level value
  static constexpr int MAX_DEPTH = 64;                       // nesting of lists, maps, vectors
  static constexpr std::size_t MAX_ELEMENTS = 1u << 21;      // decoded elements of one value

  explicit Amf3Reader(sys::ByteSource& input);
  Amf3Reader(const Amf3Reader&) = delete;
  Amf3Reader& operator=(const Amf3Reader&) = delete;

  // Reads one top-level value. It stays valid until the next call. Throws amf::EndOfStream when
  // the input ends (also in the middle of a value) and amf::Error when the bytes are not valid.
  const amf::Value& read();

  // From now on, the sealed member `name` of a top-level object may be handed to `sink` as JSON
  // instead of being decoded; the object then holds a null marked amf::Value::PASSED in its place.
  // Set it before the first read: traits already defined are not looked at again.
  void pass_through(std::string_view name, JsonMemberSink* sink) {
    _pass_name = name;
    _sink = sink;
  }

  // Consumes the input up to and including the next zero byte; false if the stream ends first.
  // Used after a policy-file request (a text that ends with a zero byte) was recognised.
  bool skip_through_zero();

  // The format's own steps, each reading what follows its marker at the current position.
  amf::Value readWithCode(int marker);
  amf::Value readAmf3Vector(int marker);
  amf::Value readAmf3ByteArray();
  amf::Value readAmf3Date();
  std::string_view readAmf3String();
  std::int32_t readAmf3Int();
  amf::Value readAmf3Array();
  amf::Value readAmf3Object();

  // Sizes of the reference tables, and the bytes the decoder holds for them and for its buffers.
  std::size_t string_count() const { return _strings.size(); }
  std::size_t class_def_count() const { return _class_defs.size(); }
  std::uint64_t object_count() const { return _entries; }
  std::size_t retained_bytes() const;

 private:
  // A text as the string table holds it: framed when stored as `,"text":` (see amf::Value).
  struct Str {  // 16 bytes, so the tables index without a multiply
    const char* data = nullptr;
    std::uint32_t size = 0;
    bool framed = false;
    std::string_view s() const { return {data, size}; }
  };
  // A text: by reference into the table (inline here, the common case) or new.
  Str read_str() {
    std::int32_t h = read_int();
    if (h & 1) return new_str(h);
    auto index = static_cast<std::uint32_t>(h) >> 1;  // a negative header gives an index out of range
    if (index >= _strings.size()) bad_string_reference();
    return _strings[index];
  }
  Str new_str(std::int32_t header);
  [[noreturn, gnu::cold]] void bad_string_reference();

  struct NeedMore {
    std::size_t want;  // bytes from the start of the top-level value that must be there
  };
  struct Active {
    std::uint64_t index;
    bool is_array;
  };
  struct Checkpoint {
    std::uint64_t at;     // stream offset of a top-level value
    std::uint64_t first;  // object-table index of its first entry
  };
  // Input chunks: small ones from malloc; from HUGE_CHUNK up mapped on their own and aligned,
  // so that the kernel can back them with huge pages (one fault per 2 MiB instead of 512).
  using Chunk = std::unique_ptr<std::uint8_t[], ChunkFree>;
  static constexpr std::size_t HUGE_CHUNK = 2u << 20;
  static Chunk new_chunk(std::size_t size);
  struct Region {
    std::uint64_t at;  // stream offset of the region's first byte
    Chunk bytes;
    std::size_t size;
  };

  void need(std::size_t n) {
    if (static_cast<std::size_t>(_end - _p) < n) underflow(n);
  }
  [[noreturn]] void underflow(std::size_t n);
  std::uint8_t u8() {
    need(1);
    return *_p++;
  }
  // Integers and texts, most of a stream's scalars, are read here without a call.
  amf::Value read_value() {
    std::uint8_t marker = u8();
    if (marker == 0x04) return amf::Value::integer(read_int());
    if (marker == 0x06) return text_value(read_str());
    return readWithCode(marker);
  }
  static amf::Value text_value(const Str& s) {
    amf::Value v = amf::Value::string(s.s());
    v.framed = s.framed ? amf::Value::FRAMED_TEXT : 0;
    return v;
  }
  // The variable-length 29-bit integer; when four bytes are at hand, without a check per byte.
  std::int32_t read_int() {
    if (_end - _p < 4) return readAmf3Int();
    std::uint32_t b = _p[0];
    if (!(b & 0x80)) {
      _p += 1;
      return static_cast<std::int32_t>(b);
    }
    std::uint32_t r = b & 0x7F;
    b = _p[1];
    if (!(b & 0x80)) {
      _p += 2;
      return static_cast<std::int32_t>((r << 7) | b);
    }
    r = (r << 7) | (b & 0x7F);
    b = _p[2];
    if (!(b & 0x80)) {
      _p += 3;
      return static_cast<std::int32_t>((r << 7) | b);
    }
    r = (r << 7) | (b & 0x7F);
    r = (r << 8) | _p[3];
    _p += 4;
    if (r & 0x10000000u) r |= 0xE0000000u;
    return static_cast<std::int32_t>(r);
  }

  std::uint64_t enter(const std::uint8_t* at, bool is_array) {
    if (++_depth > MAX_DEPTH) too_deep();
    std::uint64_t index;
    if (_replay > 0) {
      index = _replay_next++;
    } else {
      index = _entries++;
      _cur_pos.push_back(static_cast<std::uint32_t>(at - _base));
    }
    _active[_depth - 1] = {index, is_array};
    return index;
  }
  void leave() { --_depth; }
  void count_elements(std::size_t n) {
    _elements += n;
    if (_elements > MAX_ELEMENTS) too_many();
  }
  [[noreturn, gnu::cold]] void too_deep();
  [[noreturn, gnu::cold]] void too_many();
  amf::Value reference(std::int32_t header, bool byte_array);
  amf::Value replay(const std::uint8_t* at, const std::uint8_t* limit, std::uint64_t index);
  const std::uint8_t* locate_archived(std::uint64_t index, const std::uint8_t** limit);
  bool skip_value(std::uint64_t& next, std::uint64_t target, const std::uint8_t** found);
  bool skip_string();

  bool fill(std::size_t want);

  // Whatever an unfinished value wrote of a pass-through member goes when the value is given up.
  struct PassGuard {
    Amf3Reader& r;
    ~PassGuard() {
      if (r._pass_out) r._pass_out->truncate(r._pass_mark);
      r._pass_out = nullptr;
    }
  };
  amf::Value pass(const amf::Member* before, std::uint32_t count);
  void transcode(JsonText& out);
  bool transcode_object(JsonText& out);
  bool transcode_vector(int marker, JsonText& out);

  sys::ByteSource& _input;

  // Input buffer: bytes [_beg, _fill) are received and not yet consumed; _buf[0] is the byte at
  // stream offset _buf_at.
  Chunk _buf;
  std::size_t _cap = 0, _beg = 0, _fill = 0;
  std::uint64_t _buf_at = 0;

  // Cursor of the value being decoded (or replayed).
  const std::uint8_t* _base = nullptr;
  const std::uint8_t* _p = nullptr;
  const std::uint8_t* _end = nullptr;
  int _replay = 0;
  std::uint64_t _replay_next = 0;
  int _depth = 0;
  std::size_t _elements = 0;

  // String table (non-empty strings), their bytes kept in _string_bytes.
  std::vector<Str> _strings;
  amf::ByteStore _string_bytes{64 * 1024};
  // Traits table.
  std::vector<ClassDef> _class_defs;
  std::vector<Str> _member_names;

  // Object table: a count; the stream's consumed bytes, kept in the chunks they were read into
  // (the regions, in stream order); a sparse index of top-level values; where the entries of
  // the current value begin.
  std::uint64_t _entries = 0;
  std::uint64_t _cur_first = 0;
  std::vector<std::uint32_t> _cur_pos;
  Active _active[MAX_DEPTH];  // the values being read, outermost first: _depth of them
  std::vector<Region> _regions;
  std::vector<Checkpoint> _checkpoints;
  unsigned _since_checkpoint = 0;
  bool _region_cut = true;  // a region ended since the last checkpoint

  std::string_view _pass_name;
  JsonMemberSink* _sink = nullptr;
  JsonText* _pass_out = nullptr;  // written to by the value being read, and its size before
  std::size_t _pass_mark = 0;

  amf::Arena _arena;
  std::vector<amf::Member> _scratch;
  amf::Value _result;
};

}  // namespace ingest
