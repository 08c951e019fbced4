// One telemetry session: every frame of one player connection, kept compact, with const queries for the views.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ingest/Categories.h"
#include "ingest/Record.h"
#include "store/Activities.h"
#include "store/CallPathTree.h"
#include "store/ChunkedVector.h"
#include "store/FrameRange.h"
#include "store/LiveObjects.h"
#include "store/SampleData.h"
#include "store/SpanPool.h"
#include "store/TraceLog.h"
#include "store/Varint.h"

namespace store {

using ingest::Duration;
using ingest::MEM_KEY_COUNT;
using ingest::MEM_KEYS;
using ingest::Record;

// Memory figures by their place in MEM_KEYS.
using MemFigures = std::array<std::int64_t, MEM_KEY_COUNT>;

// What one stored frame says, as the views read it.
struct FrameFigures {
  std::int32_t id = 0;
  std::int64_t offset = 0;  // microseconds since the session's first frame
  Duration duration;
  double cpu = 0;
  // Memory figures carried forward: each is the last value the player reported up to this frame
  // (0 while it never did). Filled on arrival, whether or not the session is ever shown.
  MemFigures mem{};
  bool has_mem_object = false;  // the record carried a mem object (its figures count in a range's sums)
  bool memory_reported = false;  // the memory total has been reported by this frame: memory bars show
  bool has_samples = false;      // the record's samples were not null
  std::uint32_t sample_count = 0;  // samples in the record
  std::uint32_t alloc_count = 0;   // "newObject" allocations in the record
};

// Sums over a range of frames, each two look-ups into the running sums.
struct RangeSums {
  FrameRange range;
  Duration time;         // per category
  MemFigures mem{};      // carried figures summed over the frames that carried a mem object
  double cpu = 0;        // summed
  std::int64_t sample_ticks = 0;
  std::int64_t alloc_bytes = 0;
  std::int64_t alloc_count = 0;
};

// The frame times of a range: nearest-rank percentiles over the frames' total durations, in
// microseconds (all 0 for an empty range).
struct FrameTimeStats {
  std::size_t frames = 0;
  std::int64_t p50 = 0, p95 = 0, p99 = 0, max = 0;
  double mean = 0;
};

// A frame's samples, one entry per distinct call path (ticks of equal paths added).
struct SampleEntry {
  CallPathTree::Node node;
  std::int64_t ticks;
};
// Allocations of one kind (type, stack id) where they were made.
struct AllocSite {
  std::uint32_t type;    // index into alloc_type()
  std::int64_t stackid;  // as the player sent it: stack n is stack_map(n - 1)
};

class FLMSession {
 public:
  explicit FLMSession(std::string key);
  virtual ~FLMSession() = default;
  FLMSession(const FLMSession&) = delete;
  FLMSession& operator=(const FLMSession&) = delete;

  // -- The append side: one owner (the interface thread), records in arrival order.
  virtual void receive_frame_data(const Record& record);
  // Interns the record's call stacks and keeps its samples as (call path, ticks); called by
  // receive_frame_data.
  virtual void collate_sample_data(const Record& record);
  // For a loader that keeps the activity spans on a thread of its own, beside the rest: from now
  // on receive_frame_data leaves them out, and append_activities takes them, for every record
  // that became a frame (frame_count() grew, also when receive_frame_data then threw), in
  // order, before the session is shown. The two parts touch nothing in common.
  void leave_out_activities() { _activities_apart = true; }
  void append_activities(const Record& record) { _activities.append(record); }
  // The same for the allocations (their types and sites) and the objects' lives, which are the
  // dearest part of a heavy frame: after leave_out_objects, append_objects takes them for every
  // record that became a frame, in order, before the session is shown. They touch nothing the
  // rest of receive_frame_data or the activity spans touch, so the three may run side by side.
  void leave_out_objects() { _objects_apart = true; }
  void append_objects(const Record& record);
  // Or the objects in two parts once more, on threads one behind the other: append_lives (the
  // objects followed by their ids), then append_sites (where allocations were made) of the same
  // record, and finish_objects once every record is in, before the session is shown. An update
  // names its object's new site by the type of the object's allocation, which only the sites know:
  // the lives hand each on in `requests` (append_sites takes the record's own), and the update's
  // site is put in by finish_objects.
  struct SiteRequest {
    std::uint32_t frame;  // of the update
    std::uint32_t birth;  // the frame the object was allocated in
    std::uint64_t first;  // the ordinal of that frame's first allocation
    std::uint64_t ordinal;
    std::int64_t stackid;
  };
  void append_lives(const Record& record, std::vector<SiteRequest>& requests);
  void append_sites(const Record& record, std::span<const SiteRequest> requests);
  void finish_objects();
  // The connection that fed this session has ended (its frames stay); `note` says why when it
  // did not simply close (shown beside the session).
  void end_connection(std::string note = {}) {
    _connected = false;
    if (!note.empty()) _note = std::move(note);
  }
  // Bounds the trace log to the newest `lines` lines and `bytes` bytes (TraceLog's defaults else).
  void limit_trace_log(std::size_t lines, std::size_t bytes) { _log.limit(lines, bytes); }
  // Where the records come from, for the views: empty for this profiler's own listener, else
  // e.g. "server 10.0.0.2:7933".
  void set_origin(std::string origin) { _origin = std::move(origin); }

  const std::string inst_id;  // the session key
  const std::string& name() const { return _name; }
  bool connected() const { return _connected; }
  const std::string& origin() const { return _origin; }
  const std::string& note() const { return _note; }

  // -- The query side: const, for everyone else.
  std::size_t frame_count() const { return _rows.size(); }
  FrameFigures frame(std::size_t k) const;
  RangeSums sums(FrameRange r) const;
  // The highest frame duration ("total") in the range, from maxima kept per block of frames.
  std::int64_t max_total(FrameRange r) const;
  // The frame budget. The content's frame time (microseconds per frame, from .swf.rate) that
  // frame k aims at: the last one received up to that frame; frames before the first take the
  // first, since the content had its rate from the start. 0 while the stream never sent one.
  std::int64_t target_frame_us(std::size_t k) const;
  bool has_target() const { return !_rates.empty(); }
  // Frames whose total duration exceeds their target frame time, in order (frame indices).
  const std::vector<std::uint32_t>& over_budget_frames() const { return _over_budget; }
  std::size_t over_budget_count(FrameRange r) const;
  FrameTimeStats frame_time_stats(FrameRange r) const;
  // How many times the target frame time changed (0 while none came): a view that marks frames
  // over budget draws again when this moves, since the first rate also measures earlier frames.
  std::size_t rate_change_count() const { return _rates.size(); }
  // The first frame over budget after frame k, and the last one before it (none when there is
  // none): two searches in the list of frames over budget.
  std::optional<std::size_t> next_over_budget(std::size_t k) const;
  std::optional<std::size_t> previous_over_budget(std::size_t k) const;
  // The frame of the range with the longest total duration (the first of equals), from the
  // maxima kept per block of frames; none for a range without frames.
  std::optional<std::size_t> slowest_frame(FrameRange r) const;

  // The content's trace lines, the newest within the log's bound, each with its frame and time.
  const TraceLog& trace_log() const { return _log; }

  // The highest carried memory total of any frame so far (0 before one is reported).
  std::int64_t max_mem_total() const { return _max_mem_total; }
  std::size_t first_memory_frame() const { return _first_memory_frame; }  // frame_count() while none

  // Method names by id; id 0 is a placeholder, as players count names from 1.
  const std::vector<std::string>& stack_strings() const { return _stack_strings; }
  // The name of a method id, empty when the id names nothing.
  std::string_view method_name(std::int32_t id) const;
  // What the window and the exports call a method id: its name, or "method ID" for an id the
  // player never named (so the two read alike).
  std::string method_label(std::int32_t id) const;
  // The call-stack table: stack id n (as allocation records carry it) is stack_map(n - 1).
  std::size_t stack_map_count() const { return _stack_nodes.size(); }
  std::vector<std::int32_t> stack_map(std::size_t position) const;
  CallPathTree::Node stack_node(std::size_t position) const { return _stack_nodes[position]; }
  const CallPathTree& paths() const { return _paths; }
  const std::string& alloc_type(std::uint32_t type) const { return _types[type]; }
  std::size_t alloc_type_count() const { return _types.size(); }
  const AllocSite& alloc_site(std::uint32_t site) const { return _sites[site]; }
  std::size_t alloc_site_count() const { return _sites.size(); }
  // Memory figures of keys outside MEM_KEYS, as (key, value), for the frame.
  std::vector<std::pair<std::string, std::int64_t>> extra_mem(std::size_t k) const;

  // Visits the samples of the frames of the range: (node, ticks), one per distinct path a frame.
  template <class F>
  void for_each_sample(FrameRange r, F&& visit) const;
  // Visits the allocations ("newObject") of the range: (site, size).
  template <class F>
  void for_each_alloc(FrameRange r, F&& visit) const;

  // Visits every allocation of the range with the frame it was made in, its ordinal in the
  // session, and its figures as of frame `as_of` (a player may move an object to another stack or
  // give it another size): (frame, ordinal, site, size).
  template <class F>
  void for_each_object(FrameRange r, std::size_t as_of, F&& visit) const;
  // The objects' lives: the frame each allocation was deleted in (LiveObjects::ALIVE while not).
  const LiveObjects& live_objects() const { return _live; }

  // The frame's sampled call tree (empty when the frame had no samples).
  SampleData top_down(std::size_t k) const;
  // Adds the samples of frames [first, last) into target's tree. Gives the same totals as merging
  // each frame's top_down with SampleData::merge_sample_data; call calc_self_time afterwards.
  void add_samples_to(SampleData& target, std::size_t first, std::size_t last) const;

  // Each frame's activity spans (frame k of the session is frame k there).
  const Activities& activities() const { return _activities; }

  // Bytes this session holds (rows, pools and tables), for memory figures.
  std::size_t memory_bytes() const;

 private:
  // One stored frame. The durations, memory figures, CPU and tallies are kept as running sums
  // through this frame: a range's totals are then two look-ups, and a frame's own value is the
  // difference to the frame before.
  struct Row {
    std::int64_t offset;
    std::int64_t dur[8];            // total, as, gc, other, net, rend, swf, unknown
    std::int64_t mem[MEM_KEY_COUNT];  // carried figures, summed over frames with a mem object
    double cpu;
    double cpu_sum;
    std::int64_t ticks_sum;
    std::int64_t alloc_bytes_sum;
    std::int64_t alloc_count_sum;
    std::uint64_t samples_at;  // into _samples
    std::uint32_t sample_entries;
    std::uint32_t sample_count;
    std::uint32_t alloc_count;
    std::uint32_t mem_frame;  // the last frame up to this one that carried a mem object (or none)
    std::int32_t id;
    std::uint8_t flags;
  };
  static constexpr std::uint8_t HAS_MEM = 1, HAS_SAMPLES = 2;
  static constexpr std::uint32_t NO_MEM_FRAME = 0xFFFFFFFFu;
  static constexpr std::size_t MAX_BLOCK = 16;  // frames per block of the duration maxima

  std::uint32_t intern_type(const std::string& s);
  // Follows the record's objects (frame k) from allocation through updates to deletion.
  // Updates' sites go to `requests` when there are any (see append_lives).
  void track_objects(std::size_t k, const Record& r, std::vector<SiteRequest>* requests = nullptr);
  // Where allocation `ordinal` (of frame `birth`, whose first is `first`) was made, as first stored.
  std::uint32_t stored_site(std::uint32_t birth, std::uint64_t first, std::uint64_t ordinal) const;
  std::uint32_t intern_site(std::uint32_t type, std::int64_t stackid);
  const Row* row_before(std::size_t k) const { return k == 0 ? nullptr : &_rows[k - 1]; }
  std::int64_t frame_total(std::size_t k) const;
  template <class F>
  void for_each_payload(FrameRange r, bool samples, F&& visit) const;

  std::string _name;
  bool _connected = true;
  std::string _origin, _note;
  std::vector<std::string> _stack_strings{"1-indexed"};
  CallPathTree _paths;
  std::vector<CallPathTree::Node> _stack_nodes;  // stack_maps, interned

  ChunkedVector<Row, 10> _rows;
  Activities _activities;
  bool _activities_apart = false, _objects_apart = false;
  // Each frame's samples as (node, ticks) varints, and apart from them its allocations as (site,
  // size): the two are written by different parts of the append.
  SpanPool<std::uint8_t, 64 * 1024> _samples;
  std::vector<std::uint8_t> _scratch;
  std::vector<SampleEntry> _entries;
  std::vector<std::int64_t> _block_max;  // the highest "total" of each block of MAX_BLOCK frames

  // Where the target frame time changed: (first frame, microseconds per frame), by frame.
  struct RateChange {
    std::uint32_t frame;
    std::int64_t us;
  };
  std::vector<RateChange> _rates;
  std::vector<std::uint32_t> _over_budget;
  TraceLog _log;

  // The figures carried forward to the next frame.
  MemFigures _running{};
  std::uint16_t _running_present = 0;
  std::int64_t _max_mem_total = 0;
  std::size_t _first_memory_frame = 0;
  bool _memory_reported = false;

  // -- The allocations and the objects' lives (append_objects), by frame.
  SpanPool<std::uint8_t, 64 * 1024> _allocs;
  ChunkedVector<std::uint64_t, 10> _allocs_at;  // per frame, into _allocs
  std::vector<std::uint8_t> _alloc_scratch;
  std::size_t _lives_frames = 0;         // records append_lives took
  std::uint32_t _site_requests = 0;      // updates append_lives handed on
  std::vector<std::uint32_t> _update_sites;  // by request, what append_sites found
  std::vector<std::string> _types;
  std::unordered_map<std::string, std::uint32_t> _type_index;
  // Types met lately, by a hash of the text's length and ends (type + 1, 0 for none): most
  // allocations are of a few types, found here with one comparison, their whole text unhashed.
  std::array<std::uint32_t, 256> _recent_types{};
  std::vector<AllocSite> _sites;
  // Sites by (type, stackid): open addressing over site numbers + 1 (0 marks a free slot), at
  // most half full.
  std::vector<std::uint32_t> _site_slots;

  struct ExtraMem {
    std::uint32_t frame;
    std::uint32_t key;
    std::int64_t value;
  };
  LiveObjects _live;
  struct ObjectEvent {
    std::int64_t time;
    std::uint32_t kind;  // 0 allocated, 1 updated, 2 deleted
    std::uint32_t index;
  };
  std::vector<ObjectEvent> _object_events;
  bool _said_unknown_delete = false, _said_unknown_update = false, _said_reused_id = false;

  std::vector<ExtraMem> _extra_mem;  // sorted by frame
  std::vector<std::string> _extra_keys;
  std::unordered_map<std::string, std::uint32_t> _extra_key_index;
};

template <class F>
void FLMSession::for_each_payload(FrameRange r, bool samples, F&& visit) const {
  if (_rows.empty()) return;
  std::size_t last = std::min(r.last, _rows.size() - 1);
  for (std::size_t k = r.first; k <= last; ++k) {
    const Row& row = _rows[k];
    std::uint32_t n = samples ? row.sample_entries : row.alloc_count;
    if (!n) continue;
    const std::uint8_t* p = samples ? _samples.at(row.samples_at) : _allocs.at(_allocs_at[k]);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint64_t a = get_varint(p);
      std::int64_t b = get_signed(p);
      visit(a, b);
    }
  }
}

template <class F>
void FLMSession::for_each_sample(FrameRange r, F&& visit) const {
  for_each_payload(r, true, [&](std::uint64_t node, std::int64_t ticks) {
    visit(static_cast<CallPathTree::Node>(node), ticks);
  });
}

template <class F>
void FLMSession::for_each_alloc(FrameRange r, F&& visit) const {
  for_each_payload(r, false, [&](std::uint64_t site, std::int64_t size) {
    visit(static_cast<std::uint32_t>(site), size);
  });
}

template <class F>
void FLMSession::for_each_object(FrameRange r, std::size_t as_of, F&& visit) const {
  if (_rows.empty()) return;
  std::size_t last = std::min(r.last, _rows.size() - 1);
  std::uint64_t ordinal = r.first == 0 ? 0 : std::uint64_t(_rows[r.first - 1].alloc_count_sum);
  const bool updates = _live.has_updates();
  for (std::size_t k = r.first; k <= last; ++k) {
    for_each_payload(FrameRange{k, k}, false, [&](std::uint64_t site, std::int64_t size) {
      std::uint32_t at = static_cast<std::uint32_t>(site);
      if (updates)
        if (const LiveObjects::Update* u = _live.update_of(ordinal); u && u->frame <= as_of) {
          at = u->site;
          size = u->size;
        }
      visit(k, ordinal, at, size);
      ++ordinal;
    });
  }
}

}  // namespace store
