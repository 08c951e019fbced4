// Every distinct call path of a session, interned once: a node is its parent node plus a method id.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ingest/ChunkedVector.h"

namespace ingest {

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
  Node intern_innermost_first(std::span<const std::int32_t> stack);

  std::size_t size() const { return _parent.size(); }
  Node parent(Node n) const { return _parent[n]; }
  std::int32_t method(Node n) const { return _method[n]; }
  // A caller further up the path runs the same method (the path recurses into it).
  bool recursive(Node n) const { return _flags[n] & RECURSIVE; }
  // The methods of the path, innermost first (the stack as a player lists it).
  std::vector<std::int32_t> stack_innermost_first(Node n) const;

  std::size_t memory_bytes() const;

 private:
  static constexpr std::uint8_t RECURSIVE = 1;
  std::uint32_t slot_of(Node parent, std::int32_t method) const;
  void grow();

  ChunkedVector<std::uint32_t, 14> _parent;
  ChunkedVector<std::int32_t, 14> _method;
  ChunkedVector<std::uint8_t, 14> _flags;
  // Open addressing over node ids (0, the root, marks a free slot: it is never anyone's child).
  std::vector<Node> _slots;
  std::size_t _mask = 0;
};

}  // namespace ingest
