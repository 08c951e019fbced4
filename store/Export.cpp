#include "store/Export.h"

#include <algorithm>
#include <charconv>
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

// A number with a dot as the decimal mark whatever the locale, and nothing for one that is not.
void decimal(std::string& out, double v) {
  if (!(v == v) || v == 1.0 / 0.0 || v == -1.0 / 0.0) return;
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
}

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

void stack_json(JsonText& out, const std::vector<std::size_t>& stack) {
  out.put('[');
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out.put(',');
    out.integer(static_cast<std::int64_t>(stack[i]));
  }
  out.put(']');
}

std::string method_label(const FLMSession& s, std::int32_t id) {
  std::string_view name = s.method_name(id);
  return name.empty() ? "method " + std::to_string(id) : std::string(name);
}

}  // namespace

std::string Export::speedscope(const FLMSession& s, FrameRange r) {
  FrameTable frames;
  // Samples: every path with time of its own, outermost call first.
  JsonText samples, weights;
  std::int64_t ticks = 0;
  std::size_t sample_count = 0;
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
        stack.push_back(frames.index(method_label(s, t.method(step.node))));
        std::int64_t self = t.self(step.node);
        if (self > 0) {
          if (sample_count++) {
            samples.put(',');
            weights.put(',');
          }
          stack_json(samples, stack);
          weights.integer(self);
          ticks += self;
        }
      }
      for (std::size_t k = t.child_count(step.node); k-- > 0;) todo.push_back({t.child(step.node, k), stack.size()});
    }
  }
  // Allocations: each stack that allocated a type, with the type as its innermost frame.
  JsonText alloc_samples, alloc_weights;
  std::int64_t bytes = 0;
  std::size_t alloc_count = 0;
  AllocTree at = AllocTree::of(s, r);
  for (const AllocTree::Type& type : at.types) {
    std::size_t type_frame = frames.index(s.alloc_type(type.type));
    for (const AllocTree::Stack& st : type.stacks) {
      if (st.size <= 0) continue;
      std::vector<std::size_t> stack;
      if (st.stackid >= 1 && static_cast<std::uint64_t>(st.stackid) <= s.stack_map_count()) {
        std::vector<std::int32_t> ids = s.stack_map(static_cast<std::size_t>(st.stackid - 1));
        for (auto it = ids.rbegin(); it != ids.rend(); ++it) stack.push_back(frames.index(method_label(s, *it)));
      }
      stack.push_back(type_frame);
      if (alloc_count++) {
        alloc_samples.put(',');
        alloc_weights.put(',');
      }
      stack_json(alloc_samples, stack);
      alloc_weights.integer(st.size);
      bytes += st.size;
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
  auto profile = [&](const char* what, const char* unit, std::int64_t end, const JsonText& stacks,
                     const JsonText& stack_weights) {
    out.raw("{\"type\":\"sampled\",\"name\":");
    out.text(title + what);
    out.raw(",\"unit\":\"");
    out.raw(unit);
    out.raw("\",\"startValue\":0,\"endValue\":");
    out.integer(end);
    out.raw(",\"samples\":[");
    out.raw(stacks.view());
    out.raw("],\"weights\":[");
    out.raw(stack_weights.view());
    out.raw("]}");
  };
  out.raw("},\"profiles\":[");
  profile(" (sampler ticks)", "none", ticks, samples, weights);
  out.put(',');
  profile(" (allocated bytes)", "bytes", bytes, alloc_samples, alloc_weights);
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
  out.raw("},\"traceEvents\":[{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":1,\"args\":{\"name\":");
  out.text(s.name());
  out.raw("}},{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"Frames\"}}");
  const std::size_t last = std::min(r.last, s.frame_count() ? s.frame_count() - 1 : 0);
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
    // The categories end to end inside the frame, cut where they would run past its end.
    std::int64_t at = f.offset, end = f.offset + f.duration.total;
    for (const Category& c : CATEGORIES) {
      std::int64_t d = std::min(f.duration.*c.field, end - at);
      if (d <= 0) continue;
      out.raw(",{\"name\":\"");
      out.raw(c.name);
      out.raw("\",\"cat\":\"category\",\"ph\":\"X\",\"pid\":1,\"tid\":1,\"ts\":");
      out.integer(at);
      out.raw(",\"dur\":");
      out.integer(d);
      out.raw(",\"args\":{\"frame\":");
      out.integer(frame);
      out.raw("}}");
      at += d;
    }
    if (f.memory_reported) {
      out.raw(",{\"name\":\"Memory (KB)\",\"ph\":\"C\",\"pid\":1,\"ts\":");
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
    decimal(out, f.cpu * 100.0);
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
