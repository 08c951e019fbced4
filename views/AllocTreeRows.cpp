/*
 * Flattens an allocation tree into one array of nodes when it is built, so that child lookups,
 * keys and row texts are plain index reads afterwards. Node 0 is the root, the type rows follow in
 * the tree's order, and the stack lines come last. Each node's children are one unbroken run in a
 * separate list. Rows are named, coloured and measured from the node's type, stack and line
 * indexes, which point back into the stored tree.
 */
#include "views/AllocTreeRows.h"

#include "sys/Log.h"
#include "views/Util.h"

namespace {

// Division rounding down, also for the negative sizes a broken stream may carry.
__int128 floor_div(__int128 a, __int128 b) {
  // C++ division cuts toward zero, so a remainder with differing signs needs one less: -1 / 1024
  // gives 0 here, then -1.
  __int128 q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

AllocTreeRows::AllocTreeRows(const store::FLMSession& session, store::AllocTree tree, CollapsedRows& collapsed,
                             Reported& reported)
    : TreeRows(collapsed), _session(&session), _tree(std::move(tree)) {
  _total_kb = kilobytes(_tree.total_size);
  _nodes.push_back(Info{});  // the root
  const std::size_t types = _tree.types.size();
  _nodes[ROOT].first_child = 0;
  _nodes[ROOT].child_count = static_cast<std::uint32_t>(types);
  // Type t becomes node t + 1 and name t; the code below and row() rely on this numbering.
  for (std::size_t t = 0; t < types; ++t) {
    Info info;
    info.type = static_cast<std::int32_t>(t);
    _children.push_back(static_cast<Node>(_nodes.size()));
    _nodes.push_back(info);
    _names.push_back(display_name(session.alloc_type(_tree.types[t].type)));
  }
  const std::size_t stack_maps = session.stack_map_count();
  std::vector<Node> firsts;
  for (std::size_t t = 0; t < types; ++t) {
    const store::AllocTree::Type& type = _tree.types[t];
    const std::string& s = _names[t];
    firsts.clear();
    for (std::size_t k = 0; k < type.stacks.size(); ++k) {
      std::int64_t id = type.stacks[k].stackid;
      // Stack ids count from 1 while the session's stacks count from 0. Testing for less than 1
      // first keeps a negative id from turning into a huge unsigned one. A skipped stack adds no
      // lines, but the type's row still shows the type's own figures.
      if (id < 1 || static_cast<std::uint64_t>(id) > stack_maps) {
        // Events are allocated by the player itself, often with no stack: not worth a line.
        bool quiet = type.stacks.size() < 2 && s.find("Event") != std::string::npos;
        if (!quiet && reported.insert({type.type, id}).second)
          sys::log("ERROR - callstack for alloc of " + s + ", id=" + std::to_string(id - 1) +
                   " out of range of length=" + std::to_string(stack_maps));
        continue;
      }
      std::vector<std::int32_t> methods = session.stack_map(static_cast<std::size_t>(id - 1));
      for (std::size_t j = 0; j < methods.size(); ++j) {
        Info line;
        line.type = static_cast<std::int32_t>(t);
        line.stack = static_cast<std::int32_t>(k);
        line.line = static_cast<std::int32_t>(j);
        line.method = methods[j];
        Node node = static_cast<Node>(_nodes.size());
        if (j == 0) {
          firsts.push_back(node);
        } else {
          // The lines of one stack are pushed back to back, so the previous node is the line
          // above. This reference must not be used after the push_back below, which may move the
          // array.
          Info& above = _nodes[node - 1];
          above.first_child = static_cast<std::uint32_t>(_children.size());
          above.child_count = 1;
          _children.push_back(node);
        }
        _nodes.push_back(line);
      }
    }
    // The first lines are appended only now because the loop above also adds to the child list;
    // mixed in, they would not form one run.
    Info& row = _nodes[t + 1];
    row.first_child = static_cast<std::uint32_t>(_children.size());
    row.child_count = static_cast<std::uint32_t>(firsts.size());
    _children.insert(_children.end(), firsts.begin(), firsts.end());
  }
}

std::string AllocTreeRows::display_name(const std::string& type) {
  std::string s = type;
  // The length tests keep substr from starting past the end or its count from wrapping: "[object]"
  // has 8 characters and gives an empty name. The steps build on each other, so "[class Foo$]"
  // becomes "Foo$" and then "Foo <static>".
  if (s.compare(0, 7, "[object") == 0) s = s.size() >= 9 ? s.substr(8, s.size() - 9) : std::string();
  if (s.compare(0, 6, "[class") == 0) s = s.size() >= 8 ? s.substr(7, s.size() - 8) : std::string();
  if (!s.empty() && s.back() == '$') s = s.substr(0, s.size() - 1) + " <static>";
  if (auto i = s.find("::"); i != std::string::npos) s = "Closure [" + s.substr(i + 2) + " (" + s.substr(0, i) + ")]";
  return s;
}

std::string AllocTreeRows::count_text(std::int64_t n) { return n == 0 ? "< 1" : Util::add_commas(n); }

std::int64_t AllocTreeRows::kilobytes(std::int64_t bytes) {
  // Adding half a KB before rounding down rounds to the nearest: 511 bytes give 0, 512 give 1. The
  // wide type keeps the sum from overflowing.
  return static_cast<std::int64_t>(floor_div(static_cast<__int128>(bytes) + 512, 1024));
}

std::string AllocTreeRows::share(std::int64_t part, std::int64_t whole) {
  if (whole <= 0) return "0 %";
  // Rounds down, so 2 of 3 reads "66 %" and the shares of a column may add up to less than 100.
  return std::to_string(static_cast<long long>(floor_div(static_cast<__int128>(part) * 100, whole))) + " %";
}

RowKey AllocTreeRows::key(Node n) const {
  const Info& i = _nodes[n];
  if (i.type < 0) return {~0ull, ~0ull};
  std::uint64_t type = _tree.types[static_cast<std::size_t>(i.type)].type;
  // Keys use the type's id, not its position, so they don't depend on the order of the types. A
  // type row's second part is 0, which no stack line has, as their ids start at 1.
  if (i.stack < 0) return {type << 32 | 0xFFFFFFFFu, 0};
  std::int64_t id = _tree.types[static_cast<std::size_t>(i.type)].stacks[static_cast<std::size_t>(i.stack)].stackid;
  return {type << 32 | static_cast<std::uint32_t>(i.line), static_cast<std::uint64_t>(id)};
}

TreeRows::Row AllocTreeRows::row(Node n) const {
  const Info& i = _nodes[n];
  Row r;
  if (i.type < 0) return r;
  const store::AllocTree::Type& type = _tree.types[static_cast<std::size_t>(i.type)];
  std::int64_t num = type.num, size = type.size;
  if (i.stack < 0) {
    r.name = _names[static_cast<std::size_t>(i.type)];
    r.color = TYPE_COLOR;
  } else {
    const store::AllocTree::Stack& st = type.stacks[static_cast<std::size_t>(i.stack)];
    // Every line of a stack shows the figures of the whole stack.
    num = st.num;
    size = st.size;
    r.name = _session->method_label(i.method);
    r.color = METHOD_COLOR;
  }
  std::int64_t kb = kilobytes(size);
  r.numbers = {count_text(num), share(num, _tree.total_num), count_text(kb), share(kb, _total_kb)};
  return r;
}

std::array<double, TreeRows::COLUMNS> AllocTreeRows::columns(double w) const {
  return {w - 175, w - 130, w - 65, w - 20};
}
