// Objects still alive: allocations followed by id through updates to their deletion.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ingest/Record.h"
#include "ingest/RecordParser.h"
#include "store/AllocTree.h"
#include "store/FLMSession.h"
#include "store/LiveObjects.h"

using store::AllocTree;
using store::FLMSession;
using store::FrameRange;
using store::LiveObjects;

namespace {

// One frame's object records, as the reader passes them through.
struct Frame {
  std::string news;     // "newObject" entries, comma-separated JSON objects
  std::string deletes;  // "deleteObject"
  std::string updates;  // "updateObject"
};

std::string alloc(const std::string& id, const char* type, int size, int stack, int time = 0) {
  return R"({"time":)" + std::to_string(time) + R"(,"id":)" + id + R"(,"size":)" + std::to_string(size) +
         R"(,"stackid":)" + std::to_string(stack) + R"(,"type":")" + type + "\"}";
}
std::string gone(const std::string& id, int time = 0) {
  return R"({"time":)" + std::to_string(time) + R"(,"id":)" + id + "}";
}

void add_frame(FLMSession& s, int id, const Frame& f) {
  static ingest::RecordParser parser;
  std::string alloc = "{";
  auto list = [&](const char* key, const std::string& items) {
    if (items.empty()) return;
    if (alloc.size() > 1) alloc += ",";
    alloc += std::string("\"") + key + "\":[" + items + "]";
  };
  list("newObject", f.news);
  list("deleteObject", f.deletes);
  list("updateObject", f.updates);
  alloc += "}";
  std::string json = R"({"id":)" + std::to_string(id) +
                     R"(,"inst_id":0,"offset":0,"duration":{"total":5,"as":1,"gc":0,"other":0,"net":0,"rend":0,"swf":0,"unknown":0},"cpu":0.5,"mem":{},"alloc":)" +
                     alloc + "}";
  ingest::Record r;
  std::string error;
  ASSERT_TRUE(parser.parse(json, r, &error)) << error << ": " << json;
  s.receive_frame_data(r);
}

// Type name -> (count, bytes) of a tree.
std::map<std::string, std::pair<std::int64_t, std::int64_t>> by_type(const FLMSession& s, const AllocTree& t) {
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& type : t.types) out[s.alloc_type(type.type)] = {type.num, type.size};
  return out;
}

}  // namespace

// Frames 1..5: what lives when, including ids past 2^31 sent as doubles, an id freed and given to a
// new object within one frame, a deletion of an id never seen and an id allocated twice.
TEST(LiveObjects, WhatARangeKeepsAliveAtItsLastFrame) {
  FLMSession s("1");
  const std::string big = "4294967301.0";  // 2^32 + 5, as a player sends such ids
  add_frame(s, 1, {alloc("1", "Array", 100, 0) + "," + alloc("2", "Sprite", 40, 0) + "," + alloc(big, "Cache", 1000, 0), "", ""});
  // The object 1 dies and its id is taken by a new object later in the same frame.
  add_frame(s, 2, {alloc("1", "Array", 7, 0, 20), gone("1", 10) + "," + gone("999"), ""});
  add_frame(s, 3, {alloc("3", "Sprite", 40, 0), gone("2"), ""});
  add_frame(s, 4, {alloc("3", "Sprite", 40, 0), "", ""});  // allocated again while alive
  add_frame(s, 5, {"", gone("1") + "," + gone(big), ""});

  struct Case {
    FrameRange range;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> alive;
  };
  const Case cases[] = {
      {{0, 0}, {{"Array", {1, 100}}, {"Sprite", {1, 40}}, {"Cache", {1, 1000}}}},
      {{0, 1}, {{"Array", {1, 7}}, {"Sprite", {1, 40}}, {"Cache", {1, 1000}}}},
      {{0, 2}, {{"Array", {1, 7}}, {"Sprite", {1, 40}}, {"Cache", {1, 1000}}}},  // Sprite 2 gone, 3 born
      {{2, 3}, {{"Sprite", {1, 40}}}},  // the first object 3 is taken as gone when its id returns
      {{0, 4}, {{"Sprite", {1, 40}}}},
      {{1, 1}, {{"Array", {1, 7}}}},
      {{4, 4}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(by_type(s, AllocTree::alive(s, c.range)), c.alive) << c.range.first + 1 << "-" << c.range.last + 1;
  // The allocated tree is unchanged by deaths.
  EXPECT_EQ(AllocTree::of(s, {0, 4}).total_num, 6);
  EXPECT_EQ(s.live_objects().live_count(), 1u);
}

// An update moves an object to another stack and size from its frame on; long lives (past the
// byte a lifetime usually takes) are told exactly.
TEST(LiveObjects, UpdatesAndLongLives) {
  FLMSession s("1");
  add_frame(s, 1, {alloc("10", "ByteArray", 64, 1) + "," + alloc("11", "ByteArray", 8, 1), "", ""});
  add_frame(s, 2, {"", "", R"({"time":0,"id":10,"size":4096,"stackid":2})"});
  for (int f = 3; f <= 400; ++f) add_frame(s, f, {"", f == 300 ? gone("11") : "", ""});

  AllocTree at1 = AllocTree::alive(s, {0, 0});
  ASSERT_EQ(at1.types.size(), 1u);
  EXPECT_EQ(at1.total_size, 72);
  AllocTree later = AllocTree::alive(s, {0, 298});  // frame 299: both alive, one grown
  EXPECT_EQ(later.total_size, 4096 + 8);
  ASSERT_EQ(later.types[0].stacks.size(), 2u);
  EXPECT_EQ(later.types[0].stacks[0].stackid, 2);
  AllocTree end = AllocTree::alive(s, {0, 399});  // 11 died in frame 300, 299 frames after its birth
  EXPECT_EQ(end.total_num, 1);
  EXPECT_EQ(end.total_size, 4096);
  EXPECT_EQ(AllocTree::alive(s, {0, 298}).total_num, 2);
}

// The growth of a leaking type shows bucket by bucket; a type whose objects die young stays flat.
TEST(LiveObjects, GrowthOfTheLargestTypes) {
  FLMSession s("1");
  int id = 0;
  for (int f = 1; f <= 64; ++f) {
    std::string leak = alloc(std::to_string(++id), "Listener", 32, 0);
    std::string young = alloc(std::to_string(++id), "Point", 16, 0);
    add_frame(s, f, {leak + "," + young, gone(std::to_string(id)), ""});
  }
  store::LiveGrowth g = store::LiveGrowth::of(s, 16, 5);
  ASSERT_EQ(g.types.size(), 1u);
  EXPECT_EQ(s.alloc_type(g.types[0].type), "Listener");
  EXPECT_EQ(g.types[0].bytes, (std::vector<std::int64_t>{16 * 32, 32 * 32, 48 * 32, 64 * 32}));
}

// The id table against a plain map, through growth, shrinking and Robin Hood moves.
TEST(LiveObjects, IdTableFollowsEveryIdThroughChurn) {
  LiveObjects live;
  std::unordered_map<std::uint64_t, std::uint64_t> model;
  std::mt19937_64 random(7);
  std::vector<std::uint64_t> ids;
  std::vector<std::uint32_t> birth, died;  // by ordinal: the frame of each, as the model has it
  std::uint64_t ordinal = 0;
  for (std::uint32_t frame = 0; frame < 2000; ++frame) {
    const std::uint32_t n = static_cast<std::uint32_t>(random() % 40);
    live.add_frame(frame, n);
    birth.resize(birth.size() + n, frame);
    died.resize(died.size() + n, LiveObjects::ALIVE);
    for (std::uint32_t i = 0; i < n; ++i, ++ordinal) {
      std::uint64_t id = (random() % 3 == 0) ? (random() >> 11) : ordinal * 8;  // addresses and odd ids
      if (model.count(id)) continue;  // reuse is covered above
      ASSERT_TRUE(live.track(id, ordinal, frame));
      model[id] = ordinal;
      ids.push_back(id);
    }
    // Grow for a while, then let most die.
    const std::size_t deaths = frame < 1000 ? n / 2 : n + 5;
    for (std::size_t d = 0; d < deaths && !ids.empty(); ++d) {
      std::size_t pick = random() % ids.size();
      std::uint64_t id = ids[pick];
      ids[pick] = ids.back();
      ids.pop_back();
      died[model.at(id)] = frame;
      ASSERT_TRUE(live.remove(id, frame));
      model.erase(id);
      ASSERT_FALSE(live.remove(id, frame));
    }
    ASSERT_EQ(live.live_count(), model.size());
    // Every entry still found after the table's shifts and resizes, not only at the end.
    if (frame % 50 == 0) {
      for (auto [id, ord] : model) ASSERT_EQ(live.ordinal_of(id), ord) << "frame " << frame;
    }
  }
  for (auto [id, ord] : model) ASSERT_EQ(live.ordinal_of(id), ord);
  // Each object's death, young or old, is told from its birth found again.
  for (std::uint64_t k = 0; k < ordinal; ++k) {
    ASSERT_EQ(live.birth_of(k), birth[k]) << "ordinal " << k;
    ASSERT_EQ(live.death(k, birth[k]), died[k]) << "ordinal " << k;
  }
  EXPECT_EQ(live.ordinal_of(~std::uint64_t(0) - 1), LiveObjects::NONE);
}

// Each lifetime a frame can hold is told back exactly: against a model, for objects dying young,
// at and past the byte's last lifetime (253 frames) and the long list's (65,532), and never, with
// frames that allocate nothing between them and long-lived objects of one group of ordinals mixed
// with short-lived ones. Asked while the session goes on as well as at its end.
TEST(LiveObjects, LifetimesAtAndPastTheirEscapes) {
  const std::int64_t cases[] = {0, 1, 2, 252, 253, 254, 255, 256, 1000, 65531, 65532, 65533, 65534, 70000, -1};
  constexpr std::uint32_t FRAMES = 70300;
  LiveObjects live;
  std::mt19937_64 random(11);
  struct Object {
    std::uint32_t birth;
    std::int64_t life;  // -1: never dies
  };
  std::vector<Object> objects;
  std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> dying;  // frame -> ordinals
  std::size_t next_case = 0;
  // Asked one by one, and in ordinal order as the range queries walk them: all of them, and from
  // places here and there with gaps.
  auto check = [&](std::uint32_t now) {
    LiveObjects::Deaths in_order(live), with_gaps(live);
    for (std::uint64_t o = 0; o < objects.size(); ++o) {
      const Object& ob = objects[o];
      const bool dead = ob.life >= 0 && ob.birth + ob.life <= now;
      const std::uint32_t want = dead ? ob.birth + static_cast<std::uint32_t>(ob.life) : LiveObjects::ALIVE;
      ASSERT_EQ(live.death(o, ob.birth), want) << "object " << o << " born " << ob.birth << " life " << ob.life
                                               << " asked at " << now;
      ASSERT_EQ(in_order.death(o, ob.birth), want) << "object " << o << " in order, asked at " << now;
      if (o % 7 != 3) {
        ASSERT_EQ(with_gaps.death(o, ob.birth), want) << "object " << o << " with gaps, asked at " << now;
      }
    }
  };
  for (std::uint32_t f = 0; f < FRAMES; ++f) {
    // Most frames allocate; some none, so that ages do not follow ordinals evenly.
    const std::uint32_t n = f < 300 ? static_cast<std::uint32_t>(random() % 5) : (random() % 8 == 0 ? 1 : 0);
    const std::uint64_t first = objects.size();
    live.add_frame(f, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::int64_t life = random() % 3 == 0 ? cases[next_case++ % std::size(cases)] : std::int64_t(random() % 400);
      objects.push_back({f, life});
      ASSERT_TRUE(live.track(1000000 + first + i, first + i, f));
      if (life >= 0 && f + life < FRAMES) dying[f + static_cast<std::uint32_t>(life)].push_back(first + i);
    }
    if (auto it = dying.find(f); it != dying.end()) {
      for (std::uint64_t o : it->second) ASSERT_TRUE(live.remove(1000000 + o, f));
      dying.erase(it);
    }
    if (f == 260 || f == 600 || f == 65700) check(f);
  }
  check(FRAMES - 1);
  EXPECT_EQ(live.allocations(), objects.size());
}

// Allocation sites are numbered in the order they first come, however many there are: types
// alike in length and ending (as one program's names are), and stack ids near and far apart.
TEST(LiveObjects, SitesAreNumberedByTheirFirstAllocation) {
  FLMSession s("0");
  std::map<std::pair<std::string, std::int64_t>, std::uint32_t> model;
  std::vector<std::pair<std::string, std::int64_t>> order;
  std::mt19937_64 random(5);
  std::vector<std::uint32_t> expected;
  for (int frame = 0; frame < 60; ++frame) {
    Frame f;
    expected.clear();
    for (int i = 0; i < 200; ++i) {
      const std::string type = "pkg" + std::to_string(100 + random() % 40) + "::Entity";
      const std::int64_t stack = (random() % 2) ? std::int64_t(random() % 30) : std::int64_t(random() % 2000000000);
      auto [it, added] = model.try_emplace({type, stack}, static_cast<std::uint32_t>(order.size()));
      if (added) order.emplace_back(type, stack);
      expected.push_back(it->second);
      f.news += (f.news.empty() ? "" : ",") + alloc(std::to_string(frame * 1000 + i), type.c_str(), 8, int(stack));
    }
    add_frame(s, frame, f);
    std::vector<std::uint32_t> got;
    s.for_each_alloc(FrameRange{std::size_t(frame), std::size_t(frame)},
                     [&](std::uint32_t site, std::int64_t) { got.push_back(site); });
    ASSERT_EQ(got, expected) << "frame " << frame;
  }
  ASSERT_EQ(s.alloc_site_count(), order.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(s.alloc_type(s.alloc_site(i).type), order[i].first);
    EXPECT_EQ(s.alloc_site(i).stackid, order[i].second);
  }
}
