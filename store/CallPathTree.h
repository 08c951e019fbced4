// Every distinct call path of a session, interned once: a node is its parent node plus a method id.
#pragma once
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "store/ChunkedVector.h"

namespace store {

// Samples and allocation stacks refer to their innermost node; the path is read by walking up the
// parents. A node's id is always larger than its parent's, so one pass from the highest id down
// reaches every child before its parent: that is how range queries add totals into callers.
class CallPathTree {
 public:
  using Node = std::uint32_t;
  static constexpr Node ROOT = 0;  // stands for no method; its children are the outermost calls

  CallPathTree();

  // The child of `parent` for `method`, made on first use.
  Node child(Node parent, std::int32_t method);
  // The node of a call stack listed innermost call first (as players send stacks); ROOT when empty.
  // A program repeats its stacks, so the last ones seen are remembered whole.
  Node intern_innermost_first(std::span<const std::int32_t> stack);

  std::size_t size() const { return _parent.size(); }
  Node parent(Node n) const { return _parent[n]; }
  std::int32_t method(Node n) const { return _method[n]; }
  // A caller further up the path runs the same method (the path recurses into it).
  bool recursive(Node n) const { return _flags[n] & RECURSIVE; }
  // The node's children, newest first: first_child, then next_sibling until NONE.
  static constexpr Node NONE = 0xFFFFFFFFu;
  Node first_child(Node n) const { return _first_child[n]; }
  Node next_sibling(Node n) const { return _next_sibling[n]; }
  // The methods of the path, innermost first (the stack as a player lists it).
  std::vector<std::int32_t> stack_innermost_first(Node n) const;

  // Visits (node, parent) for every node but the root, from the highest id down: each child comes
  // before its parent. Cheaper than parent() node by node over a large tree.
  template <class F>
  void for_each_descending(F&& visit) const {
    for (std::size_t b = _parent.block_count(); b-- > 0;) {
      const Node* parents = _parent.block(b);
      std::size_t base = b * decltype(_parent)::BLOCK;
      std::size_t end = std::min(size() - base, decltype(_parent)::BLOCK);
      for (std::size_t k = end; k-- > 0;) {
        Node n = static_cast<Node>(base + k);
        if (n != ROOT) visit(n, parents[k]);
      }
    }
  }

  // Visits (node, parent, method, recursive) for every node but the root, in id order.
  template <class F>
  void for_each_node(F&& visit) const {
    for (std::size_t b = 0; b < _parent.block_count(); ++b) {
      const Node* parents = _parent.block(b);
      const std::int32_t* methods = _method.block(b);
      const std::uint8_t* flags = _flags.block(b);
      std::size_t base = b * decltype(_parent)::BLOCK;
      std::size_t end = std::min(size() - base, decltype(_parent)::BLOCK);
      for (std::size_t k = b == 0 ? 1 : 0; k < end; ++k)
        visit(static_cast<Node>(base + k), parents[k], methods[k], (flags[k] & RECURSIVE) != 0);
    }
  }

  std::size_t memory_bytes() const;

 private:
  static constexpr std::uint8_t RECURSIVE = 1;
  std::uint32_t slot_of(Node parent, std::int32_t method) const;
  void grow();
  bool is_path(Node n, std::span<const std::int32_t> stack) const;

  ChunkedVector<std::uint32_t, 14> _parent;
  ChunkedVector<std::int32_t, 14> _method;
  ChunkedVector<std::uint8_t, 14> _flags;
  ChunkedVector<Node, 14> _first_child;
  ChunkedVector<Node, 14> _next_sibling;
  // Open addressing over node ids (0, the root, marks a free slot: it is never anyone's child).
  std::vector<Node> _slots;
  std::size_t _mask = 0;
  // Recent stacks by a hash of their ids; a hit is checked against the path, so it is never wrong.
  struct Recent {
    std::uint64_t hash = 0;
    Node node = ROOT;
  };
  static constexpr std::size_t RECENT = 4096;
  std::vector<Recent> _recent;
};

}  // namespace store
