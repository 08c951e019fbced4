#include "store/Search.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "store/FLMSession.h"
#include "store/Parts.h"

namespace store {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

std::string fold_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool contains_folded(std::string_view name, std::string_view folded) {
  if (folded.empty()) return true;
  if (folded.size() > name.size()) return false;
  const char first = folded[0];
  for (std::size_t at = 0; at + folded.size() <= name.size(); ++at) {
    if (lower(name[at]) != first) continue;
    std::size_t k = 1;
    while (k < folded.size() && lower(name[at + k]) == folded[k]) ++k;
    if (k == folded.size()) return true;
  }
  return false;
}

FrameSearch::FrameSearch(const FLMSession& session, std::string_view text)
    : _session(&session), _folded(fold_case(text)) {
  if (_folded.empty()) return;
  // Method names, by id; ids the player never named read "method ID" in the window, and match so.
  const auto& names = session.stack_strings();
  _method.assign(names.size(), 0);
  for (std::size_t id = 1; id < names.size(); ++id)
    _method[id] = contains_folded(names[id].empty() ? session.method_label(std::int32_t(id)) : names[id], _folded);
  std::unordered_map<std::int32_t, bool> unnamed;  // ids past the names: few, and looked up once each
  const CallPathTree& paths = session.paths();
  _path.assign(paths.size(), 0);
  paths.for_each_node([&](CallPathTree::Node n, CallPathTree::Node up, std::int32_t method, bool) {
    bool m;
    if (method > 0 && std::size_t(method) < _method.size()) {
      m = _method[std::size_t(method)];
    } else {
      auto it = unnamed.find(method);
      if (it == unnamed.end()) it = unnamed.emplace(method, contains_folded(session.method_label(method), _folded)).first;
      m = it->second;
    }
    _any_method = _any_method || m;
    _path[n] = std::uint8_t(m || _path[up]);
  });
  _type.assign(session.alloc_type_count(), 0);
  for (std::uint32_t t = 0; t < _type.size(); ++t) _type[t] = contains_folded(session.alloc_type(t), _folded);
  _site.assign(session.alloc_site_count(), 0);
  for (std::uint32_t s = 0; s < _site.size(); ++s) {
    const AllocSite& site = session.alloc_site(s);
    bool m = type_matches(site.type);
    if (!m && site.stackid >= 1 && std::size_t(site.stackid) <= session.stack_map_count())
      m = path_matches(session.stack_node(std::size_t(site.stackid - 1)));
    _site[s] = m;
    _any_site = _any_site || m;
  }
  // Activity names and value texts, each interned once per session however many spans use it.
  const Activities& acts = session.activities();
  _act_name.assign(acts.name_count(), 0);
  for (std::uint32_t i = 0; i < _act_name.size(); ++i)
    _any_act_name |= (_act_name[i] = contains_folded(acts.name(i), _folded)) != 0;
  _act_value.assign(acts.value_count(), 0);
  for (std::uint32_t i = 0; i < _act_value.size(); ++i)
    _any_act_value |= (_act_value[i] = contains_folded(acts.value(i), _folded)) != 0;
  // Integer values are kept as numbers; they are written out (as the window shows them) only when
  // the text could be part of one.
  const bool minus = _folded[0] == '-';
  if (std::all_of(_folded.begin() + minus, _folded.end(), [](char c) { return c >= '0' && c <= '9'; }))
    _digits = _folded;
}

bool FrameSearch::any() const {
  if (_any_method || _any_site || _any_act_name || _any_act_value) return true;
  const std::size_t frames = _session->frame_count();
  if (frames == 0) return false;
  std::vector<std::uint8_t> hit(frames, 0);
  // Integer values and trace lines are not interned: they are read.
  if (!_digits.empty()) mark_activities(FrameRange{0, frames - 1}, hit);
  mark_trace(FrameRange{0, frames - 1}, hit);
  return std::find(hit.begin(), hit.end(), std::uint8_t(1)) != hit.end();
}

bool FrameSearch::activity_value_matches(const ActivitySpan& span) const {
  switch (span.kind) {
    case ActivitySpan::Value::Text:
    case ActivitySpan::Value::Number: return span.text < _act_value.size() && _act_value[span.text];
    case ActivitySpan::Value::Integer:
      return !_digits.empty() && std::to_string(span.integer).find(_digits) != std::string::npos;
    default: return false;
  }
}

bool FrameSearch::method_matches(std::int32_t method) const {
  if (method > 0 && std::size_t(method) < _method.size()) return _method[std::size_t(method)];
  return !_folded.empty() && method != 0 && contains_folded(_session->method_label(method), _folded);
}

void FrameSearch::mark_samples(FrameRange r, std::vector<std::uint8_t>& hit) const {
  if (!_any_method) return;
  const std::uint8_t* path = _path.data();
  const std::size_t known = _path.size();
  for (std::size_t k = r.first; k <= r.last; ++k) {
    if (hit[k - r.first]) continue;
    bool found = false;
    _session->for_each_sample(FrameRange{k, k}, [&](CallPathTree::Node n, std::int64_t) {
      found = found || (n < known && path[n]);
    });
    hit[k - r.first] = found;
  }
}

void FrameSearch::mark_allocations(FrameRange r, std::vector<std::uint8_t>& hit) const {
  if (!_any_site) return;
  const std::uint8_t* site = _site.data();
  const std::size_t known = _site.size();
  for (std::size_t k = r.first; k <= r.last; ++k) {
    if (hit[k - r.first]) continue;
    bool found = false;
    _session->for_each_alloc(FrameRange{k, k}, [&](std::uint32_t s, std::int64_t) {
      found = found || (s < known && site[s]);
    });
    hit[k - r.first] = found;
  }
}

void FrameSearch::mark_activities(FrameRange r, std::vector<std::uint8_t>& hit) const {
  if (!any_activity()) return;
  const Activities::Marks marks{_act_name, _act_value, _digits};
  _session->activities().mark_frames_using(r, marks, hit);
}

void FrameSearch::mark_trace(FrameRange r, std::vector<std::uint8_t>& hit) const {
  const TraceLog& log = _session->trace_log();
  const auto [first, end] = log.lines_of(r);
  for (std::size_t i = first; i < end; ++i) {
    const TraceLog::Line& line = log[i];
    if (!hit[line.frame - r.first] && contains_folded(line.text, _folded)) hit[line.frame - r.first] = 1;
  }
}

std::vector<std::uint32_t> FrameSearch::frames(FrameRange r) const {
  std::vector<std::uint32_t> out;
  const std::size_t count = _session->frame_count();
  if (_folded.empty() || count == 0 || r.first >= count) return out;
  r.last = std::min(r.last, count - 1);
  // A long range is read in parts side by side (an hour of frames is some 200,000), each part
  // marking its own frames.
  const std::vector<FrameRange> parts = parts_of(r, 32768);
  const auto hits = each_part<std::vector<std::uint8_t>>(parts, [&](FrameRange part) {
    std::vector<std::uint8_t> hit(part.count(), 0);
    // A frame one source found is not read again by the sources after it, so they go cheapest
    // first: over an hour of heavy frames the trace lines take about 1 ms, the samples 11, the
    // allocations and the activity spans 40 to 80 each (read in full, when nothing was found before).
    mark_trace(part, hit);
    mark_samples(part, hit);
    mark_allocations(part, hit);
    mark_activities(part, hit);
    return hit;
  });
  for (std::size_t p = 0; p < parts.size(); ++p)
    for (std::size_t k = 0; k < hits[p].size(); ++k)
      if (hits[p][k]) out.push_back(std::uint32_t(parts[p].first + k));
  return out;
}

bool FrameSearch::frame_matches(std::size_t k) const {
  return !frames(FrameRange{k, k}).empty();
}

}  // namespace store
