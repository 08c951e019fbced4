/*
 * Stores a session's records as compact frames and unpacks them on demand. receive_frame_data
 * extends the lookup tables, then packs the frame's samples and allocations into a scratch buffer
 * whose bytes go to a shared pool; the frame record keeps positions, sizes and counts. The
 * for_each templates decode those bytes in the order they are written here, so writer and reader
 * must change together. Call trees are rebuilt from the stored samples whenever top_down is asked
 * for one.
 */
#include "ingest/FLMSession.h"

#include <limits>

namespace ingest {
namespace {
// Clamps instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative duration.
std::int32_t saturate(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

// The index is also the bit number in mem_present: "used" gives 1, so set_mem sets bit 1.
int mem_key_index(std::string_view key) {
  for (std::size_t k = 0; k < MEM_KEYS.size(); ++k)
    if (MEM_KEYS[k] == key) return static_cast<int>(k);
  return -1;
}

// inst_id is declared before name, so key is copied before it is moved from.
FLMSession::FLMSession(std::string key) : inst_id(key), name(std::move(key)) {}

void FLMSession::receive_frame_data(const Record& r) {
  if (r.has_session_name) {
    name = r.session_name;
    return;
  }
  if (r.has_stack_strings)
    for (const auto& s : r.push_stack_strings) stack_strings.push_back(s);
  if (r.has_stack_maps) {
    // Lengths {2, 3} split the flat id list into ids 0-1 and 2-4. Only the starts are stored,
    // since a stack ends where the next begins; the lengths must not add up to more than the ids
    // present.
    std::uint32_t at = 0;
    for (std::uint32_t len : r.stack_map_lens) {
      _map_first.push_back(static_cast<std::uint32_t>(_map_ids.size()));
      _map_ids.insert(_map_ids.end(), r.stack_map_ids.begin() + at, r.stack_map_ids.begin() + at + len);
      at += len;
    }
  }

  FrameRecord f;
  f.offset = r.offset;
  f.id = r.id;
  f.total = saturate(r.duration.total);
  f.as = saturate(r.duration.as);
  f.gc = saturate(r.duration.gc);
  f.other = saturate(r.duration.other);
  f.net = saturate(r.duration.net);
  f.rend = saturate(r.duration.rend);
  f.swf = saturate(r.duration.swf);
  f.unknown = saturate(r.duration.unknown);
  f.cpu = r.cpu;
  f.has_mem_object = r.has_mem;
  f.first_extra_mem = static_cast<std::uint32_t>(_extra_mem.size());
  for (const auto& [key, value] : r.mem) {
    int k = mem_key_index(key);
    if (k >= 0) {
      f.set_mem(k, saturate(value));
    } else if (f.extra_mem_count < std::numeric_limits<std::uint16_t>::max()) {
      // The count is 16 bits wide, so figures past 65535 are dropped rather than wrapping it to 0.
      _extra_mem.push_back({intern(_extra_keys, _extra_key_index, key), saturate(value)});
      ++f.extra_mem_count;
    }
  }

  _pack_scratch.clear();
  if (r.has_samples) collate_sample_data(r, f);
  // Marks where samples end and allocations begin; for_each_alloc starts reading here, so samples
  // must be packed first.
  f.sample_bytes = static_cast<std::uint32_t>(_pack_scratch.size());
  for (const auto& a : r.new_objects) {
    put_varint(_pack_scratch, intern(_types, _type_index, a.type));
    put_signed(_pack_scratch, a.stackid);
    put_signed(_pack_scratch, a.size);
  }
  f.alloc_count = static_cast<std::uint32_t>(r.new_objects.size());
  f.packed_size = static_cast<std::uint32_t>(_pack_scratch.size());
  f.packed_at = _packed.append(_pack_scratch.data(), _pack_scratch.size());

  _frames.push_back(f);
}

// Samples are kept as ticks and call stack, packed; the frame's call tree is built from them on
// demand (top_down, add_samples_to), which gives the same totals as a tree kept per frame.
void FLMSession::collate_sample_data(const Record& r, FrameRecord& f) {
  // Set even if no sample is kept, so that an empty list stays distinct from a null one.
  f.has_samples = 1;
  for (const auto& s : r.samples) {
    // A sample with an empty call stack reaches no node of the tree, so it is not kept.
    if (s.count == 0) continue;
    put_signed(_pack_scratch, s.ticks);
    put_varint(_pack_scratch, s.count);
    for (std::uint32_t k = 0; k < s.count; ++k) put_signed(_pack_scratch, r.stack_ids[s.first + k]);
    ++f.sample_count;
  }
}

std::uint32_t FLMSession::intern(std::vector<std::string>& names, std::unordered_map<std::string, std::uint32_t>& index,
                                 const std::string& s) {
  // A new string gets the current size as its index, so the push below must follow each insertion
  // to keep both in step.
  auto [it, added] = index.try_emplace(s, static_cast<std::uint32_t>(names.size()));
  if (added) names.push_back(s);
  return it->second;
}

std::vector<StoredSample> FLMSession::samples(std::size_t k) const {
  std::vector<StoredSample> out;
  for_each_sample(k, [&](std::int64_t ticks, std::span<const std::int32_t> stack) {
    out.push_back({ticks, std::vector<std::int32_t>(stack.begin(), stack.end())});
  });
  return out;
}

std::vector<StoredAlloc> FLMSession::allocs(std::size_t k) const {
  std::vector<StoredAlloc> out;
  for_each_alloc(k, [&](const StoredAlloc& a) { out.push_back(a); });
  return out;
}

std::span<const ExtraMem> FLMSession::extra_mem(std::size_t k) const {
  const FrameRecord& f = _frames[k];
  if (!f.extra_mem_count) return {};
  return {_extra_mem.data() + f.first_extra_mem, f.extra_mem_count};
}

std::span<const std::int32_t> FLMSession::stack_map(std::size_t position) const {
  std::size_t first = _map_first[position];
  // The last stack has no successor and runs to the end of the ids.
  std::size_t end = position + 1 < _map_first.size() ? _map_first[position + 1] : _map_ids.size();
  return {_map_ids.data() + first, end - first};
}

void FLMSession::add_samples_to(SampleData& target, std::size_t first, std::size_t last) const {
  for (std::size_t k = first; k < last && k < _frames.size(); ++k) {
    for_each_sample(k, [&](std::int64_t ticks, std::span<const std::int32_t> stack) {
      // The stack lists the innermost call first; the tree starts from the outermost.
      SampleData* node = &target;
      // For stack {7, 3} and 5 ticks, target's child 3 gains 5, then that child's own child 7
      // gains 5; target's own total stays as it was.
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        node->ensure_child(*it);
        node = &node->children.at(*it);
        node->total_time += ticks;
      }
    });
  }
}

SampleData FLMSession::top_down(std::size_t k) const {
  SampleData root;
  add_samples_to(root, k, k + 1);
  root.calc_self_time();
  return root;
}

std::size_t FLMSession::memory_bytes() const {
  std::size_t b = sizeof(*this) + _frames.bytes() + _packed.bytes() + _extra_mem.capacity() * sizeof(ExtraMem) +
                  _map_ids.capacity() * 4 + _map_first.capacity() * 4 + _pack_scratch.capacity();
  for (auto& s : stack_strings) b += sizeof(s) + s.capacity();
  // Each type name is held twice, in the vector and as the index key.
  for (auto& s : _types) b += 2 * (sizeof(s) + s.capacity()) + 16;
  return b;
}

}  // namespace ingest
