// Two ranges' trees (of one session or of two) matched row by row by their name paths, per frame, the largest change first at every level.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/FLMSession.h"
#include "store/FrameRange.h"

// Each side is read through a Source over its own session's query (a call tree, an allocation
// tree, an activity table), so a baseline from another session, a capture opened from disk
// included, is read from that session alone. Rows are matched by name, level by level: a row
// stands for the rows of either side whose path of names from the top is the same, and a side may
// have none (the row is new, or gone). A row's rows below are matched when first asked for, so a
// bottom-up tree opens its callers on demand on both sides at once.
class CompareTree {
 public:
  using Index = std::uint32_t;
  static constexpr Index ROOT = 0;
  static constexpr std::size_t FIGURES = 3;
  using Figures = std::array<std::int64_t, FIGURES>;

  // One side's tree. Node 0 is its root; a node's name is a key of the source's own (a method id,
  // a type), named once by name_text.
  class Source {
   public:
    virtual ~Source() = default;
    virtual std::size_t child_count(Index n) = 0;  // may work the children out
    virtual Index child(Index n, std::size_t k) = 0;
    virtual bool has_children(Index n) const = 0;
    virtual std::uint64_t name_key(Index n) const = 0;
    virtual std::string name_text(std::uint64_t key) const = 0;
    virtual Figures figures(Index n) const = 0;
    // Frames of the range the tree was made of: the figures' divisor.
    std::size_t frames = 1;
  };

  // The sampled call tree of a range: figures {self ticks, total ticks, 0}. `keep` holds the session
  // for as long as the source reads it (empty: the caller keeps it alive).
  static std::shared_ptr<Source> calls(const store::FLMSession& s, store::FrameRange r, bool bottom_up,
                                       std::shared_ptr<const store::FLMSession> keep = {});
  // What the range allocated (or what of it is still alive at its end) per type, then down the call
  // stacks that allocated it, innermost first, stacks with the same frames merged: figures
  // {objects, bytes, 0}.
  static std::shared_ptr<Source> allocations(const store::FLMSession& s, store::FrameRange r, bool alive);
  // The range's activities by name: figures {total us, self us, count}.
  static std::shared_ptr<Source> activities(const store::FLMSession& s, store::FrameRange r);

  // `primary` is the figure rows are sorted by (per frame, the change's size, largest first; ties
  // by the larger of the two figures, then by name). Either side may be null: then every row is the other side's alone.
  CompareTree(std::shared_ptr<Source> base, std::shared_ptr<Source> now, std::size_t primary);

  std::size_t child_count(Index n);
  Index child(Index n, std::size_t k) {
    child_count(n);
    return _children[_nodes[n].first_child + k];
  }
  bool has_children(Index n) const;
  const std::string& name(Index n) const { return _names[_nodes[n].name]; }
  bool in_base(Index n) const { return _nodes[n].refs[0].count > 0; }
  bool in_now(Index n) const { return _nodes[n].refs[1].count > 0; }
  // The raw figures of each side (0 where the side has no such row).
  const Figures& base(Index n) const { return _nodes[n].figures[0]; }
  const Figures& now(Index n) const { return _nodes[n].figures[1]; }
  std::size_t base_frames() const { return _frames[0]; }
  std::size_t now_frames() const { return _frames[1]; }
  double base_per_frame(Index n, std::size_t f) const { return double(base(n)[f]) / double(_frames[0]); }
  double now_per_frame(Index n, std::size_t f) const { return double(now(n)[f]) / double(_frames[1]); }
  // Now less base, per frame, of the primary figure.
  double change(Index n) const { return _nodes[n].change; }
  std::size_t primary() const { return _primary; }
  // The same for the same path of names in any comparison: view state is kept by it.
  std::uint64_t key(Index n) const { return _nodes[n].key; }
  Index parent(Index n) const { return _nodes[n].parent; }
  // 1 for the rows under the root.
  std::uint32_t depth(Index n) const { return _nodes[n].depth; }
  std::size_t node_count() const { return _nodes.size(); }
  // Matches every row of both trees (for tests and benchmarks; the view opens what it shows).
  void expand_all();
  // Allocation tallies of ranges of at least twice this many frames are split by frames across
  // cores (up to store::MOST_PARTS), each part at least this long; the activity table splits its
  // own.
  static inline std::size_t part_frames = 16384;

 private:
  struct Refs {
    std::uint32_t first = 0, count = 0;  // into _refs[side]
  };
  struct Node {
    std::uint32_t name = 0;
    Index parent = 0;
    std::uint32_t depth = 0;
    std::uint32_t first_child = 0, child_count = 0;
    bool expanded = false;
    Refs refs[2];
    Figures figures[2]{};
    double change = 0;
    std::uint64_t key = 0;
  };
  void expand(Index n);
  std::uint32_t intern(std::size_t side, std::uint64_t key);

  std::shared_ptr<Source> _sources[2];
  std::size_t _frames[2] = {1, 1};
  std::size_t _primary;
  std::vector<Node> _nodes;
  std::vector<Index> _children;
  std::vector<Index> _refs[2];
  // Names of both sides in one table: a side's key is named once.
  std::vector<std::string> _names;
  std::vector<std::uint64_t> _name_hash;
  std::unordered_map<std::string, std::uint32_t> _name_ids;
  std::unordered_map<std::uint64_t, std::uint32_t> _by_key[2];
  struct Entry {
    std::uint32_t name;
    std::uint32_t side;
    Index node;
  };
  std::vector<Entry> _scratch;
};
