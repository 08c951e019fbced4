// The session store: records parsed from JSON, tables, frame figures carried forward, and range queries.
#include "store/FLMSession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "store/AllocData.h"
#include "store/AllocTree.h"
#include "store/CallTree.h"
#include "ingest/FLMReader.h"
#include "ingest/Frame.h"
#include "ingest/RecordParser.h"
#include "store/SampleData.h"
#include "sys/MemorySource.h"
#include "tools/feed/StreamGenerator.h"

using store::AllocTree;
using store::CallTree;
using store::FLMSession;
using store::FrameRange;
using ingest::Record;
using ingest::RecordParser;
using store::SampleData;

namespace {
void add(FLMSession& s, const std::string& json) {
  static RecordParser parser;
  Record r;
  std::string error;
  ASSERT_TRUE(parser.parse(json, r, &error)) << error << ": " << json;
  s.receive_frame_data(r);
}
// A frame record with an empty mem object unless `more` brings one.
std::string frame_json(int id, const std::string& more = "") {
  bool own_mem = more.find("\"mem\"") != std::string::npos;
  return R"({"id":)" + std::to_string(id) +
         R"(,"inst_id":0,"offset":0,"duration":{"total":5,"as":1,"gc":0,"other":0,"net":0,"rend":0,"swf":0,"unknown":0},)"
         R"("cpu":0.5)" + (own_mem ? "" : R"(,"mem":{})") + (more.empty() ? "" : "," + more) + "}";
}
std::int64_t mem(const store::FrameFigures& f, const char* key) {
  return f.mem[static_cast<std::size_t>(ingest::mem_key_index(key))];
}
}  // namespace

TEST(FLMSession, NewSessionAndNames) {
  FLMSession s("4");
  EXPECT_EQ(s.name(), "4");
  EXPECT_EQ(s.frame_count(), 0u);
  ASSERT_EQ(s.stack_strings().size(), 1u);
  EXPECT_EQ(s.stack_strings()[0], "1-indexed");
  add(s, R"({"session_name":"Game.swf","inst_id":4})");
  EXPECT_EQ(s.name(), "Game.swf");
  add(s, R"({"session_name":17,"inst_id":4})");
  EXPECT_EQ(s.name(), "17");
  add(s, R"({"session_name":null,"inst_id":4})");  // named without a name: neither renamed nor kept
  EXPECT_EQ(s.name(), "17");
  EXPECT_EQ(s.frame_count(), 0u);
  EXPECT_TRUE(s.connected());
  s.end_connection();
  EXPECT_FALSE(s.connected());
}

TEST(FLMSession, TablesGrowAcrossFrames) {
  FLMSession s("0");
  add(s, frame_json(0, R"("push_stack_strings":["f","g"],"push_stack_maps":[[1,2],[]])"));
  add(s, frame_json(1, R"("push_stack_strings":null,"push_stack_maps":null,"samples":null)"));
  add(s, frame_json(2, R"("push_stack_strings":["h"],"push_stack_maps":[[3]])"));
  ASSERT_EQ(s.stack_strings().size(), 4u);
  EXPECT_EQ(s.stack_strings()[1], "f");
  EXPECT_EQ(s.stack_strings()[2], "g");
  EXPECT_EQ(s.stack_strings()[3], "h");
  EXPECT_EQ(s.method_name(9), "");
  ASSERT_EQ(s.stack_map_count(), 3u);
  EXPECT_EQ(s.stack_map(0), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(s.stack_map(1).empty());
  EXPECT_EQ(s.stack_map(2), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(s.frame_count(), 3u);
  EXPECT_FALSE(s.frame(1).has_samples);
  EXPECT_EQ(s.frame(2).id, 2);
  EXPECT_EQ(s.frame(0).duration.total, 5);
  EXPECT_EQ(s.frame(2).duration.as, 1);
  EXPECT_EQ(s.frame(0).cpu, 0.5);
}

// Figures past the 32-bit range stay whole, from the record on.
TEST(FLMSession, LargeFiguresStayWhole) {
  FLMSession s("0");
  add(s, R"({"id":0,"inst_id":0,"offset":9000000000,"duration":{"total":3000000000.0},"cpu":null,)"
          R"("mem":{"used":12.9,"total":5000000000,"bitmap.display":4,"custom":7},)"
          R"("alloc":{"newObject":[{"type":"[class String]","stackid":2,"size":32},{"type":"[object Sprite]","stackid":0,"size":900},)"
          R"({"type":"[class String]","stackid":2,"size":16}],"deleteObject":[{"id":1}]}})");
  auto f = s.frame(0);
  EXPECT_EQ(f.offset, 9000000000);  // 2.5 hours
  EXPECT_EQ(f.duration.total, 3000000000);
  EXPECT_TRUE(std::isnan(f.cpu));
  EXPECT_EQ(s.sums(FrameRange{0, 0}).cpu, 0);  // a missing figure does not spoil the sums
  EXPECT_EQ(mem(f, "total"), 5000000000);
  EXPECT_EQ(s.max_mem_total(), 5000000000);
  EXPECT_EQ(mem(f, "used"), 12);
  EXPECT_EQ(mem(f, "bitmap.display"), 4);
  EXPECT_EQ(s.extra_mem(0), (std::vector<std::pair<std::string, std::int64_t>>{{"custom", 7}}));
  EXPECT_EQ(f.alloc_count, 3u);
  EXPECT_EQ(s.sums(FrameRange{0, 0}).alloc_bytes, 948);
}

// Memory figures come in subsets; each frame with a mem object takes the latest of every figure, as
// the records arrive, whether the session is ever shown or not.
TEST(FLMSession, MemoryFiguresAreCarriedForwardOnArrival) {
  FLMSession s("0");
  add(s, frame_json(0, R"("mem":{"used":50})"));
  add(s, frame_json(1, R"("mem":{"total":100,"bitmap":7})"));
  add(s, R"({"id":2,"inst_id":0,"duration":{"total":5}})");  // no mem object
  add(s, frame_json(3, R"("mem":{"total":200,"unknown.key":9})"));
  add(s, frame_json(4));  // an empty mem object
  struct Want {
    int frame;
    const char* key;
    std::int64_t value;
  } want[] = {{0, "used", 50},   {0, "total", 0},  {0, "bitmap", 0},  {1, "used", 50},  {1, "total", 100},
              {1, "bitmap", 7},  {2, "total", 100}, {3, "total", 200}, {3, "used", 50},  {3, "bitmap", 7},
              {4, "total", 200}, {4, "bitmap", 7},  {4, "script", 0}};
  for (auto& w : want) EXPECT_EQ(mem(s.frame(std::size_t(w.frame)), w.key), w.value) << w.frame << " " << w.key;
  // Memory bars show from the first frame that reported the total, frames without a mem object
  // included; a range's sums count only the frames that carried a mem object.
  EXPECT_FALSE(s.frame(0).memory_reported);
  EXPECT_TRUE(s.frame(1).memory_reported);
  EXPECT_TRUE(s.frame(2).memory_reported);
  EXPECT_FALSE(s.frame(2).has_mem_object);
  EXPECT_EQ(s.first_memory_frame(), 1u);
  EXPECT_EQ(s.sums(FrameRange{0, 4}).mem[0], 100 + 200 + 200);
  EXPECT_EQ(s.extra_mem(3), (std::vector<std::pair<std::string, std::int64_t>>{{"unknown.key", 9}}));
  EXPECT_TRUE(s.extra_mem(4).empty());
}

TEST(FLMSession, CallTreesFromSamples) {
  FLMSession s("0");
  add(s, frame_json(0, R"("samples":[{"numticks":5,"callstack":[3,1]},{"numticks":5,"callstack":[2,1]},{"numticks":4,"callstack":[]}])"));
  add(s, frame_json(1, R"("samples":[{"numticks":2.0,"callstack":[3,1]},{"callstack":[9]}])"));
  ASSERT_TRUE(s.frame(0).has_samples);
  SampleData t = s.top_down(0);
  EXPECT_EQ(t.total_time, 0);
  EXPECT_EQ(t.self_time, -10);
  ASSERT_EQ(t.children.size(), 1u);
  auto& one = t.children.at(1);
  EXPECT_EQ(one.total_time, 10);
  EXPECT_EQ(one.self_time, 0);
  EXPECT_EQ(one.children.at(3).total_time, 5);
  EXPECT_EQ(one.children.at(3).self_time, 5);
  EXPECT_EQ(one.children.at(2).self_time, 5);

  // Merging the frames' trees and adding their samples at once give the same tree.
  SampleData merged;
  SampleData::merge_sample_data(merged, s.top_down(0));
  SampleData::merge_sample_data(merged, s.top_down(1));
  SampleData direct;
  s.add_samples_to(direct, 0, 2);
  direct.calc_self_time();
  EXPECT_EQ(merged.children.at(1).children.at(3).total_time, 7);
  EXPECT_EQ(direct.children.at(1).children.at(3).total_time, 7);
  EXPECT_EQ(direct.children.at(1).total_time, merged.children.at(1).total_time);
  EXPECT_EQ(direct.children.at(9).total_time, 0);
  EXPECT_EQ(direct.self_time, merged.self_time);
}

TEST(SampleData, SelfTimesAndMerges) {
  SampleData leaf;
  leaf.total_time = 7;
  leaf.calc_self_time();
  EXPECT_EQ(leaf.self_time, 7);

  SampleData n;
  n.total_time = 10;
  n.ensure_child(1);
  n.children.at(1).total_time = 4;
  n.ensure_child(2);
  n.children.at(2).total_time = 6;
  n.ensure_child(2);  // already there: unchanged
  n.calc_self_time();
  EXPECT_EQ(n.self_time, 0);
  EXPECT_EQ(n.children.at(1).self_time, 4);
  EXPECT_EQ(n.children.at(2).total_time, 6);

  SampleData a, b;
  a.ensure_child(1);
  a.children.at(1).total_time = 5;
  a.children.at(1).ensure_child(3);
  a.children.at(1).children.at(3).total_time = 5;
  b.ensure_child(1);
  b.children.at(1).total_time = 5;
  b.children.at(1).ensure_child(2);
  b.children.at(1).children.at(2).total_time = 5;
  SampleData root;
  SampleData::merge_sample_data(root, a);
  SampleData::merge_sample_data(root, b);
  EXPECT_EQ(root.children.at(1).total_time, 10);
  EXPECT_EQ(root.children.at(1).self_time, 0);
  EXPECT_EQ(root.children.at(1).children.at(3).self_time, 5);
  SampleData::merge_sample_data(root, a);
  EXPECT_EQ(root.children.at(1).children.at(3).total_time, 10);  // the same source twice doubles
  EXPECT_EQ(a.children.at(1).total_time, 5);                      // the source is unchanged

  store::AllocData fresh;
  EXPECT_TRUE(fresh.per_stack_map.empty());
  EXPECT_EQ(fresh.total_size, 0);
  EXPECT_EQ(fresh.total_num, 0);
}

namespace {

// A session made from a generated stream, with the parsed records kept beside it for the references.
struct Generated {
  FLMSession session{"0"};
  std::vector<Record> records;
  explicit Generated(const feed::FeedProfile& profile, int frames, std::uint64_t seed = 5) {
    std::vector<std::uint8_t> stream = feed::StreamGenerator::generate(profile, seed, frames);
    sys::MemorySource src(stream);
    RecordParser parser;
    ingest::FLMReader reader(src, 0, [&](std::string&& json) {
      Record r;
      ASSERT_TRUE(parser.parse(json, r));
      session.receive_frame_data(r);
      if (!r.has_session_name && !r.nameless) records.push_back(std::move(r));
    });
    reader.run();
  }
};

// The reference tree: every frame's own tree merged, as the selection's sample tree is defined.
SampleData merged_trees(const FLMSession& s, FrameRange r) {
  SampleData root;
  for (std::size_t k = r.first; k <= r.last; ++k)
    if (s.frame(k).has_samples) SampleData::merge_sample_data(root, s.top_down(k));
  return root;
}

// Compares a top-down tree node by node with the reference; counts the nodes compared.
void expect_same_tree(const CallTree& t, CallTree::Index i, const SampleData& want, std::size_t& nodes) {
  ASSERT_EQ(t.child_count(i), want.children.size());
  std::int64_t previous = std::numeric_limits<std::int64_t>::max();
  for (std::size_t k = 0; k < t.child_count(i); ++k) {
    CallTree::Index c = t.child(i, k);
    ++nodes;
    auto it = want.children.find(t.method(c));
    ASSERT_NE(it, want.children.end()) << "method " << t.method(c);
    EXPECT_EQ(t.total(c), it->second.total_time);
    EXPECT_EQ(t.self(c), it->second.self_time);
    EXPECT_LE(t.total(c), previous);  // highest first
    previous = t.total(c);
    expect_same_tree(t, c, it->second, nodes);
  }
}

}  // namespace

// The range queries give what merging the frames one by one gives, for ranges of one frame, all
// frames and frames without samples.
TEST(RangeQueries, EqualTheFrameByFrameMerges) {
  feed::FeedProfile profile = feed::FeedProfile::heavy();
  Generated g(profile, 240);
  // Frames without samples, and one whose samples are null, at the end of the session.
  for (int k = 0; k < 3; ++k)
    add(g.session, frame_json(240 + k, k == 0 ? R"("samples":[])" : R"("samples":null)"));
  const FLMSession& s = g.session;
  ASSERT_EQ(s.frame_count(), 243u);
  const FrameRange ranges[] = {{0, 0}, {17, 17}, {0, 242}, {30, 200}, {240, 242}, {239, 241}, {100, 140}};
  // Both ways of adding up: over session-sized arrays, and over the touched paths alone.
  const std::size_t dense_default = CallTree::dense_paths;
  for (std::size_t dense : {dense_default, std::size_t(0)})
  for (FrameRange r : ranges) {
    CallTree::dense_paths = dense;
    SCOPED_TRACE("frames " + std::to_string(r.first) + ".." + std::to_string(r.last) + (dense ? "" : " (compact)"));
    SampleData want = merged_trees(s, r);
    CallTree t = CallTree::top_down(s, r);
    std::size_t nodes = 0;
    expect_same_tree(t, CallTree::ROOT, want, nodes);
    EXPECT_EQ(nodes + 1, t.node_count());

    // Sums: two look-ups equal adding the frames' own figures.
    store::RangeSums sums = s.sums(r);
    ingest::Duration d;
    store::MemFigures m{};
    std::int64_t ticks = 0, bytes = 0, max_total = 0;
    for (std::size_t k = r.first; k <= r.last; ++k) {
      auto f = s.frame(k);
      d.total += f.duration.total, d.as += f.duration.as, d.gc += f.duration.gc, d.rend += f.duration.rend;
      d.net += f.duration.net, d.other += f.duration.other;
      max_total = std::max(max_total, f.duration.total);
      if (f.has_mem_object)
        for (std::size_t i = 0; i < m.size(); ++i) m[i] += f.mem[i];
      if (k < g.records.size()) {
        for (auto& smp : g.records[k].samples) ticks += smp.count ? smp.ticks : 0;
        for (auto& a : g.records[k].new_objects) bytes += a.size;
      }
    }
    EXPECT_EQ(sums.time.total, d.total);
    EXPECT_EQ(sums.time.as, d.as);
    EXPECT_EQ(sums.time.gc, d.gc);
    EXPECT_EQ(sums.time.rend, d.rend);
    EXPECT_EQ(sums.mem, m);
    EXPECT_EQ(sums.sample_ticks, ticks);
    EXPECT_EQ(t.total_ticks(), ticks);
    EXPECT_EQ(sums.alloc_bytes, bytes);
    EXPECT_EQ(s.max_total(r), max_total);

    // Allocations: the tally per type and stack id of every "newObject" record.
    std::map<std::string, store::AllocData> types;
    std::int64_t total_size = 0, total_num = 0;
    for (std::size_t k = r.first; k <= r.last && k < g.records.size(); ++k)
      for (auto& a : g.records[k].new_objects) {
        types[a.type].add(a.stackid, a.size);
        total_size += a.size;
        ++total_num;
      }
    AllocTree at = AllocTree::of(s, r);
    EXPECT_EQ(at.total_size, total_size);
    EXPECT_EQ(at.total_num, total_num);
    ASSERT_EQ(at.types.size(), types.size());
    for (std::size_t i = 0; i < at.types.size(); ++i) {
      const auto& type = at.types[i];
      const store::AllocData& want_type = types.at(s.alloc_type(type.type));
      EXPECT_EQ(type.size, want_type.total_size);
      EXPECT_EQ(type.num, want_type.total_num);
      if (i > 0) {
        EXPECT_GE(at.types[i - 1].size, type.size);  // largest first
      }
      ASSERT_EQ(type.stacks.size(), want_type.per_stack_map.size());
      for (std::size_t j = 0; j < type.stacks.size(); ++j) {
        const auto& st = type.stacks[j];
        const store::AllocTally& tally = want_type.per_stack_map.at(std::to_string(st.stackid));
        EXPECT_EQ(st.size, tally.size);
        EXPECT_EQ(st.num, tally.num);
        if (j > 0) {
          EXPECT_GE(type.stacks[j - 1].size, st.size);
        }
      }
    }
  }
  CallTree::dense_paths = dense_default;
}

namespace {
// The bottom-up reference, straight from every sample's stack: the ticks of the samples in which
// the chain (a function, its caller, that one's caller, ...) occurs, each sample once; and of those
// in which it occurs at the stack's innermost end.
struct ChainTicks {
  std::int64_t total = 0, self = 0;
};
ChainTicks chain_ticks(const std::vector<std::pair<std::vector<std::int32_t>, std::int64_t>>& samples,
                       const std::vector<std::int32_t>& chain) {
  ChainTicks out;
  for (auto& [stack, ticks] : samples) {  // stack: innermost call first
    bool any = false;
    for (std::size_t j = 0; j + chain.size() <= stack.size() && !any; ++j)
      any = std::equal(chain.begin(), chain.end(), stack.begin() + std::ptrdiff_t(j));
    if (any) out.total += ticks;
    if (chain.size() <= stack.size() && std::equal(chain.begin(), chain.end(), stack.begin())) out.self += ticks;
  }
  return out;
}
}  // namespace

TEST(RangeQueries, BottomUpTreeListsFunctionsBySelfTimeAndTheirCallers) {
  FLMSession s("0");
  // f recurses through g in one sample; h calls f directly in another.
  add(s, frame_json(0, R"("push_stack_strings":["main","f","g","h"],"samples":[)"
                        R"({"numticks":4,"callstack":[2,1]},{"numticks":3,"callstack":[2,3,2,1]},)"
                        R"({"numticks":2,"callstack":[2,4,1]},{"numticks":1,"callstack":[4,1]}])"));
  add(s, frame_json(1, R"("samples":[{"numticks":5,"callstack":[3,2,1]}])"));
  std::vector<std::pair<std::vector<std::int32_t>, std::int64_t>> samples = {
      {{2, 1}, 4}, {{2, 3, 2, 1}, 3}, {{2, 4, 1}, 2}, {{4, 1}, 1}, {{3, 2, 1}, 5}};
  // Frames without samples after them, so that the two frames are a small part of the session and
  // can be added up over their own paths alone as well.
  for (int k = 2; k < 12; ++k) add(s, frame_json(k));
  const std::size_t dense_default = CallTree::dense_paths;
  for (std::size_t dense : {dense_default, std::size_t(0)}) {
    CallTree::dense_paths = dense;
    SCOPED_TRACE(dense ? "dense" : "compact");
    CallTree t = CallTree::bottom_up(s, FrameRange{0, 1});
    EXPECT_TRUE(t.inverted());
    // Top level: every function, by self time: f 9, g 5, h 1, then main, which only calls.
    ASSERT_EQ(t.child_count(CallTree::ROOT), 4u);
    EXPECT_EQ(t.method(t.child(CallTree::ROOT, 0)), 2);
    EXPECT_EQ(t.method(t.child(CallTree::ROOT, 1)), 3);
    EXPECT_EQ(t.method(t.child(CallTree::ROOT, 2)), 4);
    EXPECT_EQ(t.method(t.child(CallTree::ROOT, 3)), 1);
    // Every chain, expanded all the way, against the samples themselves.
    std::size_t chains = 0;
    std::function<void(CallTree::Index, std::vector<std::int32_t>)> walk = [&](CallTree::Index i,
                                                                               std::vector<std::int32_t> chain) {
      t.expand(i);
      for (std::size_t k = 0; k < t.child_count(i); ++k) {
        CallTree::Index c = t.child(i, k);
        std::vector<std::int32_t> longer = chain;
        longer.push_back(t.method(c));
        ChainTicks want = chain_ticks(samples, longer);
        EXPECT_EQ(t.total(c), want.total) << "chain of " << longer.size();
        EXPECT_EQ(t.self(c), want.self) << "chain of " << longer.size();
        ++chains;
        walk(c, longer);
      }
    };
    walk(CallTree::ROOT, {});
    EXPECT_GT(chains, 8u);
  }
  CallTree::dense_paths = dense_default;
  // The callers of a function are worked out only when asked for.
  CallTree fresh = CallTree::bottom_up(s, FrameRange{0, 1});
  CallTree::Index f = fresh.child(CallTree::ROOT, 0);
  EXPECT_TRUE(fresh.has_children(f));
  EXPECT_FALSE(fresh.expanded(f));
  EXPECT_EQ(fresh.child_count(f), 0u);
  fresh.expand(f);
  EXPECT_EQ(fresh.child_count(f), 3u);  // called by main, g and h
  EXPECT_EQ(fresh.key(f), CallTree::bottom_up(s, FrameRange{0, 1}).key(f));
  EXPECT_FALSE(fresh.has_children(fresh.child(CallTree::ROOT, 3)));  // main has no caller
}

TEST(RangeQueries, KeysStayTheSameAcrossRebuilds) {
  Generated g(feed::FeedProfile(), 60);
  CallTree a = CallTree::top_down(g.session, FrameRange{0, 20});
  CallTree b = CallTree::top_down(g.session, FrameRange{0, 59});
  // Every node of the smaller range's tree stands under the same key in the larger one's.
  std::map<std::uint64_t, std::pair<std::int32_t, std::uint64_t>> in_b;  // key: method, parent key
  std::function<void(const CallTree&, CallTree::Index, std::function<void(CallTree::Index, CallTree::Index)>)> walk =
      [&](const CallTree& t, CallTree::Index i, std::function<void(CallTree::Index, CallTree::Index)> visit) {
        for (std::size_t k = 0; k < t.child_count(i); ++k) {
          visit(t.child(i, k), i);
          walk(t, t.child(i, k), visit);
        }
      };
  walk(b, CallTree::ROOT, [&](CallTree::Index i, CallTree::Index up) { in_b[b.key(i)] = {b.method(i), b.key(up)}; });
  std::size_t seen = 0;
  walk(a, CallTree::ROOT, [&](CallTree::Index i, CallTree::Index up) {
    ++seen;
    ASSERT_TRUE(in_b.count(a.key(i)));
    EXPECT_EQ(in_b[a.key(i)], std::make_pair(a.method(i), a.key(up)));
  });
  EXPECT_GT(seen, 10u);
}

TEST(RecordParser, RejectsWhatIsNoRecord) {
  RecordParser p;
  Record r;
  std::string error;
  for (const char* bad : {"", "[1,2]", "{\"id\":1}", "{\"inst_id\":1,", "not json"}) {
    EXPECT_FALSE(p.parse(bad, r, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  // Members of the wrong type count as absent.
  ASSERT_TRUE(p.parse(R"({"inst_id":"7","id":"x","samples":5,"mem":[],"duration":{"total":"long"}})", r));
  EXPECT_EQ(r.inst_key, "7");
  EXPECT_EQ(r.id, 0);
  EXPECT_FALSE(r.has_samples);
  EXPECT_FALSE(r.has_mem);
  EXPECT_EQ(r.duration.total, 0);
}

// Whatever the player sends, the record a reader writes must parse on the interface side.
TEST(RecordParser, ReadsEveryRecordAReaderWrites) {
  ingest::Frame f(0, 1);
  std::string texts[] = {"plain", "quote \" and \\ backslash", "tab\tnew\nline\x01", "bad \xff\xfe utf-8", "caf\xc3\xa9"};
  std::vector<amf::Value> items;
  for (auto& t : texts) items.push_back(amf::Value::string(t));
  for (double d : {1e19, -1.0485852358051239936e19, 1e300, 5e-324, std::nan(""), -0.0, 123456789012345678.0})
    items.push_back(amf::Value::number(d));
  items.push_back(amf::Value::integer(-2147483647 - 1));
  f.add_sample(amf::Value::list(items.data(), static_cast<std::uint32_t>(items.size())));
  f.push_stack_strings = std::vector<std::string>{"ok", "\xc0\x80 overlong"};
  f.cpu = std::numeric_limits<double>::infinity();
  f.set_mem("used", -5);
  RecordParser p;
  Record r;
  std::string error;
  ASSERT_TRUE(p.parse(f.to_json(), r, &error)) << error << "\n" << f.to_json();
  EXPECT_TRUE(std::isnan(r.cpu));  // infinity went out as null
  ASSERT_EQ(r.push_stack_strings.size(), 2u);
  EXPECT_EQ(r.push_stack_strings[1], "\xEF\xBF\xBD\xEF\xBF\xBD overlong");
}
