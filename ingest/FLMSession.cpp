#include "ingest/FLMSession.h"

#include <limits>

namespace ingest {
namespace {
std::int32_t saturate(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::uint64_t hash_ids(const std::int32_t* ids, std::uint32_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  for (std::uint32_t k = 0; k < n; ++k) {
    h ^= static_cast<std::uint32_t>(ids[k]);
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  return h;
}
}  // namespace

int mem_key_index(std::string_view key) {
  for (std::size_t k = 0; k < MEM_KEYS.size(); ++k)
    if (MEM_KEYS[k] == key) return static_cast<int>(k);
  return -1;
}

FLMSession::FLMSession(std::string key) : inst_id(key), name(std::move(key)) { _stack_first.push_back(0); }

void FLMSession::receive_frame_data(const Record& r) {
  if (r.has_session_name) {
    name = r.session_name;
    return;
  }
  if (r.has_stack_strings)
    for (const auto& s : r.push_stack_strings) stack_strings.push_back(s);
  if (r.has_stack_maps) {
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
      _extra_mem.push_back({intern(_extra_keys, _extra_key_index, key), saturate(value)});
      ++f.extra_mem_count;
    }
  }

  if (r.has_samples) collate_sample_data(r, f);

  _alloc_scratch.clear();
  for (const auto& a : r.new_objects)
    _alloc_scratch.push_back({intern(_types, _type_index, a.type), saturate(a.stackid), saturate(a.size)});
  f.alloc_count = static_cast<std::uint32_t>(_alloc_scratch.size());
  f.allocs_at = _allocs.append(_alloc_scratch.data(), _alloc_scratch.size());

  _frames.push_back(f);
}

void FLMSession::collate_sample_data(const Record& r, FrameRecord& f) {
  f.has_samples = 1;
  _sample_scratch.clear();
  for (const auto& s : r.samples) {
    // A sample with an empty call stack reaches no node of the tree, so it is not kept.
    if (s.count == 0) continue;
    std::uint32_t stack = intern_stack(r.stack_ids.data() + s.first, s.count);
    _sample_scratch.push_back({stack, saturate(s.ticks)});
  }
  f.sample_count = static_cast<std::uint32_t>(_sample_scratch.size());
  f.samples_at = _samples.append(_sample_scratch.data(), _sample_scratch.size());
}

std::uint32_t FLMSession::intern_stack(const std::int32_t* ids, std::uint32_t n) {
  if ((_stack_first.size() - 1) * 2 + 2 > _stack_slots.size()) {
    // Keep the index at most half full.
    std::vector<std::uint32_t> slots(std::max<std::size_t>(1024, _stack_slots.size() * 2), 0);
    std::size_t mask = slots.size() - 1;
    for (std::uint32_t s = 0; s + 1 < _stack_first.size(); ++s) {
      auto st = sample_stack(s);
      std::size_t at = hash_ids(st.data(), static_cast<std::uint32_t>(st.size())) & mask;
      while (slots[at]) at = (at + 1) & mask;
      slots[at] = s + 1;
    }
    _stack_slots.swap(slots);
  }
  std::size_t mask = _stack_slots.size() - 1;
  std::size_t at = hash_ids(ids, n) & mask;
  while (std::uint32_t slot = _stack_slots[at]) {
    auto st = sample_stack(slot - 1);
    if (st.size() == n && std::equal(st.begin(), st.end(), ids)) return slot - 1;
    at = (at + 1) & mask;
  }
  auto stack = static_cast<std::uint32_t>(_stack_first.size() - 1);
  _stack_ids.insert(_stack_ids.end(), ids, ids + n);
  _stack_first.push_back(static_cast<std::uint32_t>(_stack_ids.size()));
  _stack_slots[at] = stack + 1;
  return stack;
}

std::uint32_t FLMSession::intern(std::vector<std::string>& names, std::unordered_map<std::string, std::uint32_t>& index,
                                 const std::string& s) {
  auto [it, added] = index.try_emplace(s, static_cast<std::uint32_t>(names.size()));
  if (added) names.push_back(s);
  return it->second;
}

std::span<const StoredSample> FLMSession::samples(std::size_t k) const {
  const FrameRecord& f = _frames[k];
  return _samples.get(f.samples_at, f.sample_count);
}

std::span<const StoredAlloc> FLMSession::allocs(std::size_t k) const {
  const FrameRecord& f = _frames[k];
  return _allocs.get(f.allocs_at, f.alloc_count);
}

std::span<const ExtraMem> FLMSession::extra_mem(std::size_t k) const {
  const FrameRecord& f = _frames[k];
  if (!f.extra_mem_count) return {};
  return {_extra_mem.data() + f.first_extra_mem, f.extra_mem_count};
}

std::span<const std::int32_t> FLMSession::stack_map(std::size_t position) const {
  std::size_t first = _map_first[position];
  std::size_t end = position + 1 < _map_first.size() ? _map_first[position + 1] : _map_ids.size();
  return {_map_ids.data() + first, end - first};
}

std::span<const std::int32_t> FLMSession::sample_stack(std::uint32_t stack) const {
  return {_stack_ids.data() + _stack_first[stack], _stack_first[stack + 1] - _stack_first[stack]};
}

void FLMSession::add_samples_to(SampleData& target, std::size_t first, std::size_t last) const {
  for (std::size_t k = first; k < last && k < _frames.size(); ++k) {
    for (const StoredSample& s : samples(k)) {
      auto stack = sample_stack(s.stack);
      // The stack lists the innermost call first; the tree starts from the outermost.
      SampleData* node = &target;
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        node->ensure_child(*it);
        node = &node->children.at(*it);
        node->total_time += s.ticks;
      }
    }
  }
}

SampleData FLMSession::top_down(std::size_t k) const {
  SampleData root;
  add_samples_to(root, k, k + 1);
  root.calc_self_time();
  return root;
}

std::size_t FLMSession::memory_bytes() const {
  std::size_t b = sizeof(*this) + _frames.bytes() + _samples.bytes() + _allocs.bytes() +
                  _extra_mem.capacity() * sizeof(ExtraMem) + _map_ids.capacity() * 4 + _map_first.capacity() * 4 +
                  _stack_ids.capacity() * 4 + _stack_first.capacity() * 4 + _stack_slots.capacity() * 4;
  for (auto& s : stack_strings) b += sizeof(s) + s.capacity();
  for (auto& s : _types) b += 2 * (sizeof(s) + s.capacity()) + 16;
  return b;
}

}  // namespace ingest
