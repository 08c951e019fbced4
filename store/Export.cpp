#include "store/Export.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "ingest/Categories.h"
#include "ingest/JsonText.h"
#include "store/AllocTree.h"
#include "store/CallTree.h"
#include "store/FLMSession.h"

namespace store {
namespace {

using ingest::JsonText;
// Category times as the profiler shows them, in that order.
using Category = ingest::TimingCategory;
constexpr const auto& CATEGORIES = ingest::TIMING_CATEGORIES;

std::string range_text(FrameRange r) {
  return r.first == r.last ? "frame " + std::to_string(r.first + 1)
                           : "frames " + std::to_string(r.first + 1) + "-" + std::to_string(r.last + 1);
}

// A number rounded to `places` decimals, with a dot as the decimal mark whatever the locale and
// no trailing zeros (12.5, not 12.50 nor 12.499999999999998), and nothing for one that is not.
void decimal(std::string& out, double v, int places) {
  if (!std::isfinite(v)) return;
  const double scale = std::pow(10.0, places);
  double rounded = std::round(v * scale) / scale;
  if (rounded == 0) rounded = 0;  // no "-0"
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, places).ptr;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  if (text.find('.') != std::string_view::npos) {
    while (text.back() == '0') text.remove_suffix(1);
    if (text.back() == '.') text.remove_suffix(1);
  }
  out.append(text);
}

// CPU load as the player reports it is a fraction with float noise: a hundredth of a percent is
// finer than any load it measures.
constexpr int CPU_PERCENT_PLACES = 2;

// Speedscope's frames: one per distinct name.
class FrameTable {
 public:
  std::size_t index(std::string_view name) {
    auto [it, added] = _index.try_emplace(std::string(name), _names.size());
    if (added) _names.emplace_back(name);
    return it->second;
  }
  void write(JsonText& out) const {
    out.raw("\"frames\":[");
    for (std::size_t i = 0; i < _names.size(); ++i) {
      if (i) out.put(',');
      out.raw("{\"name\":");
      out.text(_names[i]);
      out.put('}');
    }
    out.put(']');
  }

 private:
  std::unordered_map<std::string, std::size_t> _index;
  std::vector<std::string> _names;
};

// A sampled profile's stacks, each once with the sum of its weights: two ids that read the same
// (two stacks of one call path, or two methods of one name) give one entry, in the order first met.
class StackTable {
 public:
  void add(const std::vector<std::size_t>& stack, std::int64_t weight) {
    std::string key(reinterpret_cast<const char*>(stack.data()), stack.size() * sizeof(std::size_t));
    auto [it, added] = _index.try_emplace(std::move(key), _stacks.size());
    if (added) {
      _stacks.push_back(stack);
      _weights.push_back(0);
    }
    _weights[it->second] += weight;
    _total += weight;
  }
  std::int64_t total() const { return _total; }
  void write_samples(JsonText& out) const {
    for (std::size_t k = 0; k < _stacks.size(); ++k) {
      if (k) out.put(',');
      out.put('[');
      for (std::size_t i = 0; i < _stacks[k].size(); ++i) {
        if (i) out.put(',');
        out.integer(static_cast<std::int64_t>(_stacks[k][i]));
      }
      out.put(']');
    }
  }
  void write_weights(JsonText& out) const {
    for (std::size_t k = 0; k < _weights.size(); ++k) {
      if (k) out.put(',');
      out.integer(_weights[k]);
    }
  }

 private:
  std::unordered_map<std::string, std::size_t> _index;
  std::vector<std::vector<std::size_t>> _stacks;
  std::vector<std::int64_t> _weights;
  std::int64_t _total = 0;
};

}  // namespace

std::string Export::speedscope(const FLMSession& s, FrameRange r) {
  FrameTable frames;
  // Samples: every path with time of its own, outermost call first.
  StackTable ticks;
  {
    CallTree t = CallTree::top_down(s, r);
    struct Step {
      CallTree::Index node;
      std::size_t depth;
    };
    std::vector<Step> todo{{CallTree::ROOT, 0}};
    std::vector<std::size_t> stack;
    while (!todo.empty()) {
      Step step = todo.back();
      todo.pop_back();
      stack.resize(step.depth);
      if (step.node != CallTree::ROOT) {
        stack.push_back(frames.index(s.method_label(t.method(step.node))));
        std::int64_t self = t.self(step.node);
        if (self > 0) ticks.add(stack, self);
      }
      for (std::size_t k = t.child_count(step.node); k-- > 0;) todo.push_back({t.child(step.node, k), stack.size()});
    }
  }
  // Allocations: each stack that allocated a type, with the type as its innermost frame.
  StackTable bytes;
  AllocTree at = AllocTree::of(s, r);
  for (const AllocTree::Type& type : at.types) {
    std::size_t type_frame = frames.index(s.alloc_type(type.type));
    for (const AllocTree::Stack& st : type.stacks) {
      if (st.size <= 0) continue;
      std::vector<std::size_t> stack;
      if (st.stackid >= 1 && static_cast<std::uint64_t>(st.stackid) <= s.stack_map_count()) {
        std::vector<std::int32_t> ids = s.stack_map(static_cast<std::size_t>(st.stackid - 1));
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) stack.push_back(frames.index(s.method_label(*it)));
      }
      stack.push_back(type_frame);
      bytes.add(stack, st.size);
    }
  }

  JsonText out;
  std::string title = s.name() + " " + range_text(r);
  out.raw("{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\"name\":");
  out.text(title);
  out.raw(",\"exporter\":");
  out.text(EXPORTER);
  out.raw(",\"activeProfileIndex\":0,\"shared\":{");
  frames.write(out);
  // One sampled profile: its stacks (indices into the shared frames) and their weights.
  auto profile = [&](const char* what, const char* unit, const StackTable& stacks) {
    out.raw("{\"type\":\"sampled\",\"name\":");
    out.text(title + what);
    out.raw(",\"unit\":\"");
    out.raw(unit);
    out.raw("\",\"startValue\":0,\"endValue\":");
    out.integer(stacks.total());
    out.raw(",\"samples\":[");
    stacks.write_samples(out);
    out.raw("],\"weights\":[");
    stacks.write_weights(out);
    out.raw("]}");
  };
  out.raw("},\"profiles\":[");
  profile(" (sampler ticks)", "none", ticks);
  out.put(',');
  profile(" (allocated bytes)", "bytes", bytes);
  out.raw("]}\n");
  return out.str();
}

std::string Export::chrome_trace(const FLMSession& s, FrameRange r) {
  JsonText out;
  out.raw("{\"displayTimeUnit\":\"ms\",\"otherData\":{\"exporter\":");
  out.text(EXPORTER);
  out.raw(",\"session\":");
  out.text(s.name());
  out.raw(",\"range\":");
  out.text(range_text(r));
  // The log keeps the newest lines within its bound: say how many older ones it let go of.
  out.raw(",\"trace_lines_dropped\":");
  out.integer(static_cast<std::int64_t>(s.trace_log().dropped()));
  // Every event has a category, the names of the tracks and the counters too: some readers
  // split it without looking whether it is there.
  out.raw("},\"traceEvents\":[{\"ph\":\"M\",\"cat\":\"__metadata\",\"name\":\"process_name\",\"pid\":1,"
          "\"args\":{\"name\":");
  out.text(s.name());
  out.raw("}},{\"ph\":\"M\",\"cat\":\"__metadata\",\"name\":\"thread_name\",\"pid\":1,\"tid\":1,"
          "\"args\":{\"name\":\"Frames\"}}");
  const std::size_t last = std::min(r.last, s.frame_count() ? s.frame_count() - 1 : 0);
  const Activities& activities = s.activities();
  std::vector<ActivitySpan> spans;
  for (std::size_t k = r.first; k <= last && k < s.frame_count(); ++k) {
    FrameFigures f = s.frame(k);
    std::int64_t frame = static_cast<std::int64_t>(k) + 1;
    out.raw(",{\"name\":\"Frame ");
    out.integer(frame);
    out.raw("\",\"cat\":\"frame\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":");
    out.integer(f.offset);
    out.raw(",\"dur\":");
    out.integer(f.duration.total);
    out.raw(",\"args\":{\"frame\":");
    out.integer(frame);
    out.raw(",\"cpu\":");
    out.number(f.cpu);
    for (const Category& c : CATEGORIES) {
      out.raw(",\"");
      out.raw(c.key);
      out.raw("_us\":");
      out.integer(f.duration.*c.field);
    }
    out.raw("}}");
    // The player's own spans at their real times: they nest by time inside the frame event.
    activities.frame(k, spans);
    for (const ActivitySpan& a : spans) {
      out.raw(",{\"name\":");
      out.text(activities.name(a.name));
      out.raw(",\"cat\":\"");
      out.raw(CATEGORIES[activity_category(activities.name(a.name))].key);
      out.raw("\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":");
      out.integer(f.offset + a.start);
      out.raw(",\"dur\":");
      out.integer(a.dur);
      out.raw(",\"args\":{\"frame\":");
      out.integer(frame);
      switch (a.kind) {
        case ActivitySpan::Value::Text:
          out.raw(",\"value\":");
          out.text(activities.value(a.text));
          break;
        case ActivitySpan::Value::Number:
          // Kept as the JSON number the record carried.
          out.raw(",\"value\":");
          out.raw(activities.value(a.text));
          break;
        case ActivitySpan::Value::Integer:
          out.raw(",\"value\":");
          out.integer(a.integer);
          break;
        default: break;
      }
      out.raw(",\"self_us\":");
      out.integer(a.self);
      out.raw("}}");
    }
    if (f.memory_reported) {
      out.raw(",{\"name\":\"Memory (KB)\",\"cat\":\"memory\",\"ph\":\"C\",\"pid\":1,\"ts\":");
      out.integer(f.offset);
      out.raw(",\"args\":{");
      for (std::size_t m = 0; m < MEM_KEY_COUNT; ++m) {
        if (m) out.put(',');
        out.text(MEM_KEYS[m]);
        out.put(':');
        out.integer(f.mem[m]);
      }
      out.raw("}}");
    }
  }
  // The content's trace lines, each a moment on the frames' track when it came.
  const TraceLog& log = s.trace_log();
  for (auto [i, end] = log.lines_of(r); i < end; ++i) {
    const TraceLog::Line& line = log[i];
    out.raw(",{\"name\":");
    out.text(line.text);
    out.raw(",\"cat\":\"trace\",\"ph\":\"i\",\"s\":\"t\",\"pid\":1,\"tid\":1,\"ts\":");
    out.integer(line.time);
    out.raw(",\"args\":{\"frame\":");
    out.integer(std::int64_t(line.frame) + 1);
    out.raw("}}");
  }
  out.raw("]}\n");
  return out.str();
}

std::string Export::csv(const FLMSession& s, FrameRange r) {
  std::string out = "frame,id,offset_us,total_us";
  for (const Category& c : CATEGORIES) out += std::string(",") + std::string(c.key) + "_us";
  out += ",cpu_percent";
  for (std::string_view key : MEM_KEYS) {
    std::string name(key);
    std::replace(name.begin(), name.end(), '.', '_');
    out += ",mem_" + name + "_kb";
  }
  out += '\n';
  for (std::size_t k = r.first; k <= r.last && k < s.frame_count(); ++k) {
    FrameFigures f = s.frame(k);
    out += std::to_string(k + 1) + ',' + std::to_string(f.id) + ',' + std::to_string(f.offset) + ',' +
           std::to_string(f.duration.total);
    for (const Category& c : CATEGORIES) out += ',' + std::to_string(f.duration.*c.field);
    out += ',';
    decimal(out, f.cpu * 100.0, CPU_PERCENT_PLACES);
    // Figures before the player first reported memory stay empty rather than read as zero.
    for (std::size_t m = 0; m < MEM_KEY_COUNT; ++m) {
      out += ',';
      if (f.memory_reported || f.has_mem_object) out += std::to_string(f.mem[m]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace store
