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

class CaptureFile;

// Gives back the memory of one of the decoder's input chunks.
struct ChunkFree {
  std::size_t mapped = 0;  // bytes mapped; 0 when from malloc
  void operator()(std::uint8_t* p) const;
};

// A traits definition: the sealed member names of a class, in stream order.
struct ClassDef {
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

// How much of the string and traits tables the decoder keeps in memory. A telemetry stream stays
// far below these, unless its writer starts its tables afresh with every message and so defines
// its strings and traits again each time (still valid AMF3: the tables then only grow). Strings
// and traits beyond their limits are found again in the stream's bytes when a reference asks for
// one, so what the tables hold at a time stays bounded however long the stream runs.
struct Amf3Limits {
  std::size_t kept_strings = std::size_t(1) << 20;
  std::size_t kept_string_bytes = std::size_t(32) << 20;
  std::size_t kept_traits = std::size_t(1) << 16;
  std::size_t kept_member_names = std::size_t(1) << 20;
  std::size_t kept_name_bytes = std::size_t(16) << 20;  // of member names that are no kept strings
  // The stream's own bytes kept in memory where no capture holds them, for references to
  // earlier values: the newest this many bytes. A reference to a value older than that ends the
  // stream with an error, so that no peer can make its reader hold more.
  std::size_t kept_stream_bytes = std::size_t(256) << 20;
};

// The reference tables live as long as the connection. The object table grows with every array,
// object, vector, date and byte array of the stream, so it keeps no decoded values: it keeps
// where each value starts in the stream (a checkpoint every so many top-level values), and a
// reference is answered by decoding the referenced value again from the stream's bytes. Those
// bytes are read back from the connection's capture file when there is one (the file's pages,
// not the program's memory), else kept in memory. Strings and traits are kept decoded up to the
// limits above, so no stream grows the decoder's memory by more than its index of checkpoints
// (a few bytes per kilobyte of stream).
//
// Values are decoded from bytes already received. When a value is not complete yet, the decoder
// undoes what that value added to the tables, waits for more input and decodes it again; so a
// value arriving in pieces costs at most a few re-reads, and nothing is ever allocated from a
// count or length that the bytes received do not back.
//
// The format's grammar is written once (walk and the parts it calls), as templates over a
// driver that says what each part becomes: a decoded value, JSON text written straight from the
// bytes, or nothing while looking for where an earlier value starts.
class Amf3Reader {
  struct Str;
  struct Checkpoint;

 public:
  static constexpr std::size_t MAX_VALUE_BYTES = 64u << 20;  // one top-level value
  static constexpr int MAX_DEPTH = 64;                       // nesting of lists, maps, vectors
  static constexpr std::size_t MAX_ELEMENTS = 1u << 21;      // decoded elements of one value

  // Decodes what `input` delivers. With a capture (empty, as CaptureFile::create makes it),
  // every byte received is appended to it as it arrives, and earlier values are read back from
  // it. If the capture fails, decoding goes on with the bytes kept in memory from then on.
  explicit Amf3Reader(sys::ByteSource& input, CaptureFile* capture = nullptr, Amf3Limits limits = {});
  // Decodes a capture straight from its mapping, with no copy; it must outlive the decoder.
  explicit Amf3Reader(const CaptureFile& opened, Amf3Limits limits = {});
  Amf3Reader(const Amf3Reader&) = delete;
  Amf3Reader& operator=(const Amf3Reader&) = delete;
  ~Amf3Reader();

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

  // Where a mapped capture may be decoded from by another reader, in the middle: the tables as
  // they stand before the next value. The entries it names are read in place (they never move
  // nor change once made), so the reader that made it must outlive every reader resumed from it.
  class Resume {
   public:
    std::uint64_t at() const { return _at; }

   private:
    friend class Amf3Reader;
    std::uint64_t _at = 0;
    const Str* _strings = nullptr;
    std::size_t _kept_strings = 0, _string_bytes = 0;
    std::uint64_t _string_total = 0;
    bool _strings_full = false;
    const ClassDef* _class_defs = nullptr;
    std::size_t _kept_traits = 0, _name_bytes = 0;
    std::uint64_t _trait_total = 0;
    bool _traits_full = false;
    std::shared_ptr<const std::vector<Str>> _names;  // the kept traits' member names
    std::uint64_t _entries = 0;
    const Checkpoint* _checkpoints = nullptr;
    std::size_t _checkpoint_count = 0;
  };
  // A top-level value as scan() saw it: where it starts, and for an object written in place,
  // the text of its last member "name" (if that was a text) and whether a member "delta" came.
  struct Scanned {
    std::uint64_t at = 0;
    bool object = false;     // an object written in place (its members were seen)
    bool reference = false;  // a reference to an earlier value (its members were not seen)
    bool named = false;
    std::string_view name;  // valid until the next scan
    bool delta = false;
  };
  // Takes the next top-level value of a mapped capture for the tables only: they grow exactly as
  // read() would make them grow, and nothing is built. False at the end of the input (also in
  // the middle of a value); throws amf::Error where the bytes are no AMF3.
  bool scan(Scanned& out);
  // Where the next value starts, with the tables as they stand, for a reader made from it.
  Resume resume_point();
  // The bytes a reader made from resume_point() copies: the kept strings and traits, and their texts.
  std::size_t resume_bytes() const;
  // Decodes a capture from `from` (made by another reader of the same capture, with the same
  // limits and pass-through name), exactly as that reader would have gone on from there.
  Amf3Reader(const CaptureFile& opened, const Resume& from, Amf3Limits limits = {});

  // Consumes the input up to and including the next zero byte; false if the stream ends first.
  // Used after a policy-file request (a text that ends with a zero byte) was recognised.
  bool skip_through_zero();

  // Sizes of the reference tables (all entries, also those beyond the limits), and the bytes of
  // memory the decoder holds for them and for its buffers (a capture's pages not included).
  std::uint64_t string_count() const { return _string_total; }
  std::uint64_t class_def_count() const { return _trait_total; }
  std::uint64_t object_count() const { return _entries; }
  std::size_t retained_bytes() const;
  // Of those, the bytes of the index of where earlier values start.
  std::size_t index_bytes() const;
  // Bytes received so far.
  std::uint64_t received() const { return _buf_at + _fill; }
  // Bytes of the stream taken by whole values so far (how far a mapped capture has been read).
  std::uint64_t consumed() const { return _buf_at + _beg; }

 private:
  // A text as the string table holds it: framed when stored as `,"text":` (see amf::Value);
  // kept when its bytes stay put for the connection's life (else they are the stream's own).
  struct Str {  // 16 bytes, so the tables index without a multiply
    const char* data = nullptr;
    std::uint32_t size = 0;
    bool framed = false;
    bool kept = false;
    std::string_view s() const { return {data, size}; }
  };

  // The drivers of the grammar, and what a driver returns when it builds nothing.
  struct Decode;
  struct Transcode;
  struct Skipping;
  struct Locate;
  struct Scan;
  struct Nothing {};
  // Saves the cursor while bytes elsewhere are read (a referenced value, a search from a
  // checkpoint), and puts it back however that ends.
  struct Rewind;

  template <class D>
  [[gnu::always_inline]] typename D::Out walk(D& d);
  template <class D>
  [[gnu::noinline]] typename D::Out walk_marked(D& d, int marker);
  template <class D>
  [[gnu::always_inline]] Str str(D& d);
  template <class D>
  [[gnu::noinline]] Str new_str(D& d, std::int32_t header);
  template <class D>
  typename D::Out date(D& d);
  template <class D>
  typename D::Out byte_array(D& d);
  template <class D>
  typename D::Out array(D& d);
  template <class D>
  [[gnu::noinline]] typename D::Out object(D& d);
  // Traits come inline once per class (then by reference): out of the objects' hot code.
  template <class D>
  [[gnu::noinline]] ClassDef inline_traits(D& d, std::int32_t header, const std::uint8_t* header_at, bool* names_stay);
  template <class D>
  typename D::Out fixed_vector(D& d, int marker);
  template <class D>
  typename D::Out object_vector(D& d);

  // Tables. Strings and traits: the first ones kept in memory, the rest found in the bytes.
  Str add_string(const std::uint8_t* bytes, std::uint32_t n);
  [[gnu::always_inline]] Str string_at(std::uint64_t index) {
    if (index < _strings.size()) [[likely]]
      return _strings[index];
    return spilled_string(index);
  }
  [[gnu::cold, gnu::noinline]] Str spilled_string(std::uint64_t index);
  bool add_traits(const ClassDef& def);
  // Traits by index: kept, brought by the current value, or found again in the stream (then
  // *located is set: their member names were added for the rest of this value). Drivers that
  // need no names get none: a search from a checkpoint may run while names are being read.
  template <class D>
  [[gnu::always_inline]] ClassDef traits_at(std::uint64_t index, bool* located) {
    if (index < _class_defs.size()) [[likely]] {
      // Field by field: a whole-struct copy here stalls on store forwarding in this hot path.
      const ClassDef& known = _class_defs[static_cast<std::size_t>(index)];
      ClassDef def;
      def.first_member = known.first_member;
      def.member_count = known.member_count;
      def.externalizable = known.externalizable;
      def.dyn = known.dyn;
      def.unique_members = known.unique_members;
      def.pass_member = known.pass_member;
      return def;
    }
    return spilled_traits(index, D::NAMES, located);
  }
  [[gnu::cold, gnu::noinline]] ClassDef spilled_traits(std::uint64_t index, bool names, bool* located);
  void describe(ClassDef& def) const;
  [[noreturn, gnu::cold]] void bad_string_reference();

  struct NeedMore {
    std::size_t want;  // bytes from the start of the top-level value that must be there
  };
  struct Active {
    std::uint64_t index;
    bool is_array;
  };
  // Where a top-level value starts, and what the tables held before it.
  struct Checkpoint {
    std::uint64_t at;
    std::uint64_t first_object;
    std::uint64_t first_string;
    std::uint64_t first_traits;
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
  // Bytes of earlier values, contiguous from `from` to `end`.
  struct Span {
    const std::uint8_t* from;
    const std::uint8_t* end;
  };
  Span archived(std::uint64_t offset) const;
  // After a failed recording: what was received but never written goes to the regions.
  void keep_unwritten();
  // Gives back the oldest regions while they hold more than the limit allows.
  void forget_oldest();
  [[noreturn, gnu::cold]] void forgotten() const;
  // Makes the file readable up to `end` (waiting for the capture's writer if it must).
  void file_through(std::uint64_t end);
  enum class Find { OBJECT, STRING, TRAITS };
  struct Found {
    const std::uint8_t* at;
    const std::uint8_t* end;
    std::uint32_t size;  // of a string
  };
  Found locate(Find what, std::uint64_t index);
  // Sets up the tables for a value about to be read, and notes where it began when it was read.
  [[gnu::always_inline]] inline void begin_value();
  [[gnu::always_inline]] inline void end_value();
  Found found_at(std::uint64_t offset, std::uint32_t size);
  // Where values that references asked for start, by stream offset (so it outlives the input's
  // chunks and the capture's mapping). It starts small and grows, up to a fixed size, only while
  // references keep missing it: a stream that refers to few values again costs it nothing.
  struct Remembered {
    std::uint64_t key = ~std::uint64_t(0);
    std::uint64_t at = 0;
    std::uint32_t size = 0;
  };
  static constexpr std::size_t FOUND_SLOTS = 256;
  static constexpr std::size_t MAX_FOUND_SLOTS = std::size_t(1) << 14;
  void grow_found();

  [[gnu::always_inline]] void need(std::size_t n) {
    if (static_cast<std::size_t>(_end - _p) < n) underflow(n);
  }
  [[noreturn]] void underflow(std::size_t n);
  [[gnu::always_inline]] std::uint8_t u8() {
    need(1);
    return *_p++;
  }
  static amf::Value text_value(const Str& s) {
    amf::Value v = amf::Value::string(s.s());
    v.framed = static_cast<std::uint8_t>((s.framed ? amf::Value::FRAMED_TEXT : 0) | (s.kept ? amf::Value::KEPT_TEXT : 0));
    return v;
  }
  // The variable-length 29-bit integer; when four bytes are at hand, without a check per byte.
  [[gnu::always_inline]] std::int32_t read_int() {
    if (_end - _p < 4) return read_int_slowly();
    return read_int_unchecked();
  }
  // The same with four bytes known to be at hand.
  [[gnu::always_inline]] std::int32_t read_int_unchecked() {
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
  std::int32_t read_int_slowly();

  [[gnu::always_inline]] std::uint64_t enter(const std::uint8_t* at, bool is_array) {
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
  [[gnu::always_inline]] void count_elements(std::size_t n) {
    _elements += n;
    if (_elements > MAX_ELEMENTS) too_many();
  }
  [[noreturn, gnu::cold]] void too_deep();
  [[noreturn, gnu::cold]] void too_many();
  [[noreturn, gnu::cold]] static void corrupt();
  [[noreturn, gnu::cold]] static void unsupported(int marker);
  // Where the value an object reference names starts (and the bytes it may take, and its
  // entry); false when it stands for a null.
  struct Target {
    const std::uint8_t* at = nullptr;
    const std::uint8_t* limit = nullptr;
    std::uint64_t index = 0;
  };
  bool referenced(std::int32_t header, bool byte_array, Target* target);
  amf::Value reference(std::int32_t header, bool byte_array);
  amf::Value replay(const std::uint8_t* at, const std::uint8_t* limit, std::uint64_t index);

  bool fill(std::size_t want);
  void make_room();
  bool file_backed() const { return _capture != nullptr && !_degraded; }

  // Whatever an unfinished value wrote of a pass-through member goes when the value is given up.
  struct PassGuard {
    Amf3Reader& r;
    ~PassGuard() {
      if (r._pass_out) r._pass_out->truncate(r._pass_mark);
      r._pass_out = nullptr;
    }
  };
  amf::Value pass(const amf::Member* before, std::uint32_t count);
  template <class O>
  void pass_dynamic(O& o, const Str& key);
  template <class O>
  void take_back(O& o);

  sys::ByteSource* _input = nullptr;  // none when decoding a mapped capture
  CaptureFile* _capture = nullptr;    // appended to as bytes arrive
  bool _degraded = false;             // the capture failed: bytes from then on are kept in memory
  Amf3Limits _limits;

  // Input: bytes [_beg, _fill) of _in are received and not yet consumed; _in[0] is the byte at
  // stream offset _buf_at. _in is the chunk _buf, or a mapped capture.
  Chunk _buf;
  const std::uint8_t* _in = nullptr;
  std::size_t _cap = 0, _beg = 0, _fill = 0;
  std::uint64_t _buf_at = 0;

  // A capture's bytes as mapped when the current value began: [0, _file_end).
  const std::uint8_t* _file = nullptr;
  std::uint64_t _file_end = 0;

  // Cursor of the value being decoded (or replayed, or searched).
  const std::uint8_t* _base = nullptr;
  const std::uint8_t* _p = nullptr;
  const std::uint8_t* _end = nullptr;
  int _replay = 0;
  std::uint64_t _replay_next = 0;
  int _depth = 0;
  std::size_t _elements = 0;

  // String table: the kept strings (their bytes in _string_bytes), how many there are in all,
  // and those beyond the kept ones that the current value brought (they point into its bytes).
  std::vector<Str> _strings;
  amf::ByteStore _string_bytes{64 * 1024};
  std::size_t _string_bytes_before = 0;  // resumed: the kept strings' bytes in the reader resumed from
  std::uint64_t _string_total = 0;
  bool _strings_full = false;
  std::uint64_t _cur_first_string = 0;
  std::vector<Str> _cur_strings;
  // Traits table. Member names beyond _kept_names are those of traits read again in a replay;
  // names of kept traits that are no kept strings have their bytes copied to _name_bytes.
  std::vector<ClassDef> _class_defs;
  std::uint64_t _trait_total = 0;
  bool _traits_full = false;
  std::uint64_t _cur_first_traits = 0;
  std::vector<ClassDef> _cur_traits;  // past the kept ones, brought by the current value
  std::vector<std::pair<std::uint64_t, ClassDef>> _located_traits;  // found again for this value
  std::size_t _names_floor = 0;  // member names of those stay until the value ends
  int _searches = 0;             // searches from checkpoints under way
  std::vector<Str> _member_names;
  std::size_t _kept_names = 0;
  amf::ByteStore _name_bytes{4 * 1024};
  std::size_t _name_bytes_before = 0;
  // Scanning: the tables' storage is made once, so that what resumed readers read never moves,
  // and the member names as a Resume last handed them out.
  bool _scanning = false;
  std::shared_ptr<const std::vector<Str>> _names_handed;
  // Resumed: the texts of the kept strings and names, copied from the reader resumed from (it
  // goes on adding to its own stores, whose bytes near those texts are read when they are written
  // out), and not counted against the limits a second time.
  amf::ByteStore _resumed_bytes{64 * 1024};

  // Object table: a count, where the entries of the current value begin, and the stream's
  // consumed bytes (in the capture, or in the chunks they were read into: the regions, in
  // stream order) with a sparse index of top-level values.
  std::uint64_t _entries = 0;
  std::uint64_t _cur_first = 0;
  std::vector<std::uint32_t> _cur_pos;
  Active _active[MAX_DEPTH];  // the values being read, outermost first: _depth of them
  std::vector<Region> _regions;
  std::size_t _region_bytes = 0;
  std::uint64_t _forgotten_from = 0, _forgotten_to = 0;  // stream bytes given back
  std::vector<Checkpoint> _checkpoints;
  // Resumed: the checkpoints before the first value, in the reader that made the Resume.
  const Checkpoint* _shared_checkpoints = nullptr;
  std::size_t _shared_checkpoint_count = 0;
  unsigned _since_checkpoint = 0;
  bool _region_cut = true;  // a region began since the last checkpoint

  std::string_view _pass_name;
  JsonMemberSink* _sink = nullptr;
  JsonText* _pass_out = nullptr;  // written to by the value being read, and its size before
  std::size_t _pass_mark = 0;

  amf::Arena _arena;
  std::vector<amf::Member> _scratch;
  std::vector<std::string_view> _keys;  // names of the dynamic objects being written as JSON
  amf::Value _result;
  std::vector<Remembered> _found = std::vector<Remembered>(FOUND_SLOTS);  // see locate
  std::size_t _found_misses = 0;
};

}  // namespace ingest
