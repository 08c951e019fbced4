#include "store/Search.h"

#include <algorithm>
#include <unordered_map>

#include "store/FLMSession.h"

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

std::vector<std::uint32_t> FrameSearch::frames(FrameRange r) const {
  std::vector<std::uint32_t> out;
  const std::size_t count = _session->frame_count();
  if (!any() || count == 0 || r.first >= count) return out;
  r.last = std::min(r.last, count - 1);
  std::vector<std::uint8_t> hit(r.count(), 0);
  mark_samples(r, hit);
  mark_allocations(r, hit);
  for (std::size_t k = 0; k < hit.size(); ++k)
    if (hit[k]) out.push_back(std::uint32_t(r.first + k));
  return out;
}

bool FrameSearch::frame_matches(std::size_t k) const {
  return !frames(FrameRange{k, k}).empty();
}

}  // namespace store
