/*
 * Words the rows of a comparison tree: the figure per frame on both sides, the change, and a
 * fourth column that depends on the kind. The constructor fixes unit and decimals by kind, while
 * the tree's primary figure is looked up again each time a row is made. Row cells and tooltip
 * lines share one number formatter.
 */
#include "views/CompareRows.h"

#include <cmath>
#include <cstdio>

#include "views/AllocTreeRows.h"
#include "views/SampleTreeRows.h"
#include "views/Util.h"

CompareRows::CompareRows(std::shared_ptr<CompareTree> tree, Kind kind, CollapsedRows& collapsed)
    : TreeRows(collapsed), _tree(std::move(tree)), _kind(kind) {
  // Neither member has a default, so a new kind must set both here.
  switch (kind) {
    case Kind::Calls: _decimals = 2, _scale = 1.0; break;               // ticks are milliseconds
    case Kind::Memory: _decimals = 2, _scale = 1.0 / 1024.0; break;     // bytes to KB
    case Kind::Activities: _decimals = 3, _scale = 1.0 / 1000.0; break;  // microseconds to ms
  }
}

std::string CompareRows::figure(double v, int decimals, bool sign) {
  char buf[48];
  const double scale = std::pow(10.0, decimals), rounded = std::round(v * scale);
  // A change of -0.004 at two decimals rounds to -0, which compares equal to 0 and is replaced by
  // a plain 0.0, printing "+0.00" when signed.
  std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, rounded == 0 ? 0.0 : rounded / scale);
  return buf;
}

double CompareRows::shown(Node n, bool now) const {
  const std::size_t p = _tree->primary();
  return (now ? _tree->now_per_frame(n, p) : _tree->base_per_frame(n, p)) * _scale;
}

TreeRows::Row CompareRows::row(Node n) const {
  Row r;
  const bool base = _tree->in_base(n), now = _tree->in_now(n);
  r.name = _tree->name(n);
  // The plain trees' colours for rows both ranges have.
  switch (_kind) {
    case Kind::Calls: r.color = SampleTreeRows::NAME_COLOR; break;
    case Kind::Memory:
      r.color = _tree->depth(n) == 1 ? AllocTreeRows::TYPE_COLOR : AllocTreeRows::METHOD_COLOR;
      break;
    case Kind::Activities: r.color = BOTH; break;
  }
  // Below a new (or gone) row every row is new (gone) too: the colour says so, the mark stands at
  // the top of the run only.
  const CompareTree::Index up = _tree->parent(n);
  if (!base) r.color = NEW;
  if (!now) r.color = GONE;
  // The mark goes on a row whose parent is the root or exists on the side this row lacks, which
  // makes it the top of its run.
  if (!base && (up == CompareTree::ROOT || _tree->in_base(up))) r.name = NEW_MARK + r.name;
  if (!now && (up == CompareTree::ROOT || _tree->in_now(up))) r.name = GONE_MARK + r.name;
  const double b = shown(n, false), c = shown(n, true);
  r.numbers[0] = base ? figure(b, _decimals, false) : "--";
  r.numbers[1] = now ? figure(c, _decimals, false) : "--";
  // Taken from the unrounded figures, so it can differ from the two cells beside it: 1.004 and
  // 1.006 show as 1.00 and 1.01, with a change of +0.00.
  r.numbers[2] = figure(c - b, _decimals, true);
  // Figure 0 is the object count whatever the primary figure is, and it takes no unit scale.
  if (_kind == Kind::Memory) {
    // Objects a frame: a leak shows as a count that keeps growing as much as in bytes.
    r.numbers[3] = figure(_tree->now_per_frame(n, 0) - _tree->base_per_frame(n, 0), 2, true);
  } else if (base && now && b != 0) {
    // From 2 to 3 reads "+50%". With a side missing or a baseline of 0 there is no share to give,
    // so the cell is not set.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%+.0f%%", 100.0 * (c - b) / b);
    // A small drop such as -0.3 % prints as "-0%", so the sign is evened out here.
    r.numbers[3] = std::string(buf) == "-0%" ? "+0%" : buf;
  }
  return r;
}

std::string CompareRows::side_line(Node n, bool now) const {
  const char* who = now ? "Selection: " : "Baseline: ";
  if (!(now ? _tree->in_now(n) : _tree->in_base(n))) return std::string(who) + "none";
  // What each slot holds depends on the kind: self then total for calls, objects then bytes for
  // memory, total, self and spans for activities. A wrong index would still print a plausible
  // number.
  const CompareTree::Figures& f = now ? _tree->now(n) : _tree->base(n);
  const std::size_t frames = now ? _tree->now_frames() : _tree->base_frames();
  auto per = [&](std::size_t k, double scale, int decimals) {
    // 3072 bytes over 2 frames give "1.50" with the KB scale and two decimals.
    return figure(double(f[k]) * scale / double(frames), decimals, false);
  };
  const std::string over = " over " + Util::add_commas(std::int64_t(frames)) + (frames == 1 ? " frame" : " frames");
  switch (_kind) {
    case Kind::Calls:
      return who + per(1, 1, 2) + " ms total, " + per(0, 1, 2) + " ms self a frame; " + Util::add_commas(f[1]) +
             " ms total, " + Util::add_commas(f[0]) + " ms self" + over;
    case Kind::Memory:
      return who + per(1, 1.0 / 1024, 2) + " KB, " + per(0, 1, 2) + " objects a frame; " +
             figure(double(f[1]) / 1024, 1, false) + " KB, " + Util::add_commas(f[0]) + " objects" + over;
    case Kind::Activities:
      return who + per(0, 1e-3, 3) + " ms total, " + per(1, 1e-3, 3) + " ms self, " + per(2, 1, 2) +
             " spans a frame; " + figure(double(f[0]) / 1000, 1, false) + " ms, " + Util::add_commas(f[2]) + " spans" +
             over;
  }
  return {};
}

std::vector<std::string> CompareRows::tip(Node n) const {
  std::vector<std::string> lines{_tree->name(n)};
  if (!_tree->in_base(n)) lines.push_back("new: only the selection has this row");
  if (!_tree->in_now(n)) lines.push_back("gone: only the baseline has this row");
  // Both sides are listed even for a new or gone row; the missing one reads "none".
  lines.push_back(side_line(n, false));
  lines.push_back(side_line(n, true));
  return lines;
}

std::array<double, TreeRows::COLUMNS> CompareRows::columns(double w) const {
  // In a narrow pane the columns move closer together and nearer the right edge, which leaves 50
  // pixels more to the left of the first.
  if (w < NARROW) return {w - 215, w - 150, w - 80, w - 20};
  return {w - 265, w - 185, w - 105, w - 35};
}
