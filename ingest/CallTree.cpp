/*
 * Adds up the sample ticks of a frame range per call path and arranges them as a tree, from the
 * outermost calls down or from each function up to its callers. Both builders first run add_up,
 * which fills self and total ticks by place. A place is the path id itself when _path is empty,
 * else an index into _path, and later steps test _path to tell which. The top-down tree is grouped
 * at once and drops the self ticks; the bottom-up one starts with a row per function and keeps
 * both arrays, because expand adds callers from them on request.
 */
#include "ingest/CallTree.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "ingest/FLMSession.h"

namespace ingest {
namespace {

using Node = CallPathTree::Node;

// Path to place, for ranges that touch few of a session's paths: open addressing, grown by doubling.
class PlaceMap {
 public:
  // The size must stay a power of two, since slot() wraps with a mask.
  PlaceMap() : _keys(1024, 0), _values(1024, 0) {}
  // The place of `n`, or `fresh` (which is then stored) when it has none yet.
  std::uint32_t find_or_add(Node n, std::uint32_t fresh, bool* added) {
    // Filling at most three quarters leaves free slots, without which probing for a missing path
    // would never end. Growing comes before slot(), as it moves the entries.
    if ((_size + 1) * 4 > _keys.size() * 3) grow();
    std::size_t s = slot(n);
    if (_keys[s] == n + 1) {
      *added = false;
      return _values[s];
    }
    // Stored plus one because the root's id is 0, which would read as a free slot.
    _keys[s] = n + 1;
    _values[s] = fresh;
    ++_size;
    *added = true;
    return fresh;
  }
  std::uint32_t at(Node n) const { return _values[slot(n)]; }

 private:
  std::size_t slot(Node n) const {
    std::size_t mask = _keys.size() - 1;
    std::size_t s = (std::uint64_t(n) * 0x9E3779B97F4A7C15ull >> 20) & mask;
    while (_keys[s] != 0 && _keys[s] != n + 1) s = (s + 1) & mask;
    return s;
  }
  void grow() {
    std::vector<std::uint32_t> keys(_keys.size() * 2, 0), values(_keys.size() * 2, 0);
    // Swapped before the loop so that slot() probes the new, larger table while the old entries
    // are read from the locals.
    keys.swap(_keys);
    values.swap(_values);
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (keys[i]) {
        std::size_t s = slot(keys[i] - 1);
        _keys[s] = keys[i];
        _values[s] = values[i];
      }
  }
  std::vector<std::uint32_t> _keys, _values;  // key 0: free; a path n is stored as n + 1
  std::size_t _size = 0;
};

// Chains a row's key from its parent row's key and its method, so the key depends on the calls
// leading to the row and not on the order in which rows were opened.
std::uint64_t mix(std::uint64_t h, std::int32_t method) {
  h ^= std::uint32_t(method) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

}  // namespace

void CallTree::add_up(FrameRange r) {
  const CallPathTree& paths = _session->paths();
  const std::size_t n = paths.size();
  const std::size_t frames = _session->frame_count();
  // Arrays over all paths are used for small trees, or when the range covers at least a quarter of
  // the session: 250 of 1000 frames is enough.
  const bool dense = n <= dense_paths || r.count() * 4 >= frames;
  if (dense) {
    _self.assign(n, 0);
    _is_touched.assign(n, 0);
    _session->for_each_sample(r, [&](Node p, std::int64_t ticks) {
      _self[p] += ticks;
      _is_touched[p] = 1;
      _total_ticks += ticks;
    });
    _total = _self;
    // From the highest id down every child is reached before its parent.
    for (Node p = static_cast<Node>(n - 1); p > 0; --p)
      if (_is_touched[p]) {
        Node up = paths.parent(p);
        _total[up] += _total[p];
        // Marks the caller before the loop gets to it, so that it passes its total on in turn, up
        // to the root.
        _is_touched[up] = 1;
      }
    _is_touched[CallPathTree::ROOT] = 1;
    _touched = static_cast<std::size_t>(std::count(_is_touched.begin(), _is_touched.end(), 1));
    return;
  }
  PlaceMap places;
  auto touch = [&](Node p) -> std::uint32_t {
    bool added;
    std::uint32_t place = places.find_or_add(p, static_cast<std::uint32_t>(_path.size()), &added);
    if (added) {
      _path.push_back(p);
      _self.push_back(0);
    }
    return place;
  };
  // The root goes first to get place 0, which is what ROOT means in either layout.
  touch(CallPathTree::ROOT);
  _session->for_each_sample(r, [&](Node p, std::int64_t ticks) {
    // touch() may reallocate _self, but it runs before the element is looked up, so no stale
    // reference is written to.
    _self[touch(p)] += ticks;
    _total_ticks += ticks;
  });
  // Every caller of a touched path is touched; the list grows as it is walked.
  std::vector<std::uint32_t> parent_place(1, 0);
  // Iteration i appends entry i, so parent_place stays parallel to _path. The size is read afresh
  // each time because touch() may append a caller, whose own caller is then looked up too.
  for (std::size_t i = 1; i < _path.size(); ++i) parent_place.push_back(touch(paths.parent(_path[i])));
  _total = _self;
  // Children before parents: the places by path id, highest first (two radix passes of 16 bits).
  std::vector<std::uint32_t> order(_path.size() - 1), spare(order.size());
  std::iota(order.begin(), order.end(), 1u);
  for (int shift : {0, 16}) {
    std::vector<std::uint32_t> count(65537, 0);
    // The complement turns an ascending sort into highest id first: for ids 1 and 3 the low halves
    // are FFFE and FFFC, so 3 leads. The second pass, on the high half, is stable and keeps the
    // order of the first among equals.
    for (std::uint32_t i : order) ++count[((~_path[i]) >> shift & 0xFFFF) + 1];
    for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    for (std::uint32_t i : order) spare[count[(~_path[i]) >> shift & 0xFFFF]++] = i;
    order.swap(spare);
  }
  for (std::uint32_t i : order) _total[parent_place[i]] += _total[i];
  _touched = _path.size();
  _child_begin = std::move(parent_place);  // kept for the top-down grouping, which replaces it
}

std::int32_t CallTree::method(Index i) const {
  if (_inverted) return _bu.method[i];
  return i == ROOT ? 0 : _session->paths().method(path_at(i));
}

std::uint64_t CallTree::key(Index i) const { return _inverted ? _bu.key[i] : path_at(i); }

template <class Less>
void CallTree::sort_run(std::vector<Index>& list, std::size_t first, std::size_t count, Less less) {
  if (count < 2) return;
  auto begin = list.begin() + std::ptrdiff_t(first);
  std::sort(begin, begin + std::ptrdiff_t(count), less);
}

CallTree CallTree::top_down(const FLMSession& s, FrameRange r) {
  CallTree t(s, false);
  t.add_up(r);
  const CallPathTree& paths = s.paths();
  const std::size_t places = t._total.size();
  // Children grouped by parent, one run each: counted, then placed in id order.
  std::vector<std::uint32_t> parent_of;
  if (t._path.empty()) {
    parent_of.resize(places);
    for (std::size_t p = 1; p < places; ++p) parent_of[p] = paths.parent(Node(p));
  } else {
    parent_of = std::move(t._child_begin);
  }
  std::vector<std::uint32_t> begin(places + 1, 0);
  // With places as path ids, paths outside the range have places too and must be left out of the
  // children.
  auto reached = [&](std::size_t p) { return t._path.empty() ? t._is_touched[p] != 0 : true; };
  // Counting one slot further on makes the running sum give each run's start. If places 1 and 2
  // are under 0 and 3 is under 1, begin becomes 0, 2, 3, 3, 3: the root's run is [0, 2) and that
  // of place 1 is [2, 3).
  for (std::size_t p = 1; p < places; ++p)
    if (reached(p)) ++begin[parent_of[p] + 1];
  for (std::size_t p = 0; p < places; ++p) begin[p + 1] += begin[p];
  t._children.assign(begin[places], 0);
  std::vector<std::uint32_t> fill(begin.begin(), begin.end() - 1);
  for (std::size_t p = 1; p < places; ++p)
    if (reached(p)) t._children[fill[parent_of[p]]++] = Index(p);
  parent_of = {};
  fill = {};
  t._child_begin = std::move(begin);
  t._is_touched = {};
  t._self = {};  // a node's self ticks are its total less its children's
  for (std::size_t p = 0; p < places; ++p) t.sort_children_by(t._children, t._child_begin[p], t._child_begin[p + 1] - t._child_begin[p]);
  return t;
}

// Orders one run by ticks, largest first, with self ticks ahead of totals in a bottom-up tree.
// Names, method ids and finally keys break ties, so that equal ticks do not leave the order to
// chance.
void CallTree::sort_children_by(std::vector<Index>& list, std::size_t first, std::size_t count) {
  sort_run(list, first, count, [&](Index a, Index b) {
    if (_inverted && _bu.self[a] != _bu.self[b]) return _bu.self[a] > _bu.self[b];
    std::int64_t ta = total(a), tb = total(b);
    if (ta != tb) return ta > tb;
    std::int32_t ma = method(a), mb = method(b);
    if (ma != mb) {
      std::string_view na = _session->method_name(ma), nb = _session->method_name(mb);
      if (na != nb) return na < nb;
      return ma < mb;
    }
    return key(a) < key(b);
  });
}

std::int64_t CallTree::self(Index i) const {
  if (_inverted) return _bu.self[i];
  if (i == ROOT) return 0;
  // With a total of 10 and children of 4 and 3, 3 ticks are the node's own.
  std::int64_t s = _total[i];
  for (std::uint32_t k = _child_begin[i]; k < _child_begin[i + 1]; ++k) s -= _total[_children[k]];
  return s;
}

// The arrays of _bu are parallel and must grow together here. Growing may move them, so no
// reference into them may be held across a call.
CallTree::Index CallTree::add_bottom_up_row(std::int32_t method, std::int64_t total, std::int64_t self) {
  _bu.method.push_back(method);
  _bu.total.push_back(total);
  _bu.self.push_back(self);
  _bu.key.push_back(0);
  _bu.first_child.push_back(0);
  _bu.child_count.push_back(0);
  _bu.lazy.emplace_back();
  return static_cast<Index>(_bu.method.size() - 1);
}

CallTree CallTree::bottom_up(const FLMSession& s, FrameRange r) {
  CallTree t(s, true);
  t.add_up(r);
  t._child_begin = {};
  const CallPathTree& paths = s.paths();
  // Takes index 0 for the root, which is why 0 can mean "no row yet" in the lookups below.
  t.add_bottom_up_row(0, t._total_ticks, 0);
  // One row per function: its own ticks, and the ticks of the samples it is on (a sample that
  // recurses into it counts once, at its outermost call).
  std::vector<Index> row_of_small;  // by method id, for the usual small ids (0: none yet)
  std::unordered_map<std::int32_t, Index> row_of_other;
  std::vector<Index> tops;
  auto row_for = [&](std::int32_t m) -> Index {
    Index* slot = nullptr;
    // Negative or very large ids go to the hash map, so that one of them cannot blow up the
    // vector.
    if (m >= 0 && m < (1 << 20)) {
      if (row_of_small.size() <= std::size_t(m)) row_of_small.resize(std::size_t(m) + 1, 0);
      slot = &row_of_small[std::size_t(m)];
    } else {
      slot = &row_of_other[m];
    }
    if (!*slot) {
      *slot = t.add_bottom_up_row(m, 0, 0);
      t._bu.key.back() = mix(0x6C756D6F7261ull, m);
      tops.push_back(*slot);
    }
    return *slot;
  };
  const std::size_t places = t._total.size();
  for (std::size_t p = 1; p < places; ++p) {
    if (t._path.empty() && !t._is_touched[p]) continue;
    Node path = t.path_at(Index(p));
    Index row = row_for(paths.method(path));
    t._bu.self[row] += t._self[p];
    // An outer call's total already holds the ticks of the calls inside it. For A, B, A with 5
    // ticks in the inner A, the row of A gets 5 from the outer call; adding the inner one would
    // make 10.
    if (!paths.recursive(path)) t._bu.total[row] += t._total[p];
    if (paths.parent(path) != CallPathTree::ROOT) t._bu.lazy[row].open = true;
  }
  t._bu.first_child[ROOT] = 0;
  t._bu.children = tops;
  t._bu.child_count[ROOT] = static_cast<std::uint32_t>(tops.size());
  t.sort_children_by(t._bu.children, 0, tops.size());
  return t;
}

void CallTree::expand(Index i) {
  if (!_inverted || !_bu.lazy[i].open) return;
  const CallPathTree& paths = _session->paths();
  // Moved out because adding rows below may reallocate _bu.lazy. The empty entry left behind is
  // not open, so a second call returns at once.
  Lazy lazy = std::move(_bu.lazy[i]);
  _bu.lazy[i] = Lazy{};
  if (lazy.at.empty()) {
    // A function's own row: its paths are found when first opened.
    std::int32_t fn = _bu.method[i];
    const std::size_t places = _total.size();
    for (std::size_t p = 1; p < places; ++p) {
      if (_path.empty() && !_is_touched[p]) continue;
      Node path = path_at(Index(p));
      if (paths.method(path) != fn) continue;
      // An origin is the place whose ticks are counted and stays fixed; the matching entry of at
      // climbs one caller with every level opened.
      lazy.origins.push_back(static_cast<std::uint32_t>(p));
      lazy.at.push_back(path);
    }
  }
  // The origins one caller further up, grouped by that caller's method.
  struct Up {
    std::int32_t method;
    std::uint32_t origin;
    Node at;
  };
  std::vector<Up> up;
  up.reserve(lazy.origins.size());
  for (std::size_t k = 0; k < lazy.origins.size(); ++k) {
    Node caller = paths.parent(lazy.at[k]);
    // Origins that have reached their outermost call drop out, so the children's ticks may add up
    // to less than the row's.
    if (caller != CallPathTree::ROOT) up.push_back({paths.method(caller), lazy.origins[k], caller});
  }
  // Brings equal methods together, so that the loop below can take each caller as one run.
  std::sort(up.begin(), up.end(), [](const Up& a, const Up& b) {
    return a.method != b.method ? a.method < b.method : a.origin < b.origin;
  });
  std::vector<Index> kids;
  for (std::size_t k = 0; k < up.size();) {
    std::int32_t m = up[k].method;
    Lazy next;
    std::int64_t self = 0;
    bool any_recursive = false;
    for (; k < up.size() && up[k].method == m; ++k) {
      next.origins.push_back(up[k].origin);
      next.at.push_back(up[k].at);
      self += _self[up[k].origin];
      any_recursive = any_recursive || paths.recursive(path_at(up[k].origin));
      next.open = next.open || paths.parent(up[k].at) != CallPathTree::ROOT;
    }
    // Each sample counts once per row: a path whose own outer call of the function already stands
    // behind this row adds nothing more.
    std::unordered_set<Node> behind;
    if (any_recursive)
      for (std::uint32_t o : next.origins) behind.insert(path_at(o));
    std::int64_t total = 0;
    for (std::uint32_t o : next.origins) {
      Node origin = path_at(o);
      bool counted = true;
      if (any_recursive && paths.recursive(origin)) {
        std::int32_t fn = paths.method(origin);
        // For G, F, G, F both calls of F have G as caller. If the outer F totals 8 and the inner
        // 5, the row gets 8, as the walk up from the inner F meets the outer one in the set. In F,
        // G, F only the inner F is behind the row of G, so it counts.
        for (Node u = paths.parent(origin); u != CallPathTree::ROOT && counted; u = paths.parent(u))
          if (paths.method(u) == fn && behind.count(u)) counted = false;
      }
      if (counted) total += _total[o];
    }
    Index child = add_bottom_up_row(m, total, self);
    _bu.key[child] = mix(_bu.key[i], m);
    _bu.lazy[child] = std::move(next);
    kids.push_back(child);
  }
  // The new run goes at the end, so the offsets of runs already handed to other rows stay valid.
  std::size_t first = _bu.children.size();
  _bu.children.insert(_bu.children.end(), kids.begin(), kids.end());
  _bu.first_child[i] = static_cast<std::uint32_t>(first);
  _bu.child_count[i] = static_cast<std::uint32_t>(kids.size());
  sort_children_by(_bu.children, first, kids.size());
}

}  // namespace ingest
