// Small hand-made sessions at the edges where the store's shortcuts (block maxima, running sums,
// recursion in bottom-up trees) and the exports built on them go wrong: each case shows its fault.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ingest/Categories.h"
#include "ingest/RecordParser.h"
#include "store/CallTree.h"
#include "store/Export.h"
#include "store/FLMSession.h"

using store::CallTree;
using store::Export;
using store::FLMSession;
using store::FrameRange;

namespace {

void add(FLMSession& s, const std::string& json) {
  static ingest::RecordParser parser;
  ingest::Record r;
  std::string error;
  ASSERT_TRUE(parser.parse(json, r, &error)) << error << ": " << json;
  s.receive_frame_data(r);
}

// A frame record of the given total, and whatever `more` adds.
std::string frame_json(int id, std::int64_t total, const std::string& more = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"inst_id":0,"offset":)" + std::to_string(id * 20000) +
         R"(,"duration":{"total":)" + std::to_string(total) + "}" + (more.empty() ? "" : "," + more) + "}";
}

std::string range_name(FrameRange r) { return "frames " + std::to_string(r.first) + ".." + std::to_string(r.last); }

std::int64_t scanned_max(const FLMSession& s, FrameRange r) {
  std::int64_t best = 0;
  for (std::size_t k = r.first; k <= r.last && k < s.frame_count(); ++k) best = std::max(best, s.frame(k).duration.total);
  return best;
}

}  // namespace

// Maxima are kept per block of 16 frames; a block may stand in for its frames only when the range
// holds all of them. A frame just outside a range must never count, just inside always.
TEST(FaultCases, BlockMaximaSeeOnlyTheFramesOfTheRange) {
  struct Case {
    const char* what;
    std::size_t peak;  // the one frame far slower than the rest
    FrameRange range;
    bool peak_counts;
  };
  const Case cases[] = {
      {"range ends one before a block's last frame", 15, {0, 14}, false},
      {"same, in a later block", 47, {3, 46}, false},
      {"range ends at a block's last frame", 47, {32, 47}, true},
      {"range starts one after a block's first frame", 32, {33, 63}, false},
      {"range starts at a block's first frame", 32, {32, 62}, true},
      {"peak just past the range, in the next block", 64, {16, 63}, false},
      {"peak just before the range, in the block before", 15, {16, 40}, false},
      {"one frame, its block's last but one", 30, {30, 30}, true},
      {"one frame beside the peak", 31, {30, 30}, false},
      {"range runs into the unfinished last block", 75, {60, 79}, true},
      {"range past the frames there are", 77, {70, 500}, true},
  };
  const int frames = 78;  // the last block (frames 64..77) is not full yet
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + range_name(c.range));
    FLMSession s("0");
    for (int k = 0; k < frames; ++k) add(s, frame_json(k, std::size_t(k) == c.peak ? 90000 : 1000 + k % 5));
    std::int64_t want = scanned_max(s, c.range);
    EXPECT_EQ(want == 90000, c.peak_counts);
    EXPECT_EQ(s.max_total(c.range), want);
  }
  // Every range of a session with uneven totals, against a frame-by-frame scan.
  FLMSession s("0");
  std::mt19937 random(13);
  for (int k = 0; k < 83; ++k) add(s, frame_json(k, std::int64_t(random() % 100000)));
  for (std::size_t first = 0; first < s.frame_count(); ++first)
    for (std::size_t last = first; last < s.frame_count(); ++last)
      ASSERT_EQ(s.max_total({first, last}), scanned_max(s, {first, last})) << range_name({first, last});
}

// Every category's time is read back as itself, for one frame and for a range: each is kept in a
// running sum of its own, and a mix-up of two would show only where both differ.
TEST(FaultCases, EachCategoryKeepsItsOwnTime) {
  using ingest::Duration;
  struct Field {
    const char* key;
    std::int64_t Duration::*field;
  };
  const Field fields[] = {{"total", &Duration::total}, {"as", &Duration::as},     {"gc", &Duration::gc},
                          {"other", &Duration::other}, {"net", &Duration::net},   {"rend", &Duration::rend},
                          {"swf", &Duration::swf},     {"unknown", &Duration::unknown}};
  // Three frames; every figure differs from every other, in each frame and summed.
  FLMSession s("0");
  for (int k = 0; k < 3; ++k) {
    std::string d;
    for (std::size_t i = 0; i < std::size(fields); ++i)
      d += std::string(i ? "," : "") + '"' + fields[i].key + "\":" + std::to_string((i + 1) * 1000 + (k + 1) * (i + 3));
    add(s, R"({"id":)" + std::to_string(k) + R"(,"inst_id":0,"offset":0,"duration":{)" + d + "}}");
  }
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    SCOPED_TRACE(fields[i].key);
    std::int64_t sum = 0;
    for (int k = 0; k < 3; ++k) {
      std::int64_t want = std::int64_t((i + 1) * 1000 + std::size_t(k + 1) * (i + 3));
      EXPECT_EQ(s.frame(std::size_t(k)).duration.*fields[i].field, want) << "frame " << k;
      sum += want;
    }
    EXPECT_EQ(s.sums({0, 2}).time.*fields[i].field, sum);
    EXPECT_EQ(s.sums({1, 2}).time.*fields[i].field, sum - std::int64_t((i + 1) * 1000 + (i + 3)));
  }
}

namespace {

// Straight from the samples (stacks innermost call first): the ticks of the samples in which a
// chain (a function, its caller, that one's caller, ...) occurs, each sample once, and of those that
// end in it.
struct ChainTicks {
  std::int64_t total = 0, self = 0;
};
using Samples = std::vector<std::pair<std::vector<std::int32_t>, std::int64_t>>;
ChainTicks chain_ticks(const Samples& samples, const std::vector<std::int32_t>& chain) {
  ChainTicks out;
  for (auto& [stack, ticks] : samples) {
    bool any = false;
    for (std::size_t j = 0; j + chain.size() <= stack.size() && !any; ++j)
      any = std::equal(chain.begin(), chain.end(), stack.begin() + std::ptrdiff_t(j));
    if (any) out.total += ticks;
    if (chain.size() <= stack.size() && std::equal(chain.begin(), chain.end(), stack.begin())) out.self += ticks;
  }
  return out;
}

std::string stack_text(const std::vector<std::int32_t>& stack) {
  std::string out;
  for (std::int32_t m : stack) out += (out.empty() ? "" : ",") + std::to_string(m);
  return "[" + out + "]";
}

}  // namespace

// A function that calls itself, directly or through others, counts each sample once in its row and
// in every chain of callers.
TEST(FaultCases, BottomUpCountsARecursiveSampleOnce) {
  constexpr std::int32_t MAIN = 1, F = 2, G = 3;
  struct Case {
    const char* what;
    Samples samples;            // innermost call first
    std::int64_t f_total;       // f's own row
  };
  const Case cases[] = {
      {"f calls itself", {{{F, F, MAIN}, 7}}, 7},
      {"f calls itself twice", {{{F, F, F, MAIN}, 7}}, 7},
      {"f calls itself through g", {{{F, G, F, MAIN}, 7}}, 7},
      {"f calls itself, then g", {{{G, F, F, MAIN}, 7}}, 7},
      {"f calls itself beside a plain call", {{{F, F, MAIN}, 7}, {{F, MAIN}, 4}}, 11},
      {"g between two direct recursions", {{{F, F, G, F, F, MAIN}, 7}, {{G, G, MAIN}, 2}}, 7},
  };
  const std::size_t dense_default = CallTree::dense_paths;
  for (const Case& c : cases) {
    FLMSession s("0");
    std::string list;
    for (auto& [stack, ticks] : c.samples)
      list += std::string(list.empty() ? "" : ",") + R"({"numticks":)" + std::to_string(ticks) +
              R"(,"callstack":)" + stack_text(stack) + "}";
    add(s, frame_json(0, 5, R"("push_stack_strings":["main","f","g"],"samples":[)" + list + "]"));
    // Frames without samples after it, so that its range is small enough to be added up over its
    // own paths alone as well.
    for (int k = 1; k < 12; ++k) add(s, frame_json(k, 5));
    for (std::size_t dense : {dense_default, std::size_t(0)}) {
      CallTree::dense_paths = dense;
      SCOPED_TRACE(std::string(c.what) + (dense ? "" : " (compact)"));
      CallTree t = CallTree::bottom_up(s, FrameRange{0, 0});
      bool f_seen = false;
      std::size_t chains = 0;
      std::function<void(CallTree::Index, std::vector<std::int32_t>)> walk = [&](CallTree::Index i,
                                                                                 std::vector<std::int32_t> chain) {
        t.expand(i);
        for (std::size_t k = 0; k < t.child_count(i); ++k) {
          CallTree::Index child = t.child(i, k);
          std::vector<std::int32_t> longer = chain;
          longer.push_back(t.method(child));
          ChainTicks want = chain_ticks(c.samples, longer);
          EXPECT_EQ(t.total(child), want.total) << "chain " << stack_text(longer);
          EXPECT_EQ(t.self(child), want.self) << "chain " << stack_text(longer);
          if (longer == std::vector<std::int32_t>{F}) {
            f_seen = true;
            EXPECT_EQ(t.total(child), c.f_total);
          }
          ++chains;
          walk(child, longer);
        }
      };
      walk(CallTree::ROOT, {});
      EXPECT_TRUE(f_seen);
      EXPECT_GE(chains, 3u);
    }
  }
  CallTree::dense_paths = dense_default;
}

// Each category's slice starts where the one before it ended and never runs past its frame's end,
// however the player's category times add up against the frame's total.
TEST(FaultCases, ChromeTraceKeepsCategoryTotalsInTheFrameAndSpansAtTheirTimes) {
  // Category times, however they add up, are the frame event's args: laid end to end they would
  // invent an order. Spans are written at the times the player gave them, even one that began
  // before its frame (a long .rend.screen).
  struct Slice {
    std::string name;
    std::int64_t ts, dur;
    bool operator==(const Slice&) const = default;
  };
  struct Case {
    const char* what;
    const char* duration;  // the record's duration member; frames start at offset 1000
    const char* activities;
    std::vector<std::pair<std::string, std::int64_t>> args;
    std::vector<Slice> want;
  };
  const Case cases[] = {
      {"categories within the total", R"({"total":100,"as":30,"gc":20})", "", {{"as_us", 30}, {"gc_us", 20}}, {}},
      {"categories adding up past the total", R"({"total":100,"as":80,"net":50,"other":30})", "",
       {{"as_us", 80}, {"net_us", 50}, {"other_us", 30}}, {}},
      {"one category longer than the frame", R"({"total":100,"rend":250,"gc":10})", "",
       {{"rend_us", 250}, {"gc_us", 10}}, {}},
      {"a frame of no time", R"({"total":0,"as":40})", "", {{"as_us", 40}}, {}},
      {"a span longer than its frame", R"({"total":100,"rend":250})", R"([[".rend.screen",90,250]])",
       {{"rend_us", 250}}, {{".rend.screen", 840, 250}}},
      {"spans inside the frame", R"({"total":100,"as":30})", R"([[".as.b",40,10],[".as.a",50,30]])",
       {{"as_us", 30}}, {{".as.a", 1020, 30}, {".as.b", 1030, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FLMSession s("0");
    std::string spans = *c.activities ? std::string(R"(,"activities":)") + c.activities : "";
    add(s, std::string(R"({"id":0,"inst_id":0,"offset":1000,"duration":)") + c.duration + spans + "}");
    std::string text = Export::chrome_trace(s, FrameRange{0, 0});
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << text;
    std::vector<Slice> slices;
    bool frame = false;
    for (auto e : simdjson::dom::array(doc["traceEvents"])) {
      if (std::string_view(e["ph"]) != "X") continue;
      std::int64_t ts = e["ts"], dur = e["dur"];
      if (std::string_view(e["cat"]) == "frame") {
        frame = true;
        EXPECT_EQ(ts, 1000);
        for (const auto& [key, us] : c.args) EXPECT_EQ(std::int64_t(e["args"][key]), us) << key;
      } else {
        slices.push_back({std::string(std::string_view(e["name"])), ts, dur});
      }
    }
    EXPECT_TRUE(frame);
    EXPECT_EQ(slices, c.want);
  }
}

// Each allocation's stack in the speedscope bytes profile is the stack its id names (stack n is
// the n-th the player sent), outermost call first, with the allocated type last.
TEST(FaultCases, SpeedscopeAllocationStacksAreTheOnesTheirIdsName) {
  struct Case {
    std::int64_t stackid;
    const char* type;
    std::int64_t size;
    std::vector<std::string> want;  // outermost first
  };
  const Case cases[] = {
      {1, "Foo", 100, {"main", "f", "Foo"}},
      {2, "Bar", 50, {"main", "f", "g", "Bar"}},
      {3, "Foo", 30, {"main", "h", "Foo"}},
      {4, "Baz", 20, {"main", "g", "h", "Baz"}},  // the last stack sent
      {0, "Qux", 10, {"Qux"}},                   // no stack
      {9, "Zap", 5, {"Zap"}},                    // an id that names no stack
  };
  std::string allocs;
  for (const Case& c : cases)
    allocs += std::string(allocs.empty() ? "" : ",") + R"({"type":")" + c.type + R"(","stackid":)" +
              std::to_string(c.stackid) + R"(,"size":)" + std::to_string(c.size) + "}";
  FLMSession s("0");
  // Methods: main 1, f 2, g 3, h 4; stacks innermost call first.
  add(s, frame_json(0, 5,
                    R"("push_stack_strings":["main","f","g","h"],"push_stack_maps":[[2,1],[3,2,1],[4,1],[4,3,1]],)"
                    R"("alloc":{"newObject":[)" + allocs + "]}"));
  std::string text = Export::speedscope(s, FrameRange{0, 0});
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(text).get(doc), simdjson::SUCCESS) << text;
  std::vector<std::string> names;
  for (auto f : simdjson::dom::array(doc["shared"]["frames"])) names.emplace_back(std::string_view(f["name"]));
  simdjson::dom::element bytes = simdjson::dom::array(doc["profiles"]).at(1);
  std::map<std::vector<std::string>, std::int64_t> got;
  simdjson::dom::array weights = bytes["weights"];
  auto w = weights.begin();
  for (auto stack : simdjson::dom::array(bytes["samples"])) {
    std::vector<std::string> path;
    for (auto i : simdjson::dom::array(stack)) {
      std::uint64_t index = i;
      ASSERT_LT(index, names.size());
      path.push_back(names[index]);
    }
    got[path] += std::int64_t(*w);
    ++w;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("stack id " + std::to_string(c.stackid));
    auto it = got.find(c.want);
    if (it == got.end()) ADD_FAILURE() << "no such stack";
    else EXPECT_EQ(it->second, c.size);
  }
  EXPECT_EQ(got.size(), std::size(cases));
}
