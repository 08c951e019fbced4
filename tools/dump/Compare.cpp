/*
 * Measures two frame ranges against each other and tests limits on the outcome. compare summarises
 * both ranges and works out their self time and allocated bytes per frame; compare_json and
 * compare_text render the result, and judge tests a parsed Limit against it. One static table,
 * figures(), ties these together: the JSON differences, the text rows, the names parse_limit
 * accepts and the values judge reads all come from it. A limit is parsed first, so that its member
 * is known to the table, and judged once a Comparison exists.
 */
#include "tools/dump/Compare.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <thread>

#include "ingest/JsonText.h"

namespace dump {
namespace {

// One numeric figure of a summary: its group in the JSON (empty at the top), its key, whether it
// is a count, and how to read it.
struct Figure {
  // name is the form used by limits and text rows: group and key joined by a dot, as in
  // frame_ms.p95, or the key alone at the top level. The views point at string literals, so they
  // stay valid for the whole run.
  std::string_view group, key, name;
  bool whole;
  // A plain function pointer is enough because the table's readers capture nothing. An empty
  // result means the capture lacks the figure.
  std::optional<double> (*read)(const Summary&);
};

// Brings an optional of another number type to the readers' shared return type, keeping empty as
// empty instead of turning it into 0.
template <class T>
std::optional<double> opt(const std::optional<T>& v) {
  return v ? std::optional<double>(double(*v)) : std::nullopt;
}

// Rows of one group must stay next to each other, since compare_json closes and opens a nested
// object whenever the group changes; a split group would write the same key twice. The order
// follows summary_json, so a figure added there needs its row at the matching place here.
const std::vector<Figure>& figures() {
  static const std::vector<Figure> all = {
      {"", "frames", "frames", true, [](const Summary& s) { return std::optional<double>(double(s.frames)); }},
      {"", "first", "first", true, [](const Summary& s) { return std::optional<double>(double(s.first)); }},
      {"", "last", "last", true, [](const Summary& s) { return std::optional<double>(double(s.last)); }},
      {"", "target_fps", "target_fps", false, [](const Summary& s) { return opt(s.target_fps); }},
      {"", "fps", "fps", false, [](const Summary& s) { return std::optional<double>(s.fps); }},
      {"frame_ms", "p50", "frame_ms.p50", false, [](const Summary& s) { return std::optional<double>(s.p50_ms); }},
      {"frame_ms", "p95", "frame_ms.p95", false, [](const Summary& s) { return std::optional<double>(s.p95_ms); }},
      {"frame_ms", "p99", "frame_ms.p99", false, [](const Summary& s) { return std::optional<double>(s.p99_ms); }},
      {"frame_ms", "max", "frame_ms.max", false, [](const Summary& s) { return std::optional<double>(s.max_ms); }},
      {"frame_ms", "mean", "frame_ms.mean", false, [](const Summary& s) { return std::optional<double>(s.mean_ms); }},
      {"", "over_budget", "over_budget", true,
       [](const Summary& s) { return std::optional<double>(double(s.over_budget)); }},
      {"category_ms", "as", "category_ms.as", false, [](const Summary& s) { return std::optional<double>(s.as_ms); }},
      {"category_ms", "rend", "category_ms.rend", false,
       [](const Summary& s) { return std::optional<double>(s.rend_ms); }},
      {"category_ms", "net", "category_ms.net", false,
       [](const Summary& s) { return std::optional<double>(s.net_ms); }},
      {"category_ms", "gc", "category_ms.gc", false, [](const Summary& s) { return std::optional<double>(s.gc_ms); }},
      {"category_ms", "other", "category_ms.other", false,
       [](const Summary& s) { return std::optional<double>(s.other_ms); }},
      {"mem_kb", "avg_total", "mem_kb.avg_total", true, [](const Summary& s) { return opt(s.avg_total_kb); }},
      {"mem_kb", "peak_total", "mem_kb.peak_total", true, [](const Summary& s) { return opt(s.peak_total_kb); }},
  };
  return all;
}

// Null for an unknown name, which parse_limit turns into an error and figure into an empty result.
const Figure* find(std::string_view name) {
  for (const auto& f : figures())
    if (f.name == name) return &f;
  return nullptr;
}

// The summary's figures are exact to a thousandth (microseconds in milliseconds, rates to a
// thousandth); their differences are cut there too, so that no binary noise digits show.
double thousandths(double v) { return std::round(v * 1000.0) / 1000.0; }
// Per-frame figures to a millionth: finer than any tick or byte a frame can hold.
double millionths(double v) { return std::round(v * 1e6) / 1e6; }

std::string fixed(double v, int decimals, bool sign = false) {
  char buf[64];
  std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, v);
  return buf;
}

// A limit's amount as it was written: no trailing zeros.
std::string shortest(double v, bool sign) {
  char buf[64];
  // Fifteen significant digits give back a decimal such as 0.1 as typed, without binary noise, and
  // %g drops trailing zeros: 10.0 prints as 10, or as +10 with sign set.
  std::snprintf(buf, sizeof buf, sign ? "%+.15g" : "%.15g", v);
  return buf;
}

// Rows by name from both ranges, per frame of each, the largest changes first.
template <class Row>
std::vector<Row> largest_changes(const std::map<std::string, std::pair<double, double>>& both) {
  std::vector<Row> rows;
  rows.reserve(both.size());
  // Rounding comes before the sort, so the ranking rests on the same figures that are output. The
  // braces fill members in declaration order (name, base, new), which both row types must keep.
  for (const auto& [name, v] : both) rows.push_back({name, millionths(v.first), millionths(v.second)});
  auto change = [](const Row& r) {
    // The two row types name their figures differently, so the requires check picks the members at
    // compile time.
    if constexpr (requires { r.base_ms_per_frame; }) return std::fabs(r.new_ms_per_frame - r.base_ms_per_frame);
    else return std::fabs(r.new_kb_per_frame - r.base_kb_per_frame);
  };
  auto first = [&](const Row& a, const Row& b) {
    const double ca = change(a), cb = change(b);
    if (ca != cb) return ca > cb;
    // partial_sort is not stable; the names are unique map keys, so this tie-break makes the order
    // the same on every run.
    if constexpr (requires { a.name; }) return a.name < b.name;
    else return a.type < b.type;
  };
  const std::size_t keep = std::min(rows.size(), Comparison::TOP);
  std::partial_sort(rows.begin(), rows.begin() + std::ptrdiff_t(keep), rows.end(), first);
  rows.resize(keep);
  return rows;
}

// Bytes the range allocated per type name: the allocation tree's figures without its stacks.
std::map<std::string, std::int64_t> type_bytes(const store::FLMSession& s, store::FrameRange r) {
  // Sites and types are numbered from 0, so vectors indexed by number collect the sums, and a name
  // is looked up once per type instead of once per allocation.
  std::vector<std::int64_t> per_site(s.alloc_site_count()), count(s.alloc_site_count());
  s.for_each_alloc(r, [&](std::uint32_t site, std::int64_t size) {
    per_site[site] += size;
    ++count[site];
  });
  std::vector<std::int64_t> per_type(s.alloc_type_count());
  std::vector<bool> seen(s.alloc_type_count());  // a type of empty objects is still a row
  for (std::uint32_t site = 0; site < per_site.size(); ++site) {
    const std::uint32_t type = s.alloc_site(site).type;
    per_type[type] += per_site[site];
    seen[type] = seen[type] || count[site] != 0;
  }
  std::map<std::string, std::int64_t> out;
  // Adding instead of assigning merges type numbers that carry the same name into one row.
  for (std::uint32_t t = 0; t < per_type.size(); ++t)
    if (seen[t]) out[s.alloc_type(t)] += per_type[t];
  return out;
}

const char* op_text(Limit::Op op) {
  switch (op) {
    case Limit::Op::Above: return ">";
    case Limit::Op::AtLeast: return ">=";
    case Limit::Op::Below: return "<";
    case Limit::Op::AtMost: return "<=";
  }
  return "?";
}

}  // namespace

// Gathers the passes into one Side per range, then merges the maps by name, so that a function or
// type found in one range gets 0 for the other. Both ranges must hold a frame, because the frame
// counts are divisors below.
Comparison compare(const store::FLMSession& base, store::FrameRange base_range, const store::FLMSession& now,
                   store::FrameRange now_range) {
  // summarize cuts a range to its session's frames; the per-frame figures divide by the same.
  base_range.last = std::min(base_range.last, base.frame_count() - 1);
  now_range.last = std::min(now_range.last, now.frame_count() - 1);
  // Each range is read twice, for its samples and for its allocations, four passes that share
  // nothing but const sessions: they run side by side, so an hour against an hour stays quick.
  struct Side {
    // summary_of fills summary and self, bytes_of fills bytes, so two passes on the same Side
    // write to different members and need no lock.
    Summary summary;
    std::map<std::string, std::int64_t> self;
    std::map<std::string, std::int64_t> bytes;
  };
  Side b, n;
  auto summary_of = [](const store::FLMSession& s, store::FrameRange r, Side& side) {
    side.summary = summarize(s, r, side.self);
  };
  auto bytes_of = [](const store::FLMSession& s, store::FrameRange r, Side& side) { side.bytes = type_bytes(s, r); };
  {
    // jthread copies its arguments, so the sessions and results go in through reference wrappers,
    // while the ranges are copied.
    std::array<std::jthread, 3> passes = {std::jthread(summary_of, std::cref(base), base_range, std::ref(b)),
                                          std::jthread(bytes_of, std::cref(base), base_range, std::ref(b)),
                                          std::jthread(summary_of, std::cref(now), now_range, std::ref(n))};
    // The fourth pass runs on the calling thread. The array's destructors join the others at the
    // closing brace, which has to come before b and n are moved from; without the inner block the
    // code below would race with the threads.
    bytes_of(now, now_range, n);
  }  // the passes end here

  Comparison c;
  c.base = std::move(b.summary);
  c.now = std::move(n.summary);
  const double base_frames = double(c.base.frames), now_frames = double(c.now.frames);
  std::map<std::string, std::pair<double, double>> self;
  // A tick is a millisecond, so 30 ticks in 60 frames give 0.5 ms per frame. operator[] starts a
  // new pair at 0 and 0, which is what the range without that name keeps.
  for (const auto& [name, ticks] : b.self) self[name].first = double(ticks) / base_frames;
  for (const auto& [name, ticks] : n.self) self[name].second = double(ticks) / now_frames;
  c.functions = largest_changes<Comparison::Function>(self);

  std::map<std::string, std::pair<double, double>> bytes;
  // 614400 bytes over 60 frames are 600 KB, or 10 KB per frame.
  for (const auto& [type, size] : b.bytes) bytes[type].first = double(size) / 1024.0 / base_frames;
  for (const auto& [type, size] : n.bytes) bytes[type].second = double(size) / 1024.0 / now_frames;
  c.types = largest_changes<Comparison::Type>(bytes);
  return c;
}

const std::vector<std::string_view>& figure_names() {
  // Built on the first call; the views refer to the table's literals, so callers may keep them.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
    for (const auto& f : figures()) v.push_back(f.name);
    return v;
  }();
  return names;
}

// An unknown name and an unreported figure both come back empty; parse_limit asks find instead, to
// tell them apart.
std::optional<double> figure(const Summary& s, std::string_view name) {
  const Figure* f = find(name);
  return f ? f->read(s) : std::nullopt;
}

std::string compare_json(const Comparison& c) {
  ingest::JsonText out;
  std::string base = summary_json(c.base), now = summary_json(c.now);
  // summary_json ends its object with a newline, which belongs to the whole text only.
  while (!base.empty() && base.back() == '\n') base.pop_back();
  while (!now.empty() && now.back() == '\n') now.pop_back();
  out.raw("{\"base\":");
  out.raw(base);
  out.raw(",\"new\":");
  out.raw(now);
  out.raw(",\"diff\":{");
  // group is the nested object now open, empty at the top level; first says that the next member
  // takes no comma.
  std::string_view group;
  bool first = true;
  for (const auto& f : figures()) {
    // After fps, frame_ms opens behind a comma and resets first. At over_budget the group turns
    // empty again: the object closes and first is already false, so a comma follows. From
    // category_ms to mem_kb one object closes and the next opens in the same step.
    if (f.group != group) {
      if (!group.empty()) out.put('}');
      group = f.group;
      if (!group.empty()) {
        if (!first) out.put(',');
        out.put('"');
        out.raw(group);
        out.raw("\":{");
        first = true;
      }
    }
    if (!first) out.put(',');
    first = false;
    out.put('"');
    out.raw(f.key);
    out.raw("\":");
    const auto b = f.read(c.base), n = f.read(c.now);
    // A figure missing on either side has no difference. Whole figures were read as doubles, so
    // llround turns their difference back into an integer.
    if (!b || !n) out.raw("null");
    else if (f.whole) out.integer(std::int64_t(std::llround(*n - *b)));
    else out.number(thousandths(*n - *b));
  }
  // The table ends inside mem_kb, whose object is still open after the loop.
  if (!group.empty()) out.put('}');
  out.raw("},\"functions\":[");
  for (std::size_t i = 0; i < c.functions.size(); ++i) {
    const auto& f = c.functions[i];
    out.raw(i ? ",{\"name\":" : "{\"name\":");
    out.text(f.name);
    out.raw(",\"base_ms_per_frame\":");
    out.number(f.base_ms_per_frame);
    out.raw(",\"new_ms_per_frame\":");
    out.number(f.new_ms_per_frame);
    out.put('}');
  }
  out.raw("],\"types\":[");
  for (std::size_t i = 0; i < c.types.size(); ++i) {
    const auto& t = c.types[i];
    out.raw(i ? ",{\"type\":" : "{\"type\":");
    out.text(t.type);
    out.raw(",\"base_kb_per_frame\":");
    out.number(t.base_kb_per_frame);
    out.raw(",\"new_kb_per_frame\":");
    out.number(t.new_kb_per_frame);
    out.put('}');
  }
  out.raw("]}\n");
  return out.str();
}

std::string compare_text(const Comparison& c) {
  std::string out;
  char line[256];
  auto name_of = [](const Summary& s) {
    return s.name + ", frames " + std::to_string(s.first) + "-" + std::to_string(s.last) + " (" +
           std::to_string(s.frames) + ")";
  };
  out += "base  " + name_of(c.base) + "\nnew   " + name_of(c.now) + "\n\n";
  // The widths 20, 16, 16 and 14 are repeated in the figure rows and the per-frame rows below;
  // change them together or the columns drift apart.
  std::snprintf(line, sizeof line, "%-20s %16s %16s %14s\n", "", "base", "new", "new - base");
  out += line;
  for (const auto& f : figures()) {
    if (f.name == "first" || f.name == "last") continue;  // in the range's line
    const auto b = f.read(c.base), n = f.read(c.now);
    const int decimals = f.whole ? 0 : 3;
    std::string bt = b ? fixed(*b, decimals) : "--", nt = n ? fixed(*n, decimals) : "--";
    std::string dt = b && n ? fixed(f.whole ? *n - *b : thousandths(*n - *b), decimals, true) : "--";
    // Left out for a zero base, which has no relative change. Dividing by the base's magnitude
    // keeps the sign that of the change: 20 to 22.5 gives (+12.5%).
    if (b && n && *b != 0) dt += " (" + fixed(100.0 * (*n - *b) / std::fabs(*b), 1, true) + "%)";
    std::snprintf(line, sizeof line, "%-20s %16s %16s %14s\n", std::string(f.name).c_str(), bt.c_str(), nt.c_str(),
                  dt.c_str());
    out += line;
  }
  // The category totals, per frame: ranges of different lengths read side by side.
  const double bf = double(std::max<std::size_t>(1, c.base.frames)), nf = double(std::max<std::size_t>(1, c.now.frames));
  // Totals grow with the range: 1200 ms over 600 frames and 600 ms over 300 frames both read 2.000
  // here. The floor of 1 on the divisors keeps a zero frame count from dividing.
  const std::pair<const char*, std::pair<double, double>> per_frame[] = {
      {"as ms/frame", {c.base.as_ms / bf, c.now.as_ms / nf}},
      {"rend ms/frame", {c.base.rend_ms / bf, c.now.rend_ms / nf}},
      {"net ms/frame", {c.base.net_ms / bf, c.now.net_ms / nf}},
      {"gc ms/frame", {c.base.gc_ms / bf, c.now.gc_ms / nf}},
      {"other ms/frame", {c.base.other_ms / bf, c.now.other_ms / nf}},
  };
  for (const auto& [caption, v] : per_frame) {
    std::snprintf(line, sizeof line, "%-20s %16.3f %16.3f %+14.3f\n", caption, v.first, v.second, v.second - v.first);
    out += line;
  }
  out += "\nself ms per frame: base       new  new - base  function\n";
  for (const auto& f : c.functions) {
    std::snprintf(line, sizeof line, "%24.3f %9.3f %+11.3f  ", f.base_ms_per_frame, f.new_ms_per_frame,
                  f.new_ms_per_frame - f.base_ms_per_frame);
    out += line;
    // Appended outside the fixed buffer, so a long function name is not cut at its 256 bytes.
    out += f.name;
    out += '\n';
  }
  out += "\nKB per frame:      base       new  new - base  type\n";
  for (const auto& t : c.types) {
    std::snprintf(line, sizeof line, "%24.3f %9.3f %+11.3f  ", t.base_kb_per_frame, t.new_kb_per_frame,
                  t.new_kb_per_frame - t.base_kb_per_frame);
    out += line;
    out += t.type;
    out += '\n';
  }
  return out;
}

// Moves the cursor at through name, operator, optional sign, amount and optional percent sign to
// the end. Blanks may stand around the name and the operator and after the whole limit, but not
// between sign and digits or before the percent sign, so '+ 5' and '10 %' are refused.
std::optional<Limit> parse_limit(std::string_view text, std::string& error) {
  Limit l;
  l.text = std::string(text);
  auto skip = [&](std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
  };
  std::size_t at = skip(0);
  const std::size_t start = at;
  while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_' || text[at] == '.'))
    ++at;
  l.member = std::string(text.substr(start, at - start));
  if (l.member.empty()) {
    error = "a limit starts with a figure's name, as in 'frame_ms.p95 > +10%'";
    return std::nullopt;
  }
  if (!find(l.member)) {
    error = "no figure is named '" + l.member + "'; the figures: ";
    for (std::size_t k = 0; k < figure_names().size(); ++k) error += (k ? ", " : "") + std::string(figure_names()[k]);
    return std::nullopt;
  }
  at = skip(at);
  if (at < text.size() && (text[at] == '>' || text[at] == '<')) {
    const bool above = text[at] == '>';
    const bool equal = at + 1 < text.size() && text[at + 1] == '=';
    l.op = above ? (equal ? Limit::Op::AtLeast : Limit::Op::Above) : (equal ? Limit::Op::AtMost : Limit::Op::Below);
    at += equal ? 2 : 1;
  } else {
    error = "after '" + l.member + "' comes one of > >= < <=";
    return std::nullopt;
  }
  at = skip(at);
  // The sign is taken off here because from_chars refuses a leading plus, and because its presence
  // matters later: 5 is the new figure itself, +5 a change.
  const bool sign = at < text.size() && (text[at] == '+' || text[at] == '-');
  const bool minus = sign && text[at] == '-';
  if (sign) ++at;
  double amount = 0;
  const char* begin = text.data() + at;
  const char* end = text.data() + text.size();
  auto r = std::from_chars(begin, end, amount);
  // from_chars takes no sign of its own here, and no "inf" or "nan" a limit could not mean.
  if (r.ec != std::errc() || r.ptr == begin || *begin == '-' || *begin == '+' || !std::isfinite(amount)) {
    error = "the amount of '" + l.text + "' is no number: 33.3 (the new figure), +5 (its change) or +10% (the change "
            "relative to the base)";
    return std::nullopt;
  }
  at = static_cast<std::size_t>(r.ptr - text.data());
  const bool percent = at < text.size() && text[at] == '%';
  if (percent) ++at;
  if (skip(at) != text.size()) {
    error = "'" + l.text + "' has more after its amount";
    return std::nullopt;
  }
  l.amount = minus ? -amount : amount;
  // Percent is tested first, so 10% and +10% mean the same. Without it a sign makes a change, so
  // -2.5 is a fall by 2.5 and not a figure of -2.5.
  l.kind = percent ? Limit::Kind::Percent : sign ? Limit::Kind::Change : Limit::Kind::Value;
  return l;
}

// Tests the new figure, its change or its relative change, as the limit's kind says. When both
// ranges lack the figure, the line names the base.
Verdict judge(const Limit& limit, const Comparison& c) {
  Verdict v;
  const auto b = figure(c.base, limit.member), n = figure(c.now, limit.member);
  if (!b || !n) {
    v.holds = false;
    v.line = "failed: " + limit.text + ": " + limit.member + " is not in the " + (!b ? "base" : "new") +
             " capture (never reported)";
    return v;
  }
  // find cannot give null here: an unknown member has empty figures and has already returned
  // above.
  const int decimals = find(limit.member)->whole ? 0 : 3;
  const double change = *n - *b;
  double tested = 0;
  std::string what;
  switch (limit.kind) {
    case Limit::Kind::Value:
      tested = *n;
      what = "the new figure tested";
      break;
    case Limit::Kind::Change:
      // Cutting the noise matters at the boundary: 0.1 to 0.3 is 0.19999999999999998 in binary,
      // which would slip past '>= +0.2' unrounded.
      tested = thousandths(change);
      what = "change " + fixed(tested, decimals, true);
      break;
    case Limit::Kind::Percent:
      // From nothing, any growth is without bound and no growth is none.
      tested = *b != 0 ? 100.0 * change / std::fabs(*b) : change > 0 ? INFINITY : change < 0 ? -INFINITY : 0.0;
      what = "change " + (std::isfinite(tested) ? fixed(tested, 2, true) + "%" : std::string(tested > 0 ? "+inf%" : "-inf%"));
      break;
  }
  // The operator states when the limit fails, hence the negations: a tested 33.3 holds under '>
  // 33.3' and fails under '>= 33.3'.
  switch (limit.op) {
    case Limit::Op::Above: v.holds = !(tested > limit.amount); break;
    case Limit::Op::AtLeast: v.holds = !(tested >= limit.amount); break;
    case Limit::Op::Below: v.holds = !(tested < limit.amount); break;
    case Limit::Op::AtMost: v.holds = !(tested <= limit.amount); break;
  }
  // For 'frame_ms.p95 > +10%' with 20 and 22.5 the change is 100 * 2.5 / 20 = 12.5, so the line
  // reads: failed: frame_ms.p95 > +10%: base 20.000, new 22.500, change +12.50% (limit > +10%).
  v.line = std::string(v.holds ? "holds: " : "failed: ") + limit.text + ": base " + fixed(*b, decimals) + ", new " +
           fixed(*n, decimals) + ", " + what + " (limit " + op_text(limit.op) + " " +
           shortest(limit.amount, limit.kind != Limit::Kind::Value) +
           (limit.kind == Limit::Kind::Percent ? "%" : "") + ")";
  return v;
}

}  // namespace dump
