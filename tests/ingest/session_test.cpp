// The session store: records parsed from JSON, tables, compact frames and call trees.
#include "ingest/FLMSession.h"

#include <gtest/gtest.h>

#include "ingest/AllocData.h"
#include "ingest/Frame.h"

#include <cmath>
#include <limits>
#include "ingest/RecordParser.h"
#include "ingest/SampleData.h"

using ingest::FLMSession;
using ingest::Record;
using ingest::RecordParser;
using ingest::SampleData;

namespace {
// A record that does not parse fails the test and never reaches the session. ASSERT_TRUE returns
// from this helper only, so the calling test goes on.
void feed(FLMSession& s, const std::string& json) {
  // The parser is kept across calls while the Record is new each time, so nothing from an earlier
  // record can linger in r.
  static RecordParser parser;
  Record r;
  std::string error;
  ASSERT_TRUE(parser.parse(json, r, &error)) << error << ": " << json;
  s.receive_frame_data(r);
}
// Builds a frame with a total of 5, 1 of it in as. The text in more is raw JSON members without a
// leading comma; when it is empty no comma is written, as a trailing one would break the JSON.
std::string frame_json(int id, const std::string& more = "") {
  return R"({"id":)" + std::to_string(id) +
         R"(,"inst_id":0,"offset":0,"duration":{"total":5,"as":1,"gc":0,"other":0,"net":0,"rend":0,"swf":0,"unknown":0},)"
         R"("cpu":0.5,"mem":{})" + (more.empty() ? "" : "," + more) + "}";
}
}  // namespace

TEST(FLMSession, NewSessionAndNames) {
  FLMSession s("4");
  EXPECT_EQ(s.name, "4");
  EXPECT_EQ(s.frame_count(), 0u);
  // Slot 0 is taken by a placeholder from the start, so the first name pushed gets index 1.
  ASSERT_EQ(s.stack_strings.size(), 1u);
  EXPECT_EQ(s.stack_strings[0], "1-indexed");
  feed(s, R"({"session_name":"Game.swf","inst_id":4})");
  EXPECT_EQ(s.name, "Game.swf");
  // A name sent as a number is kept as its text. Neither name record adds a frame.
  feed(s, R"({"session_name":17,"inst_id":4})");
  EXPECT_EQ(s.name, "17");
  EXPECT_EQ(s.frame_count(), 0u);
}

TEST(FLMSession, TablesGrowAcrossFrames) {
  FLMSession s("0");
  feed(s, frame_json(0, R"("push_stack_strings":["f","g"],"push_stack_maps":[[1,2],[]])"));
  // Null tables in a middle frame add nothing and reset nothing: "h" from the next frame still
  // lands at index 3, right after "g".
  feed(s, frame_json(1, R"("push_stack_strings":null,"push_stack_maps":null,"samples":null)"));
  feed(s, frame_json(2, R"("push_stack_strings":["h"],"push_stack_maps":[[3]])"));
  ASSERT_EQ(s.stack_strings.size(), 4u);
  EXPECT_EQ(s.stack_strings[1], "f");
  EXPECT_EQ(s.stack_strings[2], "g");
  EXPECT_EQ(s.stack_strings[3], "h");
  ASSERT_EQ(s.stack_map_count(), 3u);
  EXPECT_EQ(s.stack_map(0).size(), 2u);
  // An empty map still takes up an index, or the stack ids of all later maps would shift. Maps
  // count from 0, unlike the strings.
  EXPECT_EQ(s.stack_map(1).size(), 0u);
  EXPECT_EQ(s.stack_map(2)[0], 3);
  EXPECT_EQ(s.frame_count(), 3u);
  EXPECT_FALSE(s.frame(1).has_samples);
  EXPECT_EQ(s.frame(2).id, 2);
  EXPECT_EQ(s.frame(0).total, 5);
  EXPECT_EQ(s.frame(0).as, 1);
  EXPECT_EQ(s.frame(0).cpu, 0.5);
}

TEST(FLMSession, FrameFieldsMemoryAndAllocations) {
  FLMSession s("0");
  feed(s, R"({"id":0,"inst_id":0,"offset":9000000000,"duration":{"total":3000000000.0},"cpu":null,)"
          R"("mem":{"used":12.9,"bitmap.display":4,"custom":7},)"
          R"("alloc":{"newObject":[{"type":"[class String]","stackid":2,"size":32},{"type":"[object Sprite]","stackid":0,"size":900},)"
          R"({"type":"[class String]","stackid":2,"size":16}],"deleteObject":[{"id":1}]}})");
  const auto& f = s.frame(0);
  EXPECT_EQ(f.offset, 9000000000);  // past the 32-bit range: 2.5 hours
  EXPECT_EQ(f.total, 2147483647);   // saturated
  EXPECT_TRUE(std::isnan(f.cpu));
  EXPECT_TRUE(f.has_mem(ingest::mem_key_index("used")));
  // 12.9 is cut to 12, not rounded.
  EXPECT_EQ(f.get_mem(ingest::mem_key_index("used")), 12);
  EXPECT_EQ(f.get_mem(ingest::mem_key_index("bitmap.display")), 4);
  EXPECT_FALSE(f.has_mem(ingest::mem_key_index("total")));
  // A memory key outside the fixed set is kept in a list beside the frame, its name looked up
  // through the session.
  ASSERT_EQ(s.extra_mem(0).size(), 1u);
  EXPECT_EQ(s.mem_key(s.extra_mem(0)[0].key), "custom");
  auto allocs = s.allocs(0);
  // Just the three newObject entries are counted here; the deleteObject entry is not among them.
  ASSERT_EQ(allocs.size(), 3u);
  EXPECT_EQ(s.alloc_type(allocs[0].type), "[class String]");
  EXPECT_EQ(allocs[0].type, allocs[2].type);  // interned
  EXPECT_EQ(allocs[1].size, 900);

  ingest::AllocData tally;
  for (auto& a : allocs)
    if (s.alloc_type(a.type) == "[class String]") tally.add(a.stackid, a.size);
  // 32 + 16 from the two strings; the Sprite's 900 is left out by the type check. The per-stack
  // tally is keyed by the stack id as text.
  EXPECT_EQ(tally.total_size, 48);
  EXPECT_EQ(tally.total_num, 2);
  EXPECT_EQ(tally.per_stack_map["2"].num, 2);
}

TEST(FLMSession, CallTreesFromSamples) {
  FLMSession s("0");
  // Call stacks list the innermost call first, so [3,1] becomes the path 1 then 3 from the root.
  // The empty stack's 4 ticks reach no node.
  feed(s, frame_json(0, R"("samples":[{"numticks":5,"callstack":[3,1]},{"numticks":5,"callstack":[2,1]},{"numticks":4,"callstack":[]}])"));
  // Ticks may come as a double. A sample without numticks still makes its node, 9, with a time of
  // 0.
  feed(s, frame_json(1, R"("samples":[{"numticks":2.0,"callstack":[3,1]},{"callstack":[9]}])"));
  ASSERT_TRUE(s.frame(0).has_samples);
  SampleData t = s.top_down(0);
  EXPECT_EQ(t.total_time, 0);
  // The root gets no time of its own, so its self time is 0 less its children's total of 10.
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
  // Self times depend on the final totals of the children, so they are worked out once both
  // frames' samples are in.
  direct.calc_self_time();
  EXPECT_EQ(merged.children.at(1).children.at(3).total_time, 7);
  EXPECT_EQ(direct.children.at(1).children.at(3).total_time, 7);
  EXPECT_EQ(direct.children.at(1).total_time, merged.children.at(1).total_time);
  EXPECT_EQ(direct.children.at(9).total_time, 0);
  // Both are -12: frame 0 gives -10 and frame 1 gives -2.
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
  // 10 - (4 + 6). The one call on n also fills in the children's self times, as the next line
  // shows.
  EXPECT_EQ(n.self_time, 0);
  EXPECT_EQ(n.children.at(1).self_time, 4);
  EXPECT_EQ(n.children.at(2).total_time, 6);

  // Two trees that share node 1 but differ below it. Their self times are never calculated here,
  // so those read from root come out of the merge.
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
  // The merged total of 10 is fully covered by children 3 and 2, with 5 each.
  EXPECT_EQ(root.children.at(1).self_time, 0);
  EXPECT_EQ(root.children.at(1).children.at(3).self_time, 5);
  SampleData::merge_sample_data(root, a);
  EXPECT_EQ(root.children.at(1).children.at(3).total_time, 10);  // the same source twice doubles
  EXPECT_EQ(a.children.at(1).total_time, 5);                      // the source is unchanged

  ingest::AllocData fresh;
  EXPECT_TRUE(fresh.per_stack_map.empty());
  EXPECT_EQ(fresh.total_size, 0);
  EXPECT_EQ(fresh.total_num, 0);
}

TEST(RecordParser, RejectsWhatIsNoRecord) {
  RecordParser p;
  Record r;
  std::string error;
  // {"id":1} is well-formed JSON but has no inst_id, without which a record is refused.
  for (const char* bad : {"", "[1,2]", "{\"id\":1}", "{\"inst_id\":1,", "not json"}) {
    EXPECT_FALSE(p.parse(bad, r, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  // Members of the wrong type count as absent.
  ASSERT_TRUE(p.parse(R"({"inst_id":"7","id":"x","samples":5,"mem":[],"duration":{"total":"long"}})", r));
  // The key is text, so an inst_id sent as a string is accepted, unlike the id beside it, which
  // falls back to 0.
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
  // Values hard to print and read back: beyond 64-bit integers, the smallest denormal, NaN, which
  // JSON lacks, negative zero, and more digits than a double holds.
  for (double d : {1e19, -1.0485852358051239936e19, 1e300, 5e-324, std::nan(""), -0.0, 123456789012345678.0})
    items.push_back(amf::Value::number(d));
  // Written as a subtraction because 2147483648 does not fit an int before the minus sign applies.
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
  // C0 80 is an overlong form that UTF-8 forbids; each of its two bytes is replaced by U+FFFD, and
  // the text after it survives.
  EXPECT_EQ(r.push_stack_strings[1], "\xEF\xBF\xBD\xEF\xBF\xBD overlong");
}
