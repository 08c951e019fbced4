// The sampled call tree of a range of frames: top-down (callers to callees) or bottom-up (functions to their callers).
#pragma once
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "store/CallPathTree.h"
#include "store/FrameRange.h"
#include "store/PlaceMap.h"

namespace store {

class FLMSession;

// Built from the session's interned call paths: each distinct path of the range is visited once,
// however many samples and frames it has, and ticks are added into callers in one pass from the
// highest path id down. Children are sorted once, when first asked for (a view asks for the rows
// it shows): by total ticks, highest first, ties by name (bottom-up: by self ticks first).
//
// Node 0 is the root, which stands for no method. A bottom-up tree starts with the functions only
// (the root's children); the callers of a node are worked out when expand() asks for them, so that
// even a range with millions of distinct paths answers at once.
class CallTree {
 public:
  using Index = std::uint32_t;
  static constexpr Index ROOT = 0;

  // Sessions with at most this many paths are added up over arrays as large as the session's
  // tree, whatever the range; larger ones only for ranges of a quarter of the session or more.
  static inline std::size_t dense_paths = std::size_t(1) << 20;

  static CallTree top_down(const FLMSession& session, FrameRange range);
  static CallTree bottom_up(const FLMSession& session, FrameRange range);

  bool inverted() const { return _inverted; }
  // Nodes the range has, the root included (bottom-up: those worked out so far).
  std::size_t node_count() const { return _inverted ? _bu.method.size() : _touched; }
  std::int32_t method(Index i) const;
  // Ticks of the samples whose path passes through this node (bottom-up: of the samples in which
  // the function is called along this chain of callers, each sample counted once).
  std::int64_t total(Index i) const { return _inverted ? _bu.total[i] : _total[i]; }
  // Ticks spent in the node's method itself (bottom-up: in the function at the chain's head).
  std::int64_t self(Index i) const;
  // The node's children in display order (none until expand() for a bottom-up node). Read them
  // by position: expand() may add nodes at any time.
  std::size_t child_count(Index i) const { return _inverted ? _bu.child_count[i] : run_of(i).count; }
  Index child(Index i, std::size_t k) const {
    return _inverted ? _bu.children[_bu.first_child[i] + k] : _sorted[run_of(i).first + k];
  }
  // Whether the node has children, or (bottom-up) will have once expanded.
  bool has_children(Index i) const { return child_count(i) > 0 || (_inverted && _bu.lazy[i].open); }
  bool expanded(Index i) const { return !_inverted || !_bu.lazy[i].open; }
  // Works out the callers of a bottom-up node; does nothing for a node that has its children.
  void expand(Index i);
  // Stays the same for the same call path across rebuilds of the same session's trees, so that
  // view state (collapsed rows) can be kept by it.
  std::uint64_t key(Index i) const;
  // Ticks of every sample of the range.
  std::int64_t total_ticks() const { return _total_ticks; }

 private:
  CallTree(const FLMSession& s, bool inverted) : _session(&s), _inverted(inverted) {}
  // Ticks of each path of the range, in its own place; paths outside the range stay 0 and
  // untouched. Dense (place = path id) for ranges that touch much of the session, compact
  // (place = rank among the touched paths, path id in _path) for small ones.
  void add_up(FrameRange range, bool keep_self);
  CallPathTree::Node path_at(Index place) const { return _path.empty() ? place : _path[place]; }
  // The place of a session path the range reaches, PlaceMap::NONE when it reaches none.
  Index place_of(CallPathTree::Node path) const;
  struct Run {
    std::uint32_t first = 0, count = 0;
  };
  const Run& run_of(Index i) const;
  void sort_children_by(std::vector<Index>& list, std::size_t first, std::size_t count) const;
  Index add_bottom_up_row(std::int32_t method, std::int64_t total, std::int64_t self);

  const FLMSession* _session;
  bool _inverted;
  std::int64_t _total_ticks = 0;

  // Per path place (top-down: the nodes; bottom-up: what its rows are made from).
  std::vector<CallPathTree::Node> _path;  // empty when dense
  std::vector<std::int64_t> _total, _self;
  std::vector<std::uint8_t> _is_touched;  // dense: whether the range reaches the path
  PlaceMap _places;                       // compact: the place of each path reached
  std::size_t _touched = 0;               // places the range reaches, the root included
  // Top-down: the sorted children of each node asked for so far, as runs of _sorted.
  mutable std::unordered_map<Index, Run> _runs;
  mutable std::vector<Index> _sorted;
  mutable Index _last_run_of = 0xFFFFFFFFu;
  mutable Run _last_run;

  // Bottom-up rows. Each stands for a set of paths of the range (its origins: paths that end in
  // the function at the row's head) and the caller its chain has reached on each.
  struct Lazy {
    std::vector<std::uint32_t> origins;  // path places
    std::vector<CallPathTree::Node> at;  // per origin: the session node the chain has reached
    bool open = false;                   // children not worked out yet
  };
  struct BottomUp {
    std::vector<std::int32_t> method;
    std::vector<std::int64_t> total, self;
    std::vector<std::uint64_t> key;
    std::vector<std::uint32_t> first_child, child_count;
    std::vector<Index> children;
    std::vector<Lazy> lazy;
  } _bu;
};

}  // namespace store
