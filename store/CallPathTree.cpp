/*
 * Interns call paths by looking up each (parent, method) pair in an open-addressing table of node
 * ids, and appends a node to the parallel columns when the pair is new. A whole stack first tries
 * the cache of recent stacks, and on a miss goes through child() one call at a time, outermost
 * first. Nodes are only appended, so an id stays valid for the tree's life.
 */
#include "store/CallPathTree.h"

namespace store {
namespace {
inline std::uint32_t hash_of(std::uint32_t parent, std::int32_t method) {
  std::uint64_t h = (std::uint64_t(parent) << 32) ^ std::uint32_t(method);
  h *= 0x9E3779B97F4A7C15ull;
  return std::uint32_t(h >> 32);
}
}  // namespace

CallPathTree::CallPathTree() {
  _parent.push_back(ROOT);
  _method.push_back(0);
  _flags.push_back(0);
  _first_child.push_back(NONE);
  _next_sibling.push_back(NONE);
  _slots.assign(1024, ROOT);
  _mask = _slots.size() - 1;
}

// Gives the slot that holds the node, or the free slot where it belongs. The probe ends because
// child() always leaves free slots.
std::uint32_t CallPathTree::slot_of(Node parent, std::int32_t method) const {
  std::uint32_t s = hash_of(parent, method) & std::uint32_t(_mask);
  for (;;) {
    Node n = _slots[s];
    if (n == ROOT || (_parent[n] == parent && _method[n] == method)) return s;
    s = (s + 1) & std::uint32_t(_mask);
  }
}

void CallPathTree::grow() {
  std::vector<Node> old;
  old.swap(_slots);
  _slots.assign(old.size() * 2, ROOT);
  _mask = _slots.size() - 1;
  // slot_of() compares against the columns, so a node must be in them before it can be placed
  // again.
  for (Node n : old)
    if (n != ROOT) _slots[slot_of(_parent[n], _method[n])] = n;
}

CallPathTree::Node CallPathTree::child(Node parent, std::int32_t method) {
  std::uint32_t s = slot_of(parent, method);
  if (_slots[s] != ROOT) return _slots[s];
  Node n = Node(size());
  std::uint8_t flags = 0;
  for (Node up = parent; up != ROOT; up = _parent[up])
    if (_method[up] == method) {
      flags |= RECURSIVE;
      break;
    }
  _parent.push_back(parent);
  _method.push_back(method);
  _flags.push_back(flags);
  _first_child.push_back(NONE);
  _next_sibling.push_back(_first_child[parent]);
  _first_child[parent] = n;
  // Slot s still holds good, as _slots has not changed since the lookup; growing first would move
  // it.
  _slots[s] = n;
  // Kept at most 3/4 full, so a probe rarely looks past its first slot.
  if (size() * 4 > _slots.size() * 3) grow();
  return n;
}

bool CallPathTree::is_path(Node n, std::span<const std::int32_t> stack) const {
  for (std::int32_t m : stack) {
    if (n == ROOT || _method[n] != m) return false;
    n = _parent[n];
  }
  // A stack that is only the inner part of the path stops short of the root and does not match.
  return n == ROOT;
}

CallPathTree::Node CallPathTree::intern_innermost_first(std::span<const std::int32_t> stack) {
  if (stack.empty()) return ROOT;
  std::uint64_t h = 0xCBF29CE484222325ull ^ stack.size();
  for (std::int32_t m : stack) h = (h ^ std::uint32_t(m)) * 0x100000001B3ull;
  if (_recent.empty()) _recent.resize(RECENT);
  Recent& r = _recent[(h ^ (h >> 29)) & (RECENT - 1)];
  if (r.hash == h && r.node != ROOT && is_path(r.node, stack)) return r.node;
  Node n = ROOT;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) n = child(n, *it);
  r = Recent{h, n};
  return n;
}

std::vector<std::int32_t> CallPathTree::stack_innermost_first(Node n) const {
  std::vector<std::int32_t> out;
  for (; n != ROOT; n = _parent[n]) out.push_back(_method[n]);
  return out;
}

std::size_t CallPathTree::memory_bytes() const {
  return _parent.bytes() + _method.bytes() + _flags.bytes() + _first_child.bytes() + _next_sibling.bytes() +
         _slots.capacity() * sizeof(Node) + _recent.capacity() * sizeof(Recent);
}

}  // namespace store
