/*
 * Turns the sampler ticks of a frame range into a call tree. add_up() comes first for both kinds
 * of tree: it sums ticks per session path, then adds them into the callers. A top-down tree reads
 * those sums directly and lets run_of() find and sort a node's children on demand; a bottom-up
 * tree folds them into one row per function, and expand() then moves a row's paths one caller up
 * at a time. The tree keeps a pointer to the session, which must outlive it, and even const reads
 * of children fill shared caches.
 */
#include "store/CallTree.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "store/FLMSession.h"

namespace store {
namespace {

using Node = CallPathTree::Node;

// Chains one method onto a key. The result depends on order, so the same callers in another order
// get another key.
std::uint64_t mix(std::uint64_t h, std::int32_t method) {
  h ^= std::uint32_t(method) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

}  // namespace

void CallTree::add_up(FrameRange r, bool keep_self) {
  const CallPathTree& paths = _session->paths();
  const std::size_t n = paths.size();
  const std::size_t frames = _session->frame_count();
  // With 4,000,000 paths and 10,000 frames, a range of 2,500 frames is added up densely and one of
  // 2,499 compactly.
  const bool dense = n <= dense_paths || r.count() * 4 >= frames;
  if (dense) {
    _total.assign(n, 0);
    _is_touched.assign(n, 0);
    _session->for_each_sample(r, [&](Node p, std::int64_t ticks) {
      _total[p] += ticks;
      _is_touched[p] = 1;
      _total_ticks += ticks;
    });
    // Copied before the pass below, which turns each path's own ticks into totals that include its
    // callees.
    if (keep_self) _self = _total;
    // From the highest id down every child is reached before its parent.
    std::int64_t* total = _total.data();
    std::uint8_t* touched = _is_touched.data();
    paths.for_each_descending([&](Node p, Node up) {
      // A path's total is final when it is visited, so one addition per path is enough: 5 ticks in
      // a callee and 2 in its caller give the caller 7.
      if (touched[p]) {
        total[up] += total[p];
        touched[up] = 1;
      }
    });
    _is_touched[CallPathTree::ROOT] = 1;
    _touched = static_cast<std::size_t>(std::count(_is_touched.begin(), _is_touched.end(), 1));
    return;
  }
  auto touch = [&](Node p) -> std::uint32_t {
    bool added;
    // A new path's place is the current length of _path, so _path and _total must grow together.
    std::uint32_t place = _places.find_or_add(p, static_cast<std::uint32_t>(_path.size()), &added);
    if (added) {
      _path.push_back(p);
      _total.push_back(0);
    }
    return place;
  };
  // The root goes first to get place 0, which is CallTree::ROOT and the place parent_place starts
  // with.
  touch(CallPathTree::ROOT);
  _session->for_each_sample(r, [&](Node p, std::int64_t ticks) {
    _total[touch(p)] += ticks;
    _total_ticks += ticks;
  });
  // Every caller of a touched path is touched; the list grows as it is walked.
  std::vector<std::uint32_t> parent_place(1, 0);
  // Walked by index because touch() can reallocate _path. It ends because each chain of parents
  // reaches the root, which already has its place.
  for (std::size_t i = 1; i < _path.size(); ++i) parent_place.push_back(touch(paths.parent(_path[i])));
  // Taken after the callers were added, so that _self has an entry for each place, and before
  // their totals are.
  if (keep_self) _self = _total;
  // Children before parents: the places by path id, highest first (two radix passes of 16 bits).
  std::vector<std::uint32_t> order(_path.size() - 1), spare(order.size());
  std::iota(order.begin(), order.end(), 1u);
  for (int shift : {0, 16}) {
    std::vector<std::uint32_t> count(65537, 0);
    // Sorting the complement in ascending order puts the highest id first. The low half goes
    // first; the second pass is stable and keeps that order among equal high halves.
    for (std::uint32_t i : order) ++count[((~_path[i]) >> shift & 0xFFFF) + 1];
    for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    for (std::uint32_t i : order) spare[count[(~_path[i]) >> shift & 0xFFFF]++] = i;
    order.swap(spare);
  }
  for (std::uint32_t i : order) _total[parent_place[i]] += _total[i];
  _touched = _path.size();
}

CallTree::Index CallTree::place_of(Node path) const {
  // The session may have made paths since the tree was built (below the very nodes it shows);
  // they lie past the tree's arrays and are not part of it.
  if (_path.empty()) return path < _is_touched.size() && _is_touched[path] ? path : PlaceMap::NONE;
  return _places.find(path);
}

std::int32_t CallTree::method(Index i) const {
  if (_inverted) return _bu.method[i];
  return i == ROOT ? 0 : _session->paths().method(path_at(i));
}

// A top-down key is the session's path id, not the index, since a compact tree numbers its places
// in the order the range touches them.
std::uint64_t CallTree::key(Index i) const { return _inverted ? _bu.key[i] : path_at(i); }

CallTree CallTree::top_down(const FLMSession& s, FrameRange r) {
  CallTree t(s, false);
  t.add_up(r, false);
  return t;
}

// The reference is to the single _last_run, which a call for another node overwrites, so read it
// before asking again.
const CallTree::Run& CallTree::run_of(Index i) const {
  if (i == _last_run_of) return _last_run;
  auto it = _runs.find(i);
  if (it == _runs.end()) {
    // The node's children among the session's paths, those the range reaches, sorted once.
    const CallPathTree& paths = _session->paths();
    // A run must be contiguous in _sorted: nothing up to the sort may call run_of() for another
    // node.
    Run run{static_cast<std::uint32_t>(_sorted.size()), 0};
    for (Node c = paths.first_child(path_at(i)); c != CallPathTree::NONE; c = paths.next_sibling(c)) {
      Index place = place_of(c);
      if (place != PlaceMap::NONE) {
        _sorted.push_back(place);
        ++run.count;
      }
    }
    sort_children_by(_sorted, run.first, run.count);
    it = _runs.emplace(i, run).first;
  }
  _last_run_of = i;
  _last_run = it->second;
  return _last_run;
}

void CallTree::sort_children_by(std::vector<Index>& list, std::size_t first, std::size_t count) const {
  if (count < 2) return;
  auto begin = list.begin() + std::ptrdiff_t(first);
  std::sort(begin, begin + std::ptrdiff_t(count), [&](Index a, Index b) {
    // Bottom-up, a function with 5 self ticks and a total of 5 comes before one with 0 self ticks
    // and a total of 100.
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

// A top-down tree does not store self ticks: a total of 10 with children of 6 and 3 leaves 1. It
// follows the sibling links, so nothing gets sorted for it.
std::int64_t CallTree::self(Index i) const {
  if (_inverted) return _bu.self[i];
  if (i == ROOT) return 0;
  // What the node's children do not account for.
  const CallPathTree& paths = _session->paths();
  std::int64_t s = _total[i];
  for (Node c = paths.first_child(path_at(i)); c != CallPathTree::NONE; c = paths.next_sibling(c)) {
    Index place = place_of(c);
    if (place != PlaceMap::NONE) s -= _total[place];
  }
  return s;
}

// Each column gets an entry, so one index fits them all. The columns may reallocate, so hold no
// reference into them across a call.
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
  t.add_up(r, true);
  const CallPathTree& paths = s.paths();
  // The root takes row 0, which leaves 0 free to mean "no row yet" in the lookups below.
  t.add_bottom_up_row(0, t._total_ticks, 0);
  // One row per function: its own ticks, and the ticks of the samples it is on (a sample that
  // recurses into it counts once, at its outermost call).
  std::vector<Index> row_of_small;  // by method id, for the usual small ids (0: none yet)
  std::unordered_map<std::int32_t, Index> row_of_other;
  std::vector<Index> tops;
  auto row_for = [&](std::int32_t m) -> Index {
    Index* slot = nullptr;
    // Other ids, negative ones included, go to the map, so that one large id cannot blow up the
    // array.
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
  auto add = [&](Index place, Node parent, std::int32_t method, bool recursive) {
    Index row = row_for(method);
    t._bu.self[row] += t._self[place];
    // The outer call's total already holds the inner call's ticks: 5 ticks in the inner A of A > B
    // > A give row A a total of 5, not 10.
    if (!recursive) t._bu.total[row] += t._total[place];
    if (parent != CallPathTree::ROOT) t._bu.lazy[row].open = true;
  };
  if (t._path.empty()) {
    const std::uint8_t* touched = t._is_touched.data();
    paths.for_each_node([&](Node p, Node parent, std::int32_t method, bool recursive) {
      if (touched[p]) add(p, parent, method, recursive);
    });
  } else {
    for (std::size_t p = 1; p < t._path.size(); ++p) {
      Node path = t._path[p];
      add(Index(p), paths.parent(path), paths.method(path), paths.recursive(path));
    }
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
  // Moved out because add_bottom_up_row() grows _bu.lazy. The blank left behind is not open, so a
  // second expand() returns at once.
  Lazy lazy = std::move(_bu.lazy[i]);
  _bu.lazy[i] = Lazy{};
  // Rows made by expand() carry their origins from the start, so an open row without them is a
  // function's own.
  if (lazy.at.empty()) {
    // A function's own row: its paths are found when first opened.
    std::int32_t fn = _bu.method[i];
    auto take = [&](Index place, Node path) {
      lazy.origins.push_back(place);
      lazy.at.push_back(path);
    };
    if (_path.empty()) {
      const std::uint8_t* touched = _is_touched.data();
      const std::size_t known = _is_touched.size();  // paths made since the build are not the tree's
      paths.for_each_node([&](Node p, Node, std::int32_t method, bool) {
        if (method == fn && p < known && touched[p]) take(p, p);
      });
    } else {
      for (std::size_t p = 1; p < _path.size(); ++p)
        if (paths.method(_path[p]) == fn) take(Index(p), _path[p]);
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
    // An origin whose chain has reached its outermost call drops out here, so the callers' ticks
    // can sum to less than the row's.
    if (caller != CallPathTree::ROOT) up.push_back({paths.method(caller), lazy.origins[k], caller});
  }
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
      // These are the ticks of the function at the chain's head, not of the caller this row names.
      self += _self[up[k].origin];
      any_recursive = any_recursive || paths.recursive(path_at(up[k].origin));
      next.open = next.open || paths.parent(up[k].at) != CallPathTree::ROOT;
    }
    // Each sample counts once per row: a path whose own outer call of the function already stands
    // behind this row adds nothing more.
    std::unordered_set<Node> behind;
    // Origins all end in the same function, so one can lie below another only if it is recursive;
    // otherwise the set is not needed.
    if (any_recursive)
      for (std::uint32_t o : next.origins) behind.insert(path_at(o));
    std::int64_t total = 0;
    for (std::uint32_t o : next.origins) {
      Node origin = path_at(o);
      bool counted = true;
      if (any_recursive && paths.recursive(origin)) {
        std::int32_t fn = paths.method(origin);
        // On the path B > A > B > A both calls of A have caller B. The walk up from the inner A
        // meets the outer one in the set, so only the outer total, which includes the inner, is
        // added.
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
  // Each node's children are one block at the end of the list, so blocks handed out earlier keep
  // their positions.
  std::size_t first = _bu.children.size();
  _bu.children.insert(_bu.children.end(), kids.begin(), kids.end());
  _bu.first_child[i] = static_cast<std::uint32_t>(first);
  _bu.child_count[i] = static_cast<std::uint32_t>(kids.size());
  // Sorting comes last, as it reads the totals, self ticks and keys of the new rows.
  sort_children_by(_bu.children, first, kids.size());
}

}  // namespace store
