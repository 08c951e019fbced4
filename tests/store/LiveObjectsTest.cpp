// Objects still alive: allocations followed by id through updates to their deletion.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <tuple>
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

ingest::Record frame_record(int id, const Frame& f) {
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
  EXPECT_TRUE(parser.parse(json, r, &error)) << error << ": " << json;
  return r;
}

void add_frame(FLMSession& s, int id, const Frame& f) { s.receive_frame_data(frame_record(id, f)); }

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

// A loader may append the allocations and the objects' lives on a thread of their own beside
// the rest of each frame, or the lives and the allocations' sites on two: the session answers as
// the one that took each frame whole. Frames with
// ids reused while alive, deletions and updates of unknown ids, an update of an object born in
// the same frame and of one born long before, lists whose times are out of order or equal across
// the lists, and churn through long lives.
TEST(LiveObjects, ObjectsAppendedApartAnswerAsThoseAppendedWithTheirFrame) {
  std::vector<ingest::Record> records;
  auto add = [&](const Frame& f) { records.push_back(frame_record(int(records.size()) + 1, f)); };
  const std::string upd1 = R"({"time":5,"id":1,"size":300,"stackid":3})";
  add({alloc("1", "Array", 100, 1, 1) + "," + alloc("2", "Sprite", 40, 2, 2) + "," + alloc("4294967301.0", "Cache", 8, 0, 3),
       "", upd1});
  // Out of time order within a list; the id 2 dies and is taken again in the frame.
  add({alloc("2", "Array", 7, 1, 20) + "," + alloc("3", "Point", 16, 2, 4), gone("2", 10) + "," + gone("999", 1),
       R"({"time":30,"id":3,"size":64,"stackid":1})"});
  // Equal times across the three lists, an update and a deletion of ids never seen, a reuse.
  add({alloc("5", "Point", 16, 1, 7) + "," + alloc("3", "Point", 16, 2, 7), gone("5", 7) + "," + gone("77", 7),
       R"({"time":7,"id":5,"size":32,"stackid":2},{"time":7,"id":88,"size":1,"stackid":1})"});
  std::mt19937_64 random(5);
  std::vector<std::uint64_t> alive;
  std::uint64_t next_id = 100;
  for (int f = 0; f < 700; ++f) {
    Frame frame;
    for (int i = 0, n = int(random() % 12); i < n; ++i) {
      if (!frame.news.empty()) frame.news += ",";
      const char* types[] = {"Array", "Point", "Sprite", "flash.events::Event"};
      frame.news += alloc(std::to_string(next_id), types[random() % 4], int(8 + random() % 500), int(random() % 6), i);
      alive.push_back(next_id++);
    }
    for (int i = 0, n = int(random() % 12); i < n && !alive.empty(); ++i) {
      // Mostly the young; now and then one that lived long.
      const std::size_t pick = random() % 4 ? alive.size() - 1 - random() % std::min<std::size_t>(alive.size(), 20)
                                            : random() % alive.size();
      if (!frame.deletes.empty()) frame.deletes += ",";
      frame.deletes += gone(std::to_string(alive[pick]), 20 + i);
      alive.erase(alive.begin() + std::ptrdiff_t(pick));
    }
    if (!alive.empty() && random() % 3 == 0)
      frame.updates = R"({"time":40,"id":)" + std::to_string(alive[random() % alive.size()]) +
                      R"(,"size":)" + std::to_string(8 + random() % 900) + R"(,"stackid":)" +
                      std::to_string(random() % 8) + "}";
    add(frame);
  }
  add({alloc("1", "Array", 1, 1, 1), "", upd1});  // the id of frame 1's object, alive all along

  FLMSession whole("1"), apart("1"), parted("1");
  for (const ingest::Record& r : records) whole.receive_frame_data(r);
  // Apart: the objects on a thread of their own, each record once the rest of it is in.
  apart.leave_out_objects();
  {
    std::atomic<std::size_t> appended{0};
    std::thread objects([&] {
      for (std::size_t i = 0; i < records.size(); ++i) {
        while (appended.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        apart.append_objects(records[i]);
      }
    });
    for (const ingest::Record& r : records) {
      apart.receive_frame_data(r);
      appended.fetch_add(1, std::memory_order_release);
    }
    objects.join();
  }
  // Parted: the lives on one thread, the sites on another behind it, with the lives' requests.
  parted.leave_out_objects();
  {
    std::vector<std::vector<FLMSession::SiteRequest>> requests(records.size());
    std::atomic<std::size_t> appended{0}, lived{0};
    std::thread lives([&] {
      for (std::size_t i = 0; i < records.size(); ++i) {
        while (appended.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        parted.append_lives(records[i], requests[i]);
        lived.fetch_add(1, std::memory_order_release);
      }
    });
    std::thread sites([&] {
      for (std::size_t i = 0; i < records.size(); ++i) {
        while (lived.load(std::memory_order_acquire) <= i) std::this_thread::yield();
        parted.append_sites(records[i], requests[i]);
      }
    });
    for (const ingest::Record& r : records) {
      parted.receive_frame_data(r);
      appended.fetch_add(1, std::memory_order_release);
    }
    lives.join();
    sites.join();
    parted.finish_objects();
  }

  const std::size_t frames = whole.frame_count();
  using Object = std::tuple<std::size_t, std::uint64_t, std::uint32_t, std::int64_t, std::uint32_t>;
  auto objects_of = [&](const FLMSession& s, std::size_t as_of) {
    std::vector<Object> out;
    s.for_each_object({0, frames - 1}, as_of, [&](std::size_t k, std::uint64_t o, std::uint32_t site, std::int64_t size) {
      out.emplace_back(k, o, site, size, s.live_objects().death(o, static_cast<std::uint32_t>(k)));
    });
    return out;
  };
  for (const FLMSession* other : {&apart, &parted}) {
    SCOPED_TRACE(other == &apart ? "apart" : "parted");
    ASSERT_EQ(other->frame_count(), frames);
    ASSERT_EQ(other->alloc_type_count(), whole.alloc_type_count());
    for (std::uint32_t t = 0; t < whole.alloc_type_count(); ++t) EXPECT_EQ(other->alloc_type(t), whole.alloc_type(t));
    ASSERT_EQ(other->alloc_site_count(), whole.alloc_site_count());
    for (std::uint32_t i = 0; i < whole.alloc_site_count(); ++i) {
      EXPECT_EQ(other->alloc_site(i).type, whole.alloc_site(i).type) << "site " << i;
      EXPECT_EQ(other->alloc_site(i).stackid, whole.alloc_site(i).stackid) << "site " << i;
    }
    for (std::size_t as_of : {std::size_t(0), std::size_t(1), std::size_t(2), frames / 2, frames - 1})
      EXPECT_EQ(objects_of(*other, as_of), objects_of(whole, as_of)) << "as of frame " << as_of;
    EXPECT_EQ(other->live_objects().live_count(), whole.live_objects().live_count());
    EXPECT_EQ(other->sums({0, frames - 1}).alloc_bytes, whole.sums({0, frames - 1}).alloc_bytes);
    for (std::size_t k = 0; k < frames; ++k) EXPECT_EQ(other->frame(k).alloc_count, whole.frame(k).alloc_count);
  }
  // Equal times: frame 3 allocates object 5, then updates it, then deletes it, as the lists' order has it.
  const std::vector<Object> third = objects_of(whole, 2);
  auto five = std::find_if(third.begin(), third.end(), [](const Object& o) { return std::get<0>(o) == 2; });
  ASSERT_NE(five, third.end());
  EXPECT_EQ(std::get<3>(*five), 32);
  EXPECT_EQ(std::get<4>(*five), 2u);
  EXPECT_GT(whole.live_objects().allocations(), 3000u);
  EXPECT_TRUE(whole.live_objects().has_updates());
}
