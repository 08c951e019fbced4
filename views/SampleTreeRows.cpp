#include "views/SampleTreeRows.h"

#include <algorithm>

SampleTreeRows::SampleTreeRows(const store::FLMSession& session, store::CallTree tree, std::int64_t as_time,
                               CollapsedRows& collapsed)
    : TreeRows(collapsed), _session(&session), _tree(std::move(tree)), _as_time(as_time) {}

std::string SampleTreeRows::percent(std::int64_t ticks, std::int64_t as_time) {
  if (as_time <= 0) return "0%";
  // Ticks count as milliseconds against the time in milliseconds (ticks * 100 / (as / 1000)),
  // in whole numbers so that no rounding shows 30 % as 29; a node can hold more ticks than the
  // player timed as ActionScript, which shows as all of it.
  if (ticks <= 0) return "0%";
  __int128 p = static_cast<__int128>(ticks) * 100000 / as_time;
  return std::to_string(static_cast<int>(std::min<__int128>(p, 100))) + "%";
}

std::size_t SampleTreeRows::child_count(Node n) {
  // A bottom-up row's callers are worked out when the row is first opened.
  if (!_tree.expanded(n)) _tree.expand(n);
  return _tree.child_count(n);
}

TreeRows::Row SampleTreeRows::row(Node n) const {
  Row r;
  r.name = _session->method_label(_tree.method(n));
  r.color = NAME_COLOR;
  std::int64_t self = _tree.self(n), total = _tree.total(n);
  r.numbers = {std::to_string(self), percent(self, _as_time), std::to_string(total), percent(total, _as_time)};
  return r;
}

std::array<double, TreeRows::COLUMNS> SampleTreeRows::columns(double w) const {
  // A narrow tree packs its numbers closer, leaving the names their room.
  if (w < NARROW) return {w - 180, w - 135, w - 65, w - 20};
  return {w - 235, w - 175, w - 95, w - 35};
}
