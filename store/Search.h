// Which frames of a session contain a text: a sampled function, an allocation's type or a function of its stack.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/CallPathTree.h"
#include "store/FrameRange.h"

namespace store {

class FLMSession;

// The text in lower case (ASCII letters only: names are UTF-8, and other bytes compare as they are).
std::string fold_case(std::string_view text);
// Whether `name` contains `folded` (a fold_case text), ignoring the case of ASCII letters. An
// empty text is in every name.
bool contains_folded(std::string_view name, std::string_view folded);

// One search of one session, as it stands when made. Names are few and frames many, so the search
// first finds the names that contain the text (method names, allocation types), then the call paths
// with such a method anywhere on them (one pass over the path tree, parents before children), then
// the allocation sites whose type or stack matches; a frame then matches when one of the ids in its
// compact payload is marked. Nothing is kept per frame until frames() is asked.
//
// Each kind of record a frame holds is one source (one function below): a new kind plugs in beside
// them. An empty text matches nothing.
class FrameSearch {
 public:
  FrameSearch(const FLMSession& session, std::string_view text);

  const std::string& text() const { return _folded; }
  // Whether anything of the session contains the text at all.
  bool any() const { return _any_method || _any_site; }
  bool method_matches(std::int32_t method) const;
  // Whether a call path (some method on it, the node's own or a caller's) contains the text.
  bool path_matches(CallPathTree::Node n) const { return n < _path.size() && _path[n]; }
  bool type_matches(std::uint32_t type) const { return type < _type.size() && _type[type]; }
  bool site_matches(std::uint32_t site) const { return site < _site.size() && _site[site]; }

  // The frames of the range that contain the text, as indices from 0, in order.
  std::vector<std::uint32_t> frames(FrameRange range) const;
  bool frame_matches(std::size_t k) const;

 private:
  // Sources: each marks the frames of the range (hit[k - range.first]) it finds the text in.
  void mark_samples(FrameRange range, std::vector<std::uint8_t>& hit) const;
  void mark_allocations(FrameRange range, std::vector<std::uint8_t>& hit) const;

  const FLMSession* _session;
  std::string _folded;
  std::vector<std::uint8_t> _method, _path, _type, _site;
  bool _any_method = false, _any_site = false;
};

}  // namespace store
