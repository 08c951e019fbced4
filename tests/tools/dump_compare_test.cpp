// lumora-dump --compare and its gate: two captures written by the synthetic player, the comparison
// read back against the summaries of each and the sessions' own tables, and the gate's exit statuses.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ingest/FLMReader.h"
#include "ingest/RecordParser.h"
#include "store/AllocTree.h"
#include "store/FLMSession.h"
#include "sys/FileSource.h"
#include "tests/tools/RunTool.h"

namespace {

// The arguments pass through a shell, so characters such as > must arrive here already quoted.
ToolRun dump(const std::string& args) { return run_tool(std::string(LUMORA_DUMP_EXE) + " " + args); }

// A light capture of 600 frames and a heavier one of 900 (more spans, samples, allocations and
// memory, slow frames twice as often), written once for every test.
class DumpCompare : public ::testing::Test {
 protected:
  // Runs once, before the fixture's first test. The fixed seeds and frame counts matter: the tests
  // below expect exact frame totals and figures from these two captures.
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("lumora_dump_compare_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    const std::string feed = LUMORA_FEED_EXE;
    ASSERT_EQ(run_tool(feed + " --write " + base() + " --frames 600 --seed 3 --slow-every 60").status, 0);
    ASSERT_EQ(run_tool(feed + " --write " + heavy() + " --frames 900 --seed 4 --heavy --slow-every 30").status, 0);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // With an error code passed in, a failed removal does not throw out of the teardown.
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }
  static std::string base() { return (*dir_ / "base.flm").string(); }
  static std::string heavy() { return (*dir_ / "heavy.flm").string(); }
  // Allocated in SetUpTestSuite and freed in TearDownTestSuite. base() and heavy() dereference it
  // unchecked, so they may be called only between the two.
  static std::filesystem::path* dir_;
};
std::filesystem::path* DumpCompare::dir_ = nullptr;

// Reads a JSON number whichever way simdjson holds it. Anything that is not a number, null
// included, throws, so callers that may meet a null test for it first.
double number(simdjson::dom::element e) {
  if (e.is_int64()) return double(std::int64_t(e));
  if (e.is_uint64()) return double(std::uint64_t(e));
  return double(e);
}

// Drops the whitespace only: two equal texts have the same members, in the same order, with the
// same values.
std::string minified(simdjson::dom::element e) { return std::string(simdjson::minify(e)); }

// Replays a capture into a session inside the test, so the program's output can be checked against
// tables it did not print. Records that do not parse are skipped.
void load(const std::string& path, store::FLMSession& session) {
  ingest::RecordParser parser;
  ingest::Record record;
  sys::FileSource source(path);
  ingest::FLMReader reader(source, 0, [&](std::string&& json) {
    if (parser.parse(json, record)) session.receive_frame_data(record);
  });
  reader.run();
}

// KB per frame of each type the range allocated, from the session's own table.
std::map<std::string, double> kb_per_frame(const store::FLMSession& s, store::FrameRange r) {
  // Keyed by the type's name rather than its id, so the tables of two sessions can be set side by
  // side; entries that share a name add up.
  std::map<std::string, double> out;
  for (const auto& t : store::AllocTree::of(s, r).types)
    out[s.alloc_type(t.type)] += double(t.size) / 1024.0 / double(r.count());
  return out;
}

}  // namespace

TEST_F(DumpCompare, JsonHoldsBothSummariesTheirDifferenceAndThePerFrameChanges) {
  struct Case {
    std::string args;  // ranges
    // Ranges here count from 0 and include both ends, while the command line counts from 1:
    // 101-300 is {100, 299}.
    store::FrameRange base_range, new_range;
  };
  // Without ranges each capture is taken whole. --frames alone applies to both captures, and
  // --base-frames replaces it for the base.
  for (const Case& c : {Case{"", {0, 599}, {0, 899}}, Case{"--base-frames 101-300 --frames 401-900", {100, 299}, {400, 899}},
                        Case{"--frames 1-450", {0, 449}, {0, 449}}}) {
    SCOPED_TRACE(c.args);
    const ToolRun r = dump("--compare --json " + c.args + " " + base() + " " + heavy());
    ASSERT_EQ(r.status, 0) << r.err;
    simdjson::dom::parser parser;
    simdjson::dom::element d;
    ASSERT_EQ(parser.parse(r.out).get(d), simdjson::SUCCESS) << r.out;

    // base and new are the two --summary objects, unchanged.
    auto frames = [](const store::FrameRange& range) {
      return " --frames " + std::to_string(range.first + 1) + "-" + std::to_string(range.last + 1) + " ";
    };
    // A parser's next parse invalidates its earlier document. `d` is needed to the end, so the
    // summaries get a parser of their own, and each is turned into text before the next is parsed.
    simdjson::dom::parser sp;
    const ToolRun bs = dump("--summary --json" + frames(c.base_range) + base());
    const ToolRun ns = dump("--summary --json" + frames(c.new_range) + heavy());
    EXPECT_EQ(minified(d["base"]), minified(sp.parse(bs.out).value()));
    EXPECT_EQ(minified(d["new"]), minified(sp.parse(ns.out).value()));

    // diff: every numeric member, new minus base, in the same places.
    simdjson::dom::element b = d["base"], n = d["new"], diff = d["diff"];
    std::size_t members = 0;
    for (auto [key, value] : b.get_object()) {
      // Arrays such as the top lists have no difference to take, so `diff` must not have the key
      // at all.
      if (value.is_array()) {
        EXPECT_TRUE(diff[key].error()) << key << " is no figure";
        continue;
      }
      // Checks one figure. A null on either side must give a null difference, and two integers an
      // integer rather than a double.
      auto check = [&](std::string_view name, simdjson::dom::element bv, simdjson::dom::element nv,
                       simdjson::dom::element dv) {
        ++members;
        if (bv.is_null() || nv.is_null()) {
          EXPECT_TRUE(dv.is_null()) << name;
          return;
        }
        EXPECT_NEAR(number(dv), number(nv) - number(bv), 5e-4) << name;
        if (bv.is_int64() && nv.is_int64()) {
          EXPECT_TRUE(dv.is_int64()) << name << ": counts differ by whole numbers";
        }
      };
      // Figures are nested one level deep at most, so the inner members are looked up under the
      // same key in all three objects.
      if (value.is_object()) {
        for (auto [inner, v] : value.get_object()) check(inner, v, n[key][inner], diff[key][inner]);
      } else {
        check(key, value, n[key], diff[key]);
      }
    }
    // Nested figures count singly and nulls count too. The fixed total makes the test fail when a
    // figure is added to or lost from the summary, even if the differences agree.
    EXPECT_EQ(members, 18u);

    // functions: self ms per frame; those in the summaries' top lists read back as their ticks per frame.
    const double bf = double(c.base_range.count()), nf = double(c.new_range.count());
    std::map<std::string, double> top_base, top_new;
    // The summary gives ticks for the whole range; dividing by its frames makes them comparable
    // with the per-frame figures in `functions`.
    for (auto f : b["top_self"].get_array()) top_base[std::string(std::string_view(f["name"]))] = number(f["ticks"]) / bf;
    for (auto f : n["top_self"].get_array()) top_new[std::string(std::string_view(f["name"]))] = number(f["ticks"]) / nf;
    simdjson::dom::array functions = d["functions"];
    ASSERT_GT(functions.size(), 0u);
    EXPECT_LE(functions.size(), 20u);
    // Larger than any real change, so the first entry passes the ordering check; after that each
    // entry is held against the one before it.
    double change = 1e300;
    for (auto f : functions) {
      const std::string name{std::string_view(f["name"])};
      const double bv = number(f["base_ms_per_frame"]), nv = number(f["new_ms_per_frame"]);
      // A function may be listed for its change without being in this summary's top list, and then
      // there is nothing to hold it against.
      if (top_base.count(name)) {
        EXPECT_NEAR(bv, top_base[name], 1e-6) << name;
      }
      if (top_new.count(name)) {
        EXPECT_NEAR(nv, top_new[name], 1e-6) << name;
      }
      EXPECT_LE(std::fabs(nv - bv), change + 1e-9) << name << ": largest change first";
      change = std::fabs(nv - bv);
    }

    // types: KB per frame of each range, as the sessions' allocation tables hold them.
    store::FLMSession bsession("0"), nsession("1");
    load(base(), bsession);
    load(heavy(), nsession);
    auto kb_base = kb_per_frame(bsession, c.base_range), kb_new = kb_per_frame(nsession, c.new_range);
    simdjson::dom::array types = d["types"];
    ASSERT_GT(types.size(), 0u);
    change = 1e300;
    for (auto t : types) {
      const std::string type{std::string_view(t["type"])};
      const double bv = number(t["base_kb_per_frame"]), nv = number(t["new_kb_per_frame"]);
      // A type allocated in only one of the ranges must be listed with 0 for the other.
      EXPECT_NEAR(bv, kb_base.count(type) ? kb_base[type] : 0.0, 1e-5) << type;
      EXPECT_NEAR(nv, kb_new.count(type) ? kb_new[type] : 0.0, 1e-5) << type;
      EXPECT_LE(std::fabs(nv - bv), change + 1e-9) << type << ": largest change first";
      change = std::fabs(nv - bv);
    }
    std::map<std::string, double> all = kb_base;
    // operator[] inserts the missing keys, which makes `all` the union of both type lists; only
    // its size is used, capped at 20 as the output is.
    for (auto& [k, v] : kb_new) all[k];
    EXPECT_EQ(types.size(), std::min<std::size_t>(20, all.size()));
  }
}

TEST_F(DumpCompare, ARangeComparedWithItselfChangesNothing) {
  const ToolRun r = dump("--compare --json --frames 51-250 " + base() + " " + base());
  ASSERT_EQ(r.status, 0) << r.err;
  simdjson::dom::parser parser;
  simdjson::dom::element d = parser.parse(r.out);
  EXPECT_EQ(minified(d["base"]), minified(d["new"]));
  for (auto [key, value] : d["diff"].get_object()) {
    if (value.is_object()) {
      // number() throws on a null, so this also requires the difference to be a real figure.
      for (auto [inner, v] : value.get_object()) EXPECT_EQ(number(v), 0) << key << "." << inner;
    } else {
      EXPECT_EQ(number(value), 0) << key;
    }
  }
  // Compared exactly, without a tolerance: both columns come from the same frames of the same
  // file.
  for (auto f : d["functions"].get_array()) EXPECT_EQ(number(f["base_ms_per_frame"]), number(f["new_ms_per_frame"]));
  for (auto t : d["types"].get_array()) EXPECT_EQ(number(t["base_kb_per_frame"]), number(t["new_kb_per_frame"]));
}

TEST_F(DumpCompare, TheGateFailsOnALimitTheNewCaptureBreaks) {
  // Frames: 600 in the base, 900 in the new capture; the heavier one peaks higher in memory and
  // runs more frames over budget.
  struct Case {
    std::vector<std::string> limits;
    // 0 when the limits hold, 1 when one is broken, 2 when one cannot be read.
    int status;
    std::string says;  // on standard error
  };
  // A signed amount limits the change from the base, with % relative to it; an unsigned one limits
  // the new capture's own figure. From 600 to 900 frames is +300 or +50%, so "> +300" holds, ">=
  // +300" fails, and "> 899" fails on the 900 itself.
  const std::vector<Case> cases = {
      {{}, 0, ""},
      {{"frames > +300"}, 0, "holds: frames > +300: base 600, new 900"},
      {{"frames > +299"}, 1, "failed: frames > +299: base 600, new 900, change +300"},
      {{"frames >= +300"}, 1, "failed: frames >= +300"},
      {{"frames > +50%"}, 0, "holds"},
      {{"frames > +49.9%"}, 1, "change +50.00%"},
      {{"frames < -1"}, 0, "holds"},
      {{"frames > 899"}, 1, "failed: frames > 899"},
      {{"frames <= 899"}, 0, "holds"},
      {{"category_ms.gc > +50%"}, 1, "failed: category_ms.gc > +50%"},
      {{"mem_kb.peak_total < -50%"}, 0, "holds"},
      {{"mem_kb.peak_total > +1000%"}, 0, "holds"},
      {{"frame_ms.p95 > +10%", "over_budget > +10000", "fps < 1"}, 0, "holds: fps < 1"},
      {{"mem_kb.avg_total > +1000%", "fps > 1"}, 1, "failed: fps > 1: base 58.684, new 57.538"},
      {{"over_budget > +5"}, 1, "failed: over_budget > +5"},
      {{"frame_ms.p96 > +10%"}, 2, "no figure is named 'frame_ms.p96'"},
      {{"frame_ms.p95 >> 1"}, 2, "no number"},
      {{"frame_ms.p95 = 1"}, 2, "one of > >= < <="},
      {{"frame_ms.p95 > 10%%"}, 2, "more after its amount"},
      {{"> 10"}, 2, "starts with a figure's name"},
      {{"frames > +1", "slowest > 1"}, 2, "no figure is named 'slowest'"},
  };
  for (const Case& c : cases) {
    std::string args = "--compare";
    // The single quotes keep the shell from taking > and < as redirections.
    for (const auto& l : c.limits) args += " --fail-if '" + l + "'";
    SCOPED_TRACE(args);
    const ToolRun r = dump(args + " " + base() + " " + heavy());
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty `says` is found in any text, so the case without limits checks only the status and
    // the output.
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // One unreadable limit stops the whole run: "frames > +1" would fail with 1, but the unknown
    // 'slowest' beside it makes the status 2.
    if (c.status == 2) {
      EXPECT_TRUE(r.out.empty()) << "a gate that cannot be read compares nothing";
    } else {
      EXPECT_NE(r.out.find("frame_ms.p95"), std::string::npos) << r.out;
    }
  }
}

TEST_F(DumpCompare, BadArgumentsEndWithStatusTwo) {
  const std::string missing = base() + ".missing";
  // Covers a wrong number of files, modes that do not combine, a range past the end of both
  // captures, a range that is no number, an option without its value, a file that does not exist,
  // and comparison options used without --compare.
  for (const std::string& args : std::vector<std::string>{"--compare " + base(), "--compare " + base() + " " + heavy() + " " + heavy(),
                                 "--compare --summary " + base() + " " + heavy(),
                                 "--compare --csv " + base() + " " + heavy(),
                                 "--compare --frames 5000-6000 " + base() + " " + heavy(),
                                 "--compare --base-frames x " + base() + " " + heavy(),
                                 "--compare " + base() + " " + heavy() + " --fail-if",
                                 "--compare " + missing + " " + heavy(), "--fail-if 'fps > 1' --summary " + base(),
                                 "--base-frames 1-2 --summary " + base()}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(dump(args).status, 2);
  }
}

// A suite name of its own, because GoogleTest does not allow TEST and TEST_F in the same suite;
// this test needs no captures.
TEST(DumpCompareHelp, TheUsageNamesTheComparisonAndTheGate) {
  const ToolRun r = dump("--help");
  ASSERT_EQ(r.status, 0);
  for (const char* option : {"--compare", "--base-frames A-B", "--fail-if EXPR", "frame_ms.p95 > +10%"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}
