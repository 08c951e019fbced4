#include "views/CompareRows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "store/AllocTree.h"

CompareRows::Figures CompareRows::self_ms(const store::FLMSession& s, store::FrameRange r) {
  std::map<std::int32_t, std::int64_t> by_method;
  s.for_each_sample(r, [&](store::CallPathTree::Node node, std::int64_t ticks) {
    by_method[s.paths().method(node)] += ticks;
  });
  Figures out;
  const double frames = double(r.count());
  for (auto [method, ticks] : by_method) out[s.method_label(method)] += double(ticks) / frames;
  return out;
}

CompareRows::Figures CompareRows::kb(const store::FLMSession& s, store::FrameRange r, bool alive) {
  const store::AllocTree tree = alive ? store::AllocTree::alive(s, r) : store::AllocTree::of(s, r);
  Figures out;
  const double frames = double(r.count());
  for (const auto& t : tree.types) out[s.alloc_type(t.type)] += double(t.size) / 1024.0 / frames;
  return out;
}

std::vector<CompareRows::Item> CompareRows::paired(const Figures& base, const Figures& now) {
  std::map<std::string, Item> both;
  for (const auto& [name, v] : base) both[name].base = v;
  for (const auto& [name, v] : now) both[name].now = v;
  std::vector<Item> out;
  out.reserve(both.size());
  for (auto& [name, item] : both) {
    item.name = name;
    out.push_back(std::move(item));
  }
  auto change = [](const Item& i) { return std::fabs(i.now.value_or(0) - i.base.value_or(0)); };
  std::stable_sort(out.begin(), out.end(), [&](const Item& a, const Item& b) { return change(a) > change(b); });
  return out;
}

CompareRows::CompareRows(std::vector<Item> items, int decimals, CollapsedRows& collapsed)
    : TreeRows(collapsed), _items(std::move(items)), _decimals(decimals) {}

TreeRows::Row CompareRows::row(Node n) const {
  const Item& i = _items.at(n - 1);
  Row r;
  auto text = [&](double v, bool sign) {
    char buf[48];
    // The figure as shown, so that no "-0.00" stands for a change too small to show.
    const double scale = std::pow(10.0, _decimals), shown = std::round(v * scale);
    std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", _decimals, shown == 0 ? 0.0 : shown / scale);
    return std::string(buf);
  };
  r.name = i.name;
  r.color = BOTH;
  if (!i.base || !i.now) {
    r.name += i.base ? "  (baseline only)" : "  (selection only)";
    r.color = ONLY;
  }
  r.numbers[0] = i.base ? text(*i.base, false) : "--";
  r.numbers[1] = i.now ? text(*i.now, false) : "--";
  r.numbers[2] = text(i.now.value_or(0) - i.base.value_or(0), true);
  if (i.base && i.now && *i.base != 0) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%+.0f%%", 100.0 * (*i.now - *i.base) / *i.base);
    r.numbers[3] = buf;
  }
  return r;
}

std::array<double, TreeRows::COLUMNS> CompareRows::columns(double w) const {
  return {w - 265, w - 185, w - 105, w - 35};
}
