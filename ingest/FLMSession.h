// One telemetry session: every frame of one player connection, compact, plus its lookup tables.
#pragma once
#include <any>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingest/ChunkedVector.h"
#include "ingest/Record.h"
#include "ingest/SampleData.h"
#include "ingest/SpanPool.h"
#include "ingest/Varint.h"

namespace ingest {

// The memory figures a player reports (the names after ".mem."), in the order they are shown.
inline constexpr std::array<std::string_view, 11> MEM_KEYS = {
    "total",   "used",    "managed.used", "bitmap",         "bytearray",  "script",
    "network", "telemetry.overhead", "managed", "bitmap.display", "bitmap.data"};
int mem_key_index(std::string_view key);  // -1 when the key is not one of MEM_KEYS

// A stored frame. A session never drops a frame, so this is kept small: durations saturate at the
// 32-bit range (35 minutes for one frame), memory figures of the known keys sit in place, and the
// samples, allocations and other memory figures live in session-wide pools.
struct FrameRecord {
  std::int64_t offset = 0;
  std::int32_t id = 0;
  std::int32_t total = 0, as = 0, gc = 0, other = 0, net = 0, rend = 0, swf = 0, unknown = 0;
  double cpu = 0;
  std::array<std::int32_t, MEM_KEYS.size()> mem{};
  std::uint16_t mem_present = 0;  // bit k: the frame has a value for MEM_KEYS[k]
  std::uint8_t has_samples = 0;   // the record's samples were not null (it has a call tree)
  std::uint8_t has_mem_object = 0;  // the record carried a mem object (maybe empty)
  // Samples and allocations, packed as variable-length integers in the session's pool.
  std::uint64_t packed_at = 0;
  std::uint32_t packed_size = 0, sample_bytes = 0;
  std::uint32_t sample_count = 0, alloc_count = 0;
  std::uint32_t first_extra_mem = 0;
  std::uint16_t extra_mem_count = 0;

  bool has_mem(int k) const { return (mem_present >> k) & 1; }
  std::int32_t get_mem(int k) const { return mem[static_cast<std::size_t>(k)]; }
  void set_mem(int k, std::int32_t v) {
    mem[static_cast<std::size_t>(k)] = v;
    mem_present = static_cast<std::uint16_t>(mem_present | (1u << k));
  }
  bool has_any_mem() const { return mem_present != 0 || extra_mem_count != 0; }
};

struct StoredSample {
  std::int64_t ticks = 0;
  std::vector<std::int32_t> stack;  // method-name ids, innermost call first
};

struct StoredAlloc {
  std::uint32_t type = 0;  // index of the type name (alloc_type)
  std::int64_t stackid = 0;
  std::int64_t size = 0;  // bytes
};

struct ExtraMem {
  std::uint32_t key;  // interned key name
  std::int32_t value;
};

class FLMSession {
 public:
  explicit FLMSession(std::string key);
  virtual ~FLMSession() = default;

  // Takes one record of this session, in arrival order (interface thread only).
  virtual void receive_frame_data(const Record& record);
  // Keeps the record's samples for its call tree (called by receive_frame_data).
  virtual void collate_sample_data(const Record& record, FrameRecord& frame);

  std::string inst_id;  // the session key
  std::string name;
  std::vector<std::string> stack_strings{"1-indexed"};  // method name by id

  // View state the session window keeps here (its types belong to the views).
  std::any temp_running_mem;
  std::any ses_tile;
  std::any ui_state;

  std::size_t frame_count() const { return _frames.size(); }
  const FrameRecord& frame(std::size_t k) const { return _frames[k]; }
  FrameRecord& frame(std::size_t k) { return _frames[k]; }
  // Visits the frame's samples (ticks, call stack innermost first) and allocations.
  template <class F>
  void for_each_sample(std::size_t k, F&& visit) const;
  template <class F>
  void for_each_alloc(std::size_t k, F&& visit) const;
  std::vector<StoredSample> samples(std::size_t k) const;
  std::vector<StoredAlloc> allocs(std::size_t k) const;
  std::span<const ExtraMem> extra_mem(std::size_t k) const;

  // Call-stack table: stack id n (as allocation records carry it) is stack_map(n - 1).
  std::size_t stack_map_count() const { return _map_first.size(); }
  std::span<const std::int32_t> stack_map(std::size_t position) const;
  const std::string& alloc_type(std::uint32_t type) const { return _types[type]; }
  const std::string& mem_key(std::uint32_t key) const { return _extra_keys[key]; }

  // The frame's sampled call tree (empty when the frame had no samples).
  SampleData top_down(std::size_t k) const;
  // Adds the samples of frames [first, last) into target's tree. Gives the same totals as merging
  // each frame's top_down with SampleData::merge_sample_data; call calc_self_time afterwards.
  void add_samples_to(SampleData& target, std::size_t first, std::size_t last) const;

  // Bytes this session holds (frames, pools and tables), for memory figures.
  std::size_t memory_bytes() const;

 private:
  std::uint32_t intern(std::vector<std::string>& names, std::unordered_map<std::string, std::uint32_t>& index,
                       const std::string& s);

  ChunkedVector<FrameRecord, 10> _frames;
  SpanPool<std::uint8_t, 64 * 1024> _packed;
  std::vector<std::uint8_t> _pack_scratch;
  std::vector<ExtraMem> _extra_mem;

  // Allocation stack table, flat.
  std::vector<std::int32_t> _map_ids;
  std::vector<std::uint32_t> _map_first;


  std::vector<std::string> _types;
  std::unordered_map<std::string, std::uint32_t> _type_index;
  std::vector<std::string> _extra_keys;
  std::unordered_map<std::string, std::uint32_t> _extra_key_index;
};

template <class F>
void FLMSession::for_each_sample(std::size_t k, F&& visit) const {
  const FrameRecord& f = _frames[k];
  if (!f.sample_count) return;
  const std::uint8_t* p = _packed.get(f.packed_at, f.packed_size).data();
  std::vector<std::int32_t> stack;
  for (std::uint32_t s = 0; s < f.sample_count; ++s) {
    std::int64_t ticks = get_signed(p);
    std::uint64_t n = get_varint(p);
    stack.resize(n);
    for (std::uint64_t i = 0; i < n; ++i) stack[i] = static_cast<std::int32_t>(get_signed(p));
    visit(ticks, std::span<const std::int32_t>(stack));
  }
}

template <class F>
void FLMSession::for_each_alloc(std::size_t k, F&& visit) const {
  const FrameRecord& f = _frames[k];
  if (!f.alloc_count) return;
  const std::uint8_t* p = _packed.get(f.packed_at, f.packed_size).data() + f.sample_bytes;
  for (std::uint32_t a = 0; a < f.alloc_count; ++a) {
    StoredAlloc alloc;
    alloc.type = static_cast<std::uint32_t>(get_varint(p));
    alloc.stackid = get_signed(p);
    alloc.size = get_signed(p);
    visit(alloc);
  }
}

}  // namespace ingest
