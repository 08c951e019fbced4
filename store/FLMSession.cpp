/*
 * Turns the records of one player connection into compact rows and answers range queries over
 * them. Most figures are stored as running sums, so a range costs two look-ups and a frame's own
 * value is the difference to the row before. Call stacks, allocated types and sites are interned,
 * and the per-frame lists of samples and allocations are packed as varints in pools.
 * receive_frame_data drives the append side and can leave activities and objects to separate
 * calls, which number their frames by counters of their own and so must see the same records in
 * the same order. The queries rely on rows, rate changes and over-budget frames being appended in
 * frame order.
 */
#include "store/FLMSession.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "store/Mix.h"
#include "sys/Log.h"

namespace store {

// inst_id is declared before _name, so it is initialized first and copies the key before the move
// empties it. The key serves as the name until a record brings a session name.
FLMSession::FLMSession(std::string key) : inst_id(key), _name(std::move(key)) {}

// A record with a session name, or a nameless one, returns before a row is made and does not
// become a frame. Otherwise names and stacks go in first, then the row is completed and pushed,
// and only after that come objects, activities, rates and trace lines.
void FLMSession::receive_frame_data(const Record& r) {
  if (r.has_session_name) {
    _name = r.session_name;
    return;
  }
  if (r.nameless) return;
  if (r.has_stack_strings)
    for (const auto& s : r.push_stack_strings) _stack_strings.push_back(s);
  if (r.has_stack_maps) {
    std::uint32_t at = 0;
    // The stacks lie end to end in stack_map_ids, and the lengths cut them apart: lengths 2 and 3
    // give the ids at 0-1 and 2-4.
    for (std::uint32_t len : r.stack_map_lens) {
      _stack_nodes.push_back(_paths.intern_innermost_first(
          std::span<const std::int32_t>(r.stack_map_ids.data() + at, len)));
      at += len;
    }
  }

  const std::size_t k = _rows.size();
  const Row* prev = row_before(k);
  Row row{};
  row.offset = r.offset;
  row.id = r.id;
  const std::int64_t d[8] = {r.duration.total, r.duration.as,  r.duration.gc,  r.duration.other,
                             r.duration.net,   r.duration.rend, r.duration.swf, r.duration.unknown};
  // Running sums: frames lasting 100 and then 150 store 100 and 250, and frame 1 reads back as 250
  // - 100 = 150.
  for (int i = 0; i < 8; ++i) row.dur[i] = (prev ? prev->dur[i] : 0) + d[i];
  row.cpu = r.cpu;
  // A NaN (a null cpu) would poison every later running sum.
  row.cpu_sum = (prev ? prev->cpu_sum : 0) + (r.cpu == r.cpu ? r.cpu : 0);

  // Memory figures come in different subsets per frame: a frame with a mem object takes the
  // latest value of every known figure, so that every frame reads complete.
  row.mem_frame = prev ? prev->mem_frame : NO_MEM_FRAME;
  // Without a mem object the sums stay as they were, so such a frame adds nothing to a range's
  // memory sums. Frame reads find the figures to show through mem_frame instead.
  for (std::size_t m = 0; m < MEM_KEY_COUNT; ++m) row.mem[m] = prev ? prev->mem[m] : 0;
  if (r.has_mem) {
    row.flags |= HAS_MEM;
    row.mem_frame = static_cast<std::uint32_t>(k);
    for (const auto& [key, value] : r.mem) {
      int m = ingest::mem_key_index(key);
      if (m >= 0) {
        _running[std::size_t(m)] = value;
        // One bit per known key in a 16-bit mask, so MEM_KEYS can hold at most 16 keys unless
        // _running_present is widened.
        _running_present = static_cast<std::uint16_t>(_running_present | (1u << m));
      } else {
        auto [it, added] = _extra_key_index.try_emplace(key, static_cast<std::uint32_t>(_extra_keys.size()));
        if (added) _extra_keys.push_back(key);
        // Frames arrive in ascending order, which keeps _extra_mem sorted for the binary search in
        // extra_mem.
        _extra_mem.push_back({static_cast<std::uint32_t>(k), it->second, value});
      }
    }
    for (std::size_t m = 0; m < MEM_KEY_COUNT; ++m) row.mem[m] += _running[m];
    // Bit 0 stands for the figure at index 0, the one max_mem_total follows. A mem object without
    // that key does not yet count as memory being reported.
    if ((_running_present & 1u) && !_memory_reported) {
      _memory_reported = true;
      _first_memory_frame = k;
    }
    _max_mem_total = std::max(_max_mem_total, _running[0]);
  }
  // Until then the value moves along with the session: once this row is pushed, k + 1 equals
  // frame_count().
  if (!_memory_reported) _first_memory_frame = k + 1;

  _scratch.clear();
  _entries.clear();
  if (r.has_samples) {
    // The flag tells a record with an empty sample list from one with none at all, which
    // sample_count (0 in both cases) cannot.
    row.flags |= HAS_SAMPLES;
    collate_sample_data(r);
  }
  std::int64_t ticks = 0;
  for (const SampleEntry& e : _entries) {
    put_varint(_scratch, e.node);
    put_signed(_scratch, e.ticks);
    ticks += e.ticks;
  }
  // sample_entries counts the merged paths and tells readers how many pairs to decode;
  // sample_count keeps the number of samples as they came. Three samples on one path give 1 and 3.
  row.sample_entries = static_cast<std::uint32_t>(_entries.size());
  row.sample_count = static_cast<std::uint32_t>(r.samples.size());
  row.samples_at = _samples.append(_scratch.data(), _scratch.size());
  row.ticks_sum = (prev ? prev->ticks_sum : 0) + ticks;

  // The allocations' figures; where they were made is append_objects' part.
  std::int64_t bytes = 0;
  for (const auto& a : r.new_objects) bytes += a.size;
  row.alloc_count = static_cast<std::uint32_t>(r.new_objects.size());
  row.alloc_bytes_sum = (prev ? prev->alloc_bytes_sum : 0) + bytes;
  row.alloc_count_sum = (prev ? prev->alloc_count_sum : 0) + std::int64_t(r.new_objects.size());

  // Opens a new block at frames 0, 16, 32 and so on, so that block k / MAX_BLOCK exists before its
  // maximum is raised.
  if (k % MAX_BLOCK == 0) _block_max.push_back(std::numeric_limits<std::int64_t>::min());
  _block_max.back() = std::max(_block_max.back(), r.duration.total);
  _rows.push_back(row);
  if (!_objects_apart) append_objects(r);
  if (!_activities_apart) _activities.append(r);

  // A repeated rate adds no entry, so rate_change_count moves only when the target really changes.
  if (r.swf_rate > 0 && (_rates.empty() || _rates.back().us != r.swf_rate)) {
    _rates.push_back({static_cast<std::uint32_t>(k), r.swf_rate});
    // The first rate holds for the frames before it as well: they are measured now, once.
    if (_rates.size() == 1)
      for (std::size_t j = 0; j < k; ++j)
        if (frame_total(j) > r.swf_rate) _over_budget.push_back(static_cast<std::uint32_t>(j));
  }
  // Frame k is tested here and not in the loop above, which stops before it; the list therefore
  // stays ascending without duplicates. A frame exactly on target is not over budget.
  if (!_rates.empty() && r.duration.total > _rates.back().us) _over_budget.push_back(static_cast<std::uint32_t>(k));
  for (const ingest::TraceLine& t : r.traces) _log.add(static_cast<std::uint32_t>(k), t.time, t.text);
}

// The frame number comes from _allocs_at and not from _rows, so this can run apart from the rest
// of the append. It matches the session's frame only if each record that became a frame is passed
// once, in order.
void FLMSession::append_objects(const Record& r) {
  const std::size_t k = _allocs_at.size();
  _alloc_scratch.clear();
  for (const auto& a : r.new_objects) {
    put_varint(_alloc_scratch, intern_site(intern_type(a.type), a.stackid));
    put_signed(_alloc_scratch, a.size);
  }
  // Must come before track_objects: an object allocated and updated in the same frame has its site
  // read back through _allocs_at[k].
  _allocs_at.push_back(_allocs.append(_alloc_scratch.data(), _alloc_scratch.size()));
  track_objects(k, r);
}

void FLMSession::append_lives(const Record& r, std::vector<SiteRequest>& requests) {
  track_objects(_lives_frames++, r, &requests);
}

// Runs after append_lives has taken the same record, with the requests in the order it made them:
// a request's number is its position in _update_sites.
void FLMSession::append_sites(const Record& r, std::span<const SiteRequest> requests) {
  _alloc_scratch.clear();
  for (const auto& a : r.new_objects) {
    put_varint(_alloc_scratch, intern_site(intern_type(a.type), a.stackid));
    put_signed(_alloc_scratch, a.size);
  }
  // Stored before the requests are answered, since an object may have been allocated in this very
  // frame.
  _allocs_at.push_back(_allocs.append(_alloc_scratch.data(), _alloc_scratch.size()));
  // In the order the lives met them, after the frame's allocations: the order of the sites made.
  for (const SiteRequest& q : requests) {
    // The type is copied out by value, because intern_site may grow _sites and leave a reference
    // into it dangling.
    const std::uint32_t type = alloc_site(stored_site(q.birth, q.first, q.ordinal)).type;
    _update_sites.push_back(intern_site(type, q.stackid));
  }
}

// Until this runs, updates taken by append_lives hold a request number where their site belongs,
// so for_each_object would visit wrong sites.
void FLMSession::finish_objects() {
  _live.resolve_update_sites([&](std::uint32_t request) { return _update_sites[request]; });
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  std::vector<std::uint32_t>().swap(_update_sites);
}

void FLMSession::track_objects(std::size_t k, const Record& r, std::vector<SiteRequest>* requests) {
  const std::uint32_t frame = static_cast<std::uint32_t>(k);
  // Read before the frame is added: allocation i of this record has the ordinal first + i.
  const std::uint64_t first = _live.allocations();
  _live.add_frame(frame, static_cast<std::uint32_t>(r.new_objects.size()));
  auto reused = [&](std::uint64_t id) {
    if (_said_reused_id) return;
    _said_reused_id = true;
    sys::log("Session " + inst_id + ": object id " + std::to_string(id) + " allocated again while alive in frame " +
             std::to_string(k + 1) + "; the older object is taken as gone (said once)");
  };
  // With allocations alone there is nothing to interleave, so the list is taken as it stands and
  // no events are built.
  if (r.deleted_objects.empty() && r.updated_objects.empty()) {
    for (std::size_t i = 0; i < r.new_objects.size(); ++i)
      if (r.new_objects[i].has_id && !_live.track(r.new_objects[i].id, first + i, frame)) reused(r.new_objects[i].id);
    return;
  }
  // A frame's allocations, updates and deletions arrive as separate lists: put back the order they
  // happened in, so that an id freed and given to a new object in one frame follows the new one.
  _object_events.clear();
  auto in_time_order = [](const auto& list) {
    return std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  };
  const Record::Alloc* news = r.new_objects.data();
  const Record::ObjectChange *updates = r.updated_objects.data(), *deletes = r.deleted_objects.data();
  const std::uint32_t nn = static_cast<std::uint32_t>(r.new_objects.size()),
                      nu = static_cast<std::uint32_t>(r.updated_objects.size()),
                      nd = static_cast<std::uint32_t>(r.deleted_objects.size());
  if (in_time_order(r.new_objects) && in_time_order(r.updated_objects) && in_time_order(r.deleted_objects)) {
    // A player sends each list in time order: merged, the earlier list first among equal times,
    // they come in the order the stable sort below gives, at less cost.
    for (std::uint32_t i = 0, j = 0, l = 0; i < nn || j < nu || l < nd;) {
      // The `<=` puts allocations before updates and updates before deletions at equal times. With
      // allocations at 3 and 7, an update at 7 and a deletion at 5, the order is: allocation 3,
      // deletion 5, allocation 7, update 7.
      if (i < nn && (j == nu || news[i].time <= updates[j].time) && (l == nd || news[i].time <= deletes[l].time)) {
        _object_events.push_back({news[i].time, 0, i});
        ++i;
      } else if (j < nu && (l == nd || updates[j].time <= deletes[l].time)) {
        // The allocation needs no second look: if it is earlier than the update but was held back
        // by a deletion, that deletion is earlier than the update too.
        _object_events.push_back({updates[j].time, 1, j});
        ++j;
      } else {
        _object_events.push_back({deletes[l].time, 2, l});
        ++l;
      }
    }
  } else {
    for (std::uint32_t i = 0; i < nn; ++i) _object_events.push_back({news[i].time, 0, i});
    for (std::uint32_t i = 0; i < nu; ++i) _object_events.push_back({updates[i].time, 1, i});
    for (std::uint32_t i = 0; i < nd; ++i) _object_events.push_back({deletes[i].time, 2, i});
    // Only times are compared; the stable sort keeps the order of the three loops above among
    // equal times.
    std::stable_sort(_object_events.begin(), _object_events.end(),
                     [](const ObjectEvent& a, const ObjectEvent& b) { return a.time < b.time; });
  }
  for (const ObjectEvent& e : _object_events) {
    if (e.kind == 0) {
      const Record::Alloc& a = r.new_objects[e.index];
      // The ordinal follows the place in the record, not the place in time, because the sites are
      // stored in record order.
      if (a.has_id && !_live.track(a.id, first + e.index, frame)) reused(a.id);
    } else if (e.kind == 2) {
      const Record::ObjectChange& d = r.deleted_objects[e.index];
      if (d.has_id && _live.remove(d.id, frame)) continue;
      if (_said_unknown_delete) continue;
      _said_unknown_delete = true;
      sys::log("Session " + inst_id + ": frame " + std::to_string(k + 1) + " deletes object " +
               (d.has_id ? std::to_string(d.id) : std::string("without an id")) +
               ", which is not alive; such deletions are ignored (said once)");
    } else {
      const Record::ObjectChange& u = r.updated_objects[e.index];
      // An update without an id is treated like one for an object that is not alive.
      std::uint64_t ordinal = u.has_id ? _live.ordinal_of(u.id) : LiveObjects::NONE;
      if (ordinal == LiveObjects::NONE) {
        if (_said_unknown_update) continue;
        _said_unknown_update = true;
        sys::log("Session " + inst_id + ": frame " + std::to_string(k + 1) + " updates object " +
                 (u.has_id ? std::to_string(u.id) : std::string("without an id")) +
                 ", which is not alive; such updates are ignored (said once)");
        continue;
      }
      const LiveObjects::Birth birth = _live.birth(ordinal);
      if (requests) {
        requests->push_back({frame, birth.frame, birth.first, ordinal, u.stackid});
        _live.set_update(ordinal, {frame, _site_requests++, u.size});  // the request, until finish_objects
        continue;
      }
      // An update brings a new stack but no type, so the type is taken from the site first stored
      // for the allocation.
      std::uint32_t type = alloc_site(stored_site(birth.frame, birth.first, ordinal)).type;
      _live.set_update(ordinal, {frame, intern_site(type, u.stackid), u.size});
    }
  }
}

std::uint32_t FLMSession::stored_site(std::uint32_t birth, std::uint64_t first, std::uint64_t ordinal) const {
  // From the allocations' own tables, not the rows: this runs on the thread that appends them.
  const std::uint8_t* p = _allocs.at(_allocs_at[birth]);
  // Varints have no fixed width, so earlier pairs are stepped over one by one, site and size each.
  // With first = 100 and ordinal = 103, three pairs are skipped and the fourth site is returned.
  for (std::uint64_t i = first; i < ordinal; ++i) {
    get_varint(p);
    get_varint(p);
  }
  return static_cast<std::uint32_t>(get_varint(p));
}

std::int64_t FLMSession::frame_total(std::size_t k) const {
  return _rows[k].dur[0] - (k ? _rows[k - 1].dur[0] : 0);
}

std::int64_t FLMSession::target_frame_us(std::size_t k) const {
  if (_rates.empty()) return 0;
  // Finds the first change after k; the one before it holds. With changes at frames 10 and 50,
  // frame 50 takes the second, frame 49 the first, and frame 5 the first as well.
  auto it = std::upper_bound(_rates.begin(), _rates.end(), k,
                             [](std::size_t frame, const RateChange& c) { return frame < c.frame; });
  return it == _rates.begin() ? _rates.front().us : std::prev(it)->us;
}

std::size_t FLMSession::over_budget_count(FrameRange r) const {
  if (r.first > r.last) return 0;
  // Both ends are inclusive: with frames 3, 8, 9 and 20 over budget, the range 8 to 19 counts 2.
  auto lo = std::lower_bound(_over_budget.begin(), _over_budget.end(), r.first);
  auto hi = std::upper_bound(lo, _over_budget.end(), r.last);
  return static_cast<std::size_t>(hi - lo);
}

std::optional<std::size_t> FLMSession::next_over_budget(std::size_t k) const {
  auto it = std::upper_bound(_over_budget.begin(), _over_budget.end(), k);
  if (it == _over_budget.end()) return std::nullopt;
  return *it;
}

std::optional<std::size_t> FLMSession::previous_over_budget(std::size_t k) const {
  // Finds the first entry at or after k, so the one before it lies strictly before k even when k
  // itself is over budget.
  auto it = std::lower_bound(_over_budget.begin(), _over_budget.end(), k);
  if (it == _over_budget.begin()) return std::nullopt;
  return *std::prev(it);
}

std::optional<std::size_t> FLMSession::slowest_frame(FrameRange r) const {
  if (_rows.empty()) return std::nullopt;
  r.last = std::min(r.last, _rows.size() - 1);
  if (r.first > r.last) return std::nullopt;
  const std::int64_t best = max_total(r);
  // Whole blocks whose maximum falls short are passed over; the first frame that reaches the
  // maximum is the answer.
  std::size_t k = r.first;
  while (k <= r.last) {
    // Only blocks wholly inside the range can be skipped, as a block's maximum may come from a
    // frame outside it. For frames 5 to 40 that is 16-31; the others are checked singly.
    if (k % MAX_BLOCK == 0 && k + MAX_BLOCK - 1 <= r.last && _block_max[k / MAX_BLOCK] < best) {
      k += MAX_BLOCK;
      continue;
    }
    if (frame_total(k) == best) return k;
    ++k;
  }
  return r.last;  // not reached: the maximum is some frame's total
}

FrameTimeStats FLMSession::frame_time_stats(FrameRange r) const {
  FrameTimeStats s;
  if (_rows.empty()) return s;
  r.last = std::min(r.last, _rows.size() - 1);
  if (r.first > r.last) return s;
  std::vector<std::int64_t> totals(r.last - r.first + 1);
  for (std::size_t k = r.first; k <= r.last; ++k) totals[k - r.first] = frame_total(k);
  const std::size_t n = totals.size();
  s.frames = n;
  const RangeSums sums = this->sums(r);
  s.mean = double(sums.time.total) / double(n);
  // Nearest rank: the smallest value with at least p percent of the frames at or below it.
  auto rank = [&](std::size_t percent) {
    // Rounds up: for 10 frames, p50 gives (500 + 99) / 100 = 5, the fifth smallest, and p95 gives
    // (950 + 99) / 100 = 10, the largest.
    std::size_t at = (percent * n + 99) / 100;
    auto nth = totals.begin() + std::ptrdiff_t(std::max<std::size_t>(at, 1) - 1);
    // This reorders totals but keeps its values, so the next rank can work on the same vector.
    std::nth_element(totals.begin(), nth, totals.end());
    return *nth;
  };
  s.p50 = rank(50);
  s.p95 = rank(95);
  s.p99 = rank(99);
  s.max = max_total(r);
  return s;
}

// Each sample's call stack is interned once into the session's tree of call paths; the frame keeps
// one (path, ticks) entry per distinct path. A sample with an empty stack reaches no node.
void FLMSession::collate_sample_data(const Record& r) {
  for (const auto& s : r.samples) {
    // Its ticks are missing from ticks_sum too, which is added up from the entries, while
    // sample_count still includes the sample.
    if (s.count == 0) continue;
    CallPathTree::Node n =
        _paths.intern_innermost_first(std::span<const std::int32_t>(r.stack_ids.data() + s.first, s.count));
    _entries.push_back({n, s.ticks});
  }
  if (_entries.size() > 1) {
    // Sorting brings equal paths together, and they are then folded in place: (4, 2), (4, 3), (7,
    // 1) becomes (4, 5), (7, 1).
    std::sort(_entries.begin(), _entries.end(), [](const SampleEntry& a, const SampleEntry& b) { return a.node < b.node; });
    std::size_t out = 0;
    for (std::size_t i = 1; i < _entries.size(); ++i) {
      if (_entries[i].node == _entries[out].node)
        _entries[out].ticks += _entries[i].ticks;
      else
        _entries[++out] = _entries[i];
    }
    _entries.resize(out + 1);
  }
}

namespace {

std::uint64_t site_hash(std::uint32_t type, std::int64_t stackid) {
  // Multiplying the stack id first keeps pairs such as type 1, stack 2 and type 2, stack 1 apart,
  // which a plain sum would make equal.
  return mix(std::uint64_t(stackid) * 0x9E3779B97F4A7C15ull + type);
}

}  // namespace

std::uint32_t FLMSession::intern_type(const std::string& s) {
  // Names of one program share their beginnings (its packages): the length and the last bytes
  // tell them apart.
  std::uint64_t tail = 0;
  std::memcpy(&tail, s.data() + s.size() - std::min<std::size_t>(s.size(), 8), std::min<std::size_t>(s.size(), 8));
  // The mask works because the table's size is a power of two. Different names may share a slot:
  // the full comparison below catches that, and the map then decides.
  std::uint32_t& recent = _recent_types[mix(tail ^ (std::uint64_t(s.size()) << 56)) & (_recent_types.size() - 1)];
  if (recent && _types[recent - 1] == s) return recent - 1;
  auto [it, added] = _type_index.try_emplace(s, static_cast<std::uint32_t>(_types.size()));
  if (added) _types.push_back(s);
  recent = it->second + 1;
  return it->second;
}

std::uint32_t FLMSession::intern_site(std::uint32_t type, std::int64_t stackid) {
  // Grows before the table is half full, so the probing below always meets a free slot and ends.
  // The size starts at 64 and doubles, staying a power of two for the mask; the 33rd site finds 32
  // in 64 slots and moves to 128.
  if (_sites.size() * 2 >= _site_slots.size()) {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(64, _site_slots.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = 0; i < _sites.size(); ++i) {
      std::size_t slot = site_hash(_sites[i].type, _sites[i].stackid) & mask;
      while (slots[slot]) slot = (slot + 1) & mask;
      slots[slot] = static_cast<std::uint32_t>(i + 1);
    }
    _site_slots.swap(slots);
  }
  const std::size_t mask = _site_slots.size() - 1;
  // Linear probing: a free slot proves the pair is new, since sites are never removed.
  for (std::size_t slot = site_hash(type, stackid) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t at = _site_slots[slot];
    if (at == 0) {
      _sites.push_back({type, stackid});
      _site_slots[slot] = static_cast<std::uint32_t>(_sites.size());
      return static_cast<std::uint32_t>(_sites.size() - 1);
    }
    const AllocSite& site = _sites[at - 1];
    if (site.type == type && site.stackid == stackid) return at - 1;
  }
}

// k must be below frame_count(); unlike the range queries, this does not clamp.
FrameFigures FLMSession::frame(std::size_t k) const {
  const Row& row = _rows[k];
  const Row* prev = row_before(k);
  FrameFigures f;
  f.id = row.id;
  f.offset = row.offset;
  std::int64_t d[8];
  for (int i = 0; i < 8; ++i) d[i] = row.dur[i] - (prev ? prev->dur[i] : 0);
  f.duration = Duration{d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
  f.cpu = row.cpu;
  f.has_mem_object = row.flags & HAS_MEM;
  f.has_samples = row.flags & HAS_SAMPLES;
  f.memory_reported = k >= _first_memory_frame;
  f.sample_count = row.sample_count;
  f.alloc_count = row.alloc_count;
  if (row.mem_frame != NO_MEM_FRAME) {
    // The figures of the last frame that carried them, as that frame's own share of the sums.
    const Row& m = _rows[row.mem_frame];
    const Row* before = row_before(row.mem_frame);
    // If frame 3 was the last with a mem object, frame 5 shows frame 3's figures: the sums through
    // frame 3 less those through frame 2.
    for (std::size_t i = 0; i < MEM_KEY_COUNT; ++i) f.mem[i] = m.mem[i] - (before ? before->mem[i] : 0);
  }
  return f;
}

RangeSums FLMSession::sums(FrameRange r) const {
  RangeSums s;
  // Keeps the range as asked for, before its end is clamped to the stored frames.
  s.range = r;
  if (_rows.empty()) return s;
  r.last = std::min(r.last, _rows.size() - 1);
  if (r.first > r.last) return s;
  const Row& b = _rows[r.last];
  const Row* a = row_before(r.first);
  std::int64_t d[8];
  // Row at the end less the row before the start: with running totals 100, 250 and 300, frames 1
  // to 2 give 300 - 100 = 200.
  for (int i = 0; i < 8; ++i) d[i] = b.dur[i] - (a ? a->dur[i] : 0);
  s.time = Duration{d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]};
  for (std::size_t i = 0; i < MEM_KEY_COUNT; ++i) s.mem[i] = b.mem[i] - (a ? a->mem[i] : 0);
  s.cpu = b.cpu_sum - (a ? a->cpu_sum : 0);
  s.sample_ticks = b.ticks_sum - (a ? a->ticks_sum : 0);
  s.alloc_bytes = b.alloc_bytes_sum - (a ? a->alloc_bytes_sum : 0);
  s.alloc_count = b.alloc_count_sum - (a ? a->alloc_count_sum : 0);
  return s;
}

std::int64_t FLMSession::max_total(FrameRange r) const {
  if (_rows.empty()) return 0;
  r.last = std::min(r.last, _rows.size() - 1);
  std::int64_t best = std::numeric_limits<std::int64_t>::min();
  auto total = [&](std::size_t k) { return _rows[k].dur[0] - (k ? _rows[k - 1].dur[0] : 0); };
  std::size_t k = r.first;
  while (k <= r.last) {
    if (k % MAX_BLOCK == 0 && k + MAX_BLOCK - 1 <= r.last) {
      best = std::max(best, _block_max[k / MAX_BLOCK]);
      k += MAX_BLOCK;
    } else {
      best = std::max(best, total(k));
      ++k;
    }
  }
  // The starting value survives only when no frame was visited, which reads as 0.
  return best == std::numeric_limits<std::int64_t>::min() ? 0 : best;
}

// The view points into _stack_strings and may dangle once a later record adds names, so copy it to
// keep it.
std::string_view FLMSession::method_name(std::int32_t id) const {
  if (id < 0 || static_cast<std::size_t>(id) >= _stack_strings.size()) return {};
  return _stack_strings[static_cast<std::size_t>(id)];
}

std::string FLMSession::method_label(std::int32_t id) const {
  std::string_view name = method_name(id);
  return name.empty() ? "method " + std::to_string(id) : std::string(name);
}

std::vector<std::int32_t> FLMSession::stack_map(std::size_t position) const {
  return _paths.stack_innermost_first(_stack_nodes[position]);
}

std::vector<std::pair<std::string, std::int64_t>> FLMSession::extra_mem(std::size_t k) const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  auto it = std::lower_bound(_extra_mem.begin(), _extra_mem.end(), k,
                             [](const ExtraMem& e, std::size_t frame) { return e.frame < frame; });
  for (; it != _extra_mem.end() && it->frame == k; ++it) out.emplace_back(_extra_keys[it->key], it->value);
  return out;
}

void FLMSession::add_samples_to(SampleData& target, std::size_t first, std::size_t last) const {
  if (first >= last || first >= _rows.size()) return;
  std::vector<std::int32_t> stack;
  // `last` is exclusive here but inclusive in FrameRange, hence the - 1; the check above keeps it
  // from wrapping below zero.
  for_each_sample(FrameRange{first, std::min(last, _rows.size()) - 1}, [&](CallPathTree::Node n, std::int64_t ticks) {
    stack.clear();
    for (; n != CallPathTree::ROOT; n = _paths.parent(n)) stack.push_back(_paths.method(n));
    // The stack holds the innermost call first; the tree starts from the outermost.
    SampleData* node = &target;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      node->ensure_child(*it);
      node = &node->children.at(*it);
      // Ticks go to each call on the path: 5 ticks in B called from A add 5 to both. Self times
      // are left to calc_self_time.
      node->total_time += ticks;
    }
  });
}

SampleData FLMSession::top_down(std::size_t k) const {
  SampleData root;
  add_samples_to(root, k, k + 1);
  root.calc_self_time();
  return root;
}

std::size_t FLMSession::memory_bytes() const {
  std::size_t b = sizeof(*this) + _rows.bytes() + _samples.bytes() + _allocs.bytes() + _allocs_at.bytes() + _paths.memory_bytes() + _activities.memory_bytes() +
                  _stack_nodes.capacity() * sizeof(CallPathTree::Node) + _block_max.capacity() * 8 +
                  _scratch.capacity() + _alloc_scratch.capacity() + _update_sites.capacity() * 4 + _entries.capacity() * sizeof(SampleEntry) +
                  _sites.capacity() * sizeof(AllocSite) + _site_slots.capacity() * sizeof(std::uint32_t) +
                  _extra_mem.capacity() * sizeof(ExtraMem) + _live.bytes() +
                  _object_events.capacity() * sizeof(ObjectEvent) + _rates.capacity() * sizeof(RateChange) +
                  _over_budget.capacity() * sizeof(std::uint32_t) + _log.bytes();
  for (auto& s : _stack_strings) b += sizeof(s) + s.capacity();
  // Each type's text is held twice, in _types and as a key of _type_index.
  for (auto& s : _types) b += 2 * (sizeof(s) + s.capacity()) + 16;
  return b;
}

}  // namespace store
