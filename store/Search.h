// Which frames of a session contain a text: a sampled function, an allocation's type or a function of
// its stack, an activity's name or value, a trace line.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/Activities.h"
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
// the allocation sites whose type or stack matches, the activity names and value texts (interned per
// session) that hold it; a frame then matches when one of the ids in its compact payload is marked,
// or one of its trace lines holds the text. Nothing is kept per frame until frames() is asked.
//
// Each kind of record a frame holds is one source (one function below): a new kind plugs in beside
// them. An empty text matches nothing.
class FrameSearch {
 public:
  FrameSearch(const FLMSession& session, std::string_view text);

  const std::string& text() const { return _folded; }
  // Whether anything of the session contains the text at all.
  bool any() const;
  bool method_matches(std::int32_t method) const;
  // Whether a call path (some method on it, the node's own or a caller's) contains the text.
  bool path_matches(CallPathTree::Node n) const { return n < _path.size() && _path[n]; }
  bool type_matches(std::uint32_t type) const { return type < _type.size() && _type[type]; }
  bool site_matches(std::uint32_t site) const { return site < _site.size() && _site[site]; }
  bool activity_name_matches(std::uint32_t name) const { return name < _act_name.size() && _act_name[name]; }
  // A value as the window writes it (store::Activities::value_text).
  bool activity_value_matches(const ActivitySpan& span) const;

  // The frames of the range that contain the text, as indices from 0, in order.
  std::vector<std::uint32_t> frames(FrameRange range) const;
  bool frame_matches(std::size_t k) const;

 private:
  // Sources: each marks the frames of the range (hit[k - range.first]) it finds the text in.
  void mark_samples(FrameRange range, std::vector<std::uint8_t>& hit) const;
  void mark_allocations(FrameRange range, std::vector<std::uint8_t>& hit) const;
  void mark_activities(FrameRange range, std::vector<std::uint8_t>& hit) const;
  void mark_trace(FrameRange range, std::vector<std::uint8_t>& hit) const;
  bool any_activity() const { return _any_act_name || _any_act_value || !_digits.empty(); }

  const FLMSession* _session;
  std::string _folded;
  std::vector<std::uint8_t> _method, _path, _type, _site, _act_name, _act_value;
  // The text when an integer value written out could hold it (digits, a '-' first at most).
  std::string _digits;
  bool _any_method = false, _any_site = false, _any_act_name = false, _any_act_value = false;
};

}  // namespace store
