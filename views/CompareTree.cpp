/*
 * Pairs two trees of figures row by row and orders the pairs by how much they changed per frame. A
 * source hands out numbered nodes with a name key and raw integer figures, either from a call tree
 * that opens as it is read or from a tree built once from tallies. The constructor pairs the two
 * roots; asking for a row's child count expands it, which gathers the source nodes below that row,
 * groups them by name text and appends the new rows. Rows refer to nodes, children and names by
 * position in shared vectors.
 */
#include "views/CompareTree.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "store/Activities.h"
#include "store/LiveObjects.h"
#include "store/CallTree.h"
#include "store/Parts.h"
#include "views/AllocTreeRows.h"

namespace {

using Index = CompareTree::Index;
using Figures = CompareTree::Figures;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h * 0xBF58476D1CE4E5B9ull;
}

// A call tree as one side: method ids name its rows.
class CallSource : public CompareTree::Source {
 public:
  // With an empty `keep` the raw session pointer is all this holds, so the session must outlive
  // the source: names are still read from it when rows are opened.
  CallSource(const store::FLMSession& s, store::CallTree tree, std::shared_ptr<const store::FLMSession> keep)
      : _keep(std::move(keep)), _session(&s), _tree(std::move(tree)) {}
  std::size_t child_count(Index n) override {
    // A bottom-up row's callers are worked out when first asked for.
    if (!_tree.expanded(n)) _tree.expand(n);
    return _tree.child_count(n);
  }
  Index child(Index n, std::size_t k) override { return _tree.child(n, k); }
  bool has_children(Index n) const override { return _tree.has_children(n); }
  // The id goes through 32 unsigned bits so that a negative one is not sign-extended into the
  // 64-bit key: -1 becomes 0xFFFFFFFF, and name_text turns that back into -1.
  std::uint64_t name_key(Index n) const override { return std::uint32_t(_tree.method(n)); }
  std::string name_text(std::uint64_t key) const override {
    return _session->method_label(static_cast<std::int32_t>(std::uint32_t(key)));
  }
  Figures figures(Index n) const override { return {_tree.self(n), _tree.total(n), 0}; }

 private:
  std::shared_ptr<const store::FLMSession> _keep;
  const store::FLMSession* _session;
  store::CallTree _tree;
};

// A tree made out once, with its names: the allocation trees and the activity table. It reads its
// session only while being made.
class MadeSource : public CompareTree::Source {
 public:
  // Node 0, the root, exists from the start. Its parent is itself by default, which is why
  // finish() begins its loops over parents at node 1.
  MadeSource() { _nodes.push_back({}); }
  // The child of `parent` named `name` (made when new); figures are added with add().
  Index child_named(Index parent, const std::string& name) { return child_with(parent, name_id(name)); }
  // Parent and name share one 64-bit key, the parent in the upper half: parent 3 with name 5 is 3
  // * 2^32 + 5.
  Index child_with(Index parent, std::uint32_t name) {
    auto [it, added] = _made.try_emplace(std::uint64_t(parent) << 32 | name, Index(_nodes.size()));
    if (added) {
      Item item;
      item.name = name;
      item.parent = parent;
      _nodes.push_back(item);
    }
    return it->second;
  }
  std::uint32_t name_id(const std::string& name) {
    auto [n, added] = _names.try_emplace(name, std::uint32_t(_texts.size()));
    if (added) _texts.push_back(name);
    return n->second;
  }
  void add(Index n, const Figures& f) {
    for (std::size_t k = 0; k < f.size(); ++k) _nodes[n].figures[k] += f[k];
  }
  // Lists each node's children once all are made.
  void finish() {
    // The lookup maps are dropped here, so child_named must not be called again. The children are
    // then laid out by counting. With nodes 1 and 3 under the root and node 2 under node 1, the
    // counts are 2, 1, 0, 0, the starts 0, 2, 3, 3, and _kids becomes 1, 3, 2.
    _made = {};
    _names = {};
    for (std::size_t i = 1; i < _nodes.size(); ++i) ++_nodes[_nodes[i].parent].count;
    std::uint32_t at = 0;
    for (Item& n : _nodes) {
      n.first = at;
      at += n.count;
      n.count = 0;
    }
    _kids.resize(at);
    for (std::size_t i = 1; i < _nodes.size(); ++i) {
      Item& p = _nodes[_nodes[i].parent];
      _kids[p.first + p.count++] = Index(i);
    }
  }

  std::size_t child_count(Index n) override { return _nodes[n].count; }
  Index child(Index n, std::size_t k) override { return _kids[_nodes[n].first + k]; }
  bool has_children(Index n) const override { return _nodes[n].count > 0; }
  std::uint64_t name_key(Index n) const override { return _nodes[n].name; }
  std::string name_text(std::uint64_t key) const override { return _texts[key]; }
  Figures figures(Index n) const override { return _nodes[n].figures; }

 private:
  struct Item {
    std::uint32_t name = 0;
    Index parent = 0;
    std::uint32_t first = 0, count = 0;
    Figures figures{};
  };
  std::vector<Item> _nodes;
  std::vector<Index> _kids;
  std::vector<std::string> _texts;
  std::unordered_map<std::string, std::uint32_t> _names;
  std::unordered_map<std::uint64_t, Index> _made;
};

}  // namespace

std::shared_ptr<CompareTree::Source> CompareTree::calls(const store::FLMSession& s, store::FrameRange r, bool bottom_up,
                                                        std::shared_ptr<const store::FLMSession> keep) {
  auto src = std::make_shared<CallSource>(
      s, bottom_up ? store::CallTree::bottom_up(s, r) : store::CallTree::top_down(s, r), std::move(keep));
  src->frames = r.count();
  return src;
}

namespace {

struct Tally {
  std::int64_t num = 0, size = 0;
};

}  // namespace

std::shared_ptr<CompareTree::Source> CompareTree::allocations(const store::FLMSession& s, store::FrameRange r,
                                                              bool alive) {
  // Per allocation site (type, stack), as AllocTree tallies them: all the range allocated, or what
  // of it lives past the range's last frame, with the size and site it has at that frame.
  const std::size_t site_count = s.alloc_site_count();
  const auto parts = store::parts_of(r, part_frames);
  const auto tallies = store::each_part<std::vector<Tally>>(parts, [&](store::FrameRange part) {
    // Each part tallies into a vector of its own, so parts worked on at the same time share no
    // counters; the vectors are added together per site further down.
    std::vector<Tally> sites(site_count);
    if (!alive) {
      s.for_each_alloc(part, [&](std::uint32_t site, std::int64_t size) {
        sites[site].size += size;
        sites[site].num += 1;
      });
      return sites;
    }
    const store::LiveObjects& live = s.live_objects();
    s.for_each_object(part, r.last, [&](std::size_t k, std::uint64_t ordinal, std::uint32_t site, std::int64_t size) {
      // An object that dies in the range's last frame is already out: with a last frame of 99,
      // death at 99 is skipped and death at 100 still counts as alive.
      const std::uint32_t death = live.death(ordinal, static_cast<std::uint32_t>(k));
      if (death != store::LiveObjects::ALIVE && death <= r.last) return;
      sites[site].size += size;
      sites[site].num += 1;
    });
    return sites;
  });
  auto src = std::make_shared<MadeSource>();
  src->frames = r.count();
  // -1 marks a type with no node yet. The slot saves building the display name again for later
  // sites of the same type; two types with equal display names still end in one node, through
  // child_named.
  std::vector<std::int32_t> type_node(s.alloc_type_count(), -1);
  std::unordered_map<std::int32_t, std::uint32_t> method_names;  // method id -> name id
  const std::size_t stack_maps = s.stack_map_count();
  for (std::uint32_t site = 0; site < site_count; ++site) {
    Tally t;
    for (const auto& part : tallies) t.num += part[site].num, t.size += part[site].size;
    if (t.num == 0) continue;
    const Figures f{t.num, t.size, 0};
    src->add(ROOT, f);
    const store::AllocSite& where = s.alloc_site(site);
    std::int32_t& type = type_node[where.type];
    if (type < 0) type = std::int32_t(src->child_named(ROOT, AllocTreeRows::display_name(s.alloc_type(where.type))));
    src->add(Index(type), f);
    // A stack the session does not have adds to its type only (the plain tree reports it).
    if (where.stackid < 1 || static_cast<std::uint64_t>(where.stackid) > stack_maps) continue;
    Index at = Index(type);
    // Stack ids count from 1 and the maps from 0, so id 1 reads map 0. Each frame on the way down
    // gets the site's full tally, which makes a row's figures include everything below it.
    for (std::int32_t m : s.stack_map(static_cast<std::size_t>(where.stackid - 1))) {
      // A method's label is fetched once per id. Ids with the same label get the same name id, so
      // their frames merge into one row under the same parent.
      auto [name, added] = method_names.try_emplace(m, 0);
      if (added) name->second = src->name_id(s.method_label(m));
      at = src->child_with(at, name->second);
      src->add(at, f);
    }
  }
  src->finish();
  return src;
}

std::shared_ptr<CompareTree::Source> CompareTree::activities(const store::FLMSession& s, store::FrameRange r) {
  const store::Activities& a = s.activities();
  // The table reads a long range in parts of its own.
  auto src = std::make_shared<MadeSource>();
  src->frames = r.count();
  for (const store::ActivityRow& row : a.table(r)) {
    Figures f{row.total, row.self, row.count};
    src->add(src->child_named(ROOT, a.name(row.name)), f);
    src->add(ROOT, f);
  }
  src->finish();
  return src;
}

CompareTree::CompareTree(std::shared_ptr<Source> base, std::shared_ptr<Source> now, std::size_t primary)
    : _sources{std::move(base), std::move(now)}, _primary(primary) {
  // Name 0 is the empty text, which the root bears. A side without a source keeps zero figures, no
  // refs and a divisor of 1, so later code can divide by it. `primary` must be below FIGURES, as
  // it indexes the figures unchecked.
  _names.push_back("");
  _name_hash.push_back(0);
  _name_ids.emplace("", 0);
  Node root;
  for (std::size_t side = 0; side < 2; ++side) {
    if (!_sources[side]) continue;
    _frames[side] = std::max<std::size_t>(1, _sources[side]->frames);
    root.refs[side] = {0, 1};
    _refs[side].push_back(ROOT);
    root.figures[side] = _sources[side]->figures(ROOT);
  }
  // For example 600 over 300 base frames is 2 per frame and 500 over 100 is 5, a change of +3
  // although the raw figure fell.
  root.change = double(root.figures[1][_primary]) / double(_frames[1]) -
                double(root.figures[0][_primary]) / double(_frames[0]);
  _nodes.push_back(root);
}

// Turns a source's own key into a name id shared by both sides. Key 7 on one side and key 12 on
// the other with the same text give one id, which is what lets expand match them.
std::uint32_t CompareTree::intern(std::size_t side, std::uint64_t key) {
  auto [it, added] = _by_key[side].try_emplace(key, 0);
  if (added) {
    std::string text = _sources[side]->name_text(key);
    auto [n, fresh] = _name_ids.try_emplace(text, std::uint32_t(_names.size()));
    if (fresh) {
      _name_hash.push_back(std::hash<std::string>{}(text));
      _names.push_back(std::move(text));
    }
    it->second = n->second;
  }
  return it->second;
}

std::size_t CompareTree::child_count(Index n) {
  if (!_nodes[n].expanded) expand(n);
  return _nodes[n].child_count;
}

bool CompareTree::has_children(Index n) const {
  const Node& node = _nodes[n];
  if (node.expanded) return node.child_count > 0;
  for (std::size_t side = 0; side < 2; ++side)
    for (std::uint32_t i = 0; i < node.refs[side].count; ++i)
      if (_sources[side]->has_children(_refs[side][node.refs[side].first + i])) return true;
  return false;
}

void CompareTree::expand(Index n) {
  _nodes[n].expanded = true;
  // Both sides' children under every row this one stands for, grouped by name.
  _scratch.clear();
  for (std::size_t side = 0; side < 2; ++side) {
    Source* src = _sources[side].get();
    if (!src) continue;
    const Refs refs = _nodes[n].refs[side];
    for (std::uint32_t i = 0; i < refs.count; ++i) {
      const Index r = _refs[side][refs.first + i];
      const std::size_t count = src->child_count(r);
      for (std::size_t k = 0; k < count; ++k) {
        const Index c = src->child(r, k);
        _scratch.push_back({intern(side, src->name_key(c)), std::uint32_t(side), c});
      }
    }
  }
  std::sort(_scratch.begin(), _scratch.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.side != b.side ? a.side < b.side : a.node < b.node;
  });
  const std::size_t first_new = _nodes.size();
  const std::uint64_t parent_key = _nodes[n].key;
  for (std::size_t k = 0; k < _scratch.size();) {
    Node m;
    m.name = _scratch[k].name;
    m.parent = n;
    m.depth = _nodes[n].depth + 1;
    for (; k < _scratch.size() && _scratch[k].name == m.name; ++k) {
      const Entry& e = _scratch[k];
      // A row's nodes of one side must form one unbroken run in _refs. They do, since a name is
      // finished before the next begins: two base nodes and one now node named alike make one row
      // with counts 2 and 1.
      Refs& refs = m.refs[e.side];
      if (refs.count == 0) refs.first = std::uint32_t(_refs[e.side].size());
      _refs[e.side].push_back(e.node);
      ++refs.count;
      const Figures f = _sources[e.side]->figures(e.node);
      for (std::size_t j = 0; j < FIGURES; ++j) m.figures[e.side][j] += f[j];
    }
    m.change = double(m.figures[1][_primary]) / double(_frames[1]) -
               double(m.figures[0][_primary]) / double(_frames[0]);
    // Made from the name's hash and not its id, because ids depend on the order in which names
    // were met and could differ between comparisons.
    m.key = mix(parent_key, _name_hash[m.name]);
    _nodes.push_back(m);
  }
  std::vector<Index> made(_nodes.size() - first_new);
  for (std::size_t k = 0; k < made.size(); ++k) made[k] = Index(first_new + k);
  // On a tie (no change at all, say) the larger row first, as in the plain trees.
  auto larger = [&](Index i) {
    return std::max(double(_nodes[i].figures[0][_primary]) / double(_frames[0]),
                    double(_nodes[i].figures[1][_primary]) / double(_frames[1]));
  };
  // The size of the change decides, not its sign: -4 comes before +3. Siblings have different
  // names, so the last comparison leaves no two rows equal and the order is the same each time.
  std::sort(made.begin(), made.end(), [&](Index a, Index b) {
    const double ca = std::fabs(_nodes[a].change), cb = std::fabs(_nodes[b].change);
    if (ca != cb) return ca > cb;
    const double la = larger(a), lb = larger(b);
    if (la != lb) return la > lb;
    return _names[_nodes[a].name] < _names[_nodes[b].name];
  });
  _nodes[n].first_child = std::uint32_t(_children.size());
  _nodes[n].child_count = std::uint32_t(made.size());
  _children.insert(_children.end(), made.begin(), made.end());
}

void CompareTree::expand_all() {
  // Rows are appended as they are matched, so the walk reaches every one.
  for (Index i = 0; i < _nodes.size(); ++i) child_count(i);
}
