// Generated streams: deterministic per seed, valid AMF3, and framed as the profiler will see them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ingest/FLMReader.h"
#include "ingest/RecordParser.h"
#include "sys/MemorySource.h"
#include "tests/tools/CheckDecoder.h"
#include "tools/feed/StreamGenerator.h"

using feed::FeedProfile;
using feed::FrameExpectation;
using feed::StreamGenerator;
using feedtest::CheckDecoder;
using feedtest::CheckValue;

namespace {

FeedProfile light() {
  FeedProfile p;
  p.spans = 6;
  p.samples = 3;
  p.allocs = 5;
  return p;
}

FeedProfile branchy(FeedProfile p) {
  p.branchy = true;
  return p;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A timed metric as the profiler keeps it while building a frame.
struct Timed {
  std::int64_t delta, span;
};

// An object id as a player sends it: a number, whatever its size, that holds a whole value.
std::int64_t object_id(const CheckValue& v) {
  EXPECT_EQ(v.kind, CheckValue::Kind::DOUBLE);
  EXPECT_EQ(v.d, std::floor(v.d));
  EXPECT_GT(v.d, 0);
  return std::int64_t(v.d);
}

// Reads a stream back the way the profiler frames it and checks it against what the generator
// says it sent: totals, counts, clean nesting, and ids that the stream defines.
void check_stream(const FeedProfile& profile, std::uint64_t seed, int frames) {
  std::vector<FrameExpectation> sent;
  auto bytes = StreamGenerator::generate(profile, seed, frames, &sent);
  ASSERT_EQ(int(sent.size()), frames);

  CheckDecoder in(bytes);
  FrameExpectation got;
  std::vector<Timed> timed;
  std::set<std::string> mem_keys;
  std::size_t names = 0, stacks = 0;
  std::vector<std::int64_t> used_methods, used_stacks;
  std::set<std::int64_t> live;
  int closed = 0;
  std::int64_t offset = 0, as_time = 0, ticks = 0, highest_id = 0;
  bool first = true, after_event = false, any_slow = false;
  const double period = 1e6 / profile.fps;
  while (!in.at_end()) {
    CheckValue m = in.read();
    ASSERT_EQ(m.kind, CheckValue::Kind::MAP);
    ASSERT_EQ(m.at("name").kind, CheckValue::Kind::TEXT);
    const std::string& name = m.at("name").text;
    if (first) {
      EXPECT_EQ(name, ".swf.name");
      EXPECT_EQ(m.at("value").text, profile.swf_name);
      first = false;
    }
    if (name == ".swf.rate") {
      EXPECT_EQ(m.at("value").i, std::llround(1e6 / profile.fps));
    }
    if (m.has("delta")) {
      std::int64_t delta = m.at("delta").i;
      std::int64_t span = m.has("span") ? m.at("span").i : 0;
      ASSERT_GE(delta, 0);
      got.total += delta;
      ++got.timed;
      // Children end before their parent, so walking back never takes more than the span.
      std::int64_t self = span, remaining = span - delta;
      for (auto p = timed.rbegin(); p != timed.rend() && remaining > 0; ++p) {
        if (remaining >= p->delta) self -= p->delta;
        else if (remaining >= p->span) self -= p->span;
        remaining -= p->delta;
      }
      EXPECT_GE(self, 0) << name << " in frame " << closed;
      EXPECT_LE(span, got.total) << name << " in frame " << closed;
      timed.push_back({delta, span});
      // Script time as the profiler counts it: the .as. metrics, and whatever follows an event.
      if (after_event || starts_with(name, ".as.")) got.as_time += self;
      after_event = name == ".as.event";
    } else {
      EXPECT_FALSE(m.has("span"));
    }
    if (starts_with(name, ".mem.")) mem_keys.insert(name.substr(5));
    if (name == ".player.cpu") {
      got.has_cpu = true;
      EXPECT_EQ(m.at("value").kind, CheckValue::Kind::DOUBLE);
      EXPECT_GE(m.at("value").d, 0.0);
      EXPECT_LE(m.at("value").d, 1.0);
    }
    if (name == ".trace") ++got.traces;
    if (name == ".sampler.methodNameMap") {
      const std::string& b = m.at("value").text;
      ASSERT_EQ(m.at("value").kind, CheckValue::Kind::BYTES);
      ASSERT_EQ(b.back(), '\0');
      for (char c : b) got.method_names += c == '\0';
    }
    if (name == ".sampler.sample") {
      ++got.samples;
      const CheckValue& s = m.at("value");
      EXPECT_GE(s.at("numticks").i, 1);
      got.ticks += s.at("numticks").i;
      const auto& stack = s.at("callstack").list;
      EXPECT_GE(int(stack.size()), profile.depth_min);
      EXPECT_LE(int(stack.size()), profile.depth_max);
      for (const auto& id : stack) used_methods.push_back(id.i);
    }
    if (name == ".memory.stackIdMap") {
      const auto& flat = m.at("value").list;
      for (std::size_t k = 0; k < flat.size(); k += std::size_t(flat[k].i) + 1) {
        ++got.stacks;
        for (std::int64_t j = 1; j <= flat[k].i; ++j) used_methods.push_back(flat.at(k + j).i);
      }
    }
    if (name == ".memory.newObject") {
      ++got.new_objects;
      const CheckValue& a = m.at("value");
      EXPECT_TRUE(starts_with(a.at("type").text, "[class ") || starts_with(a.at("type").text, "[object "));
      EXPECT_GT(a.at("size").i, 0);
      used_stacks.push_back(a.at("stackid").i);
      std::int64_t id = object_id(a.at("id"));
      highest_id = std::max(highest_id, id);
      EXPECT_TRUE(live.insert(id).second) << id;
    }
    if (name == ".memory.deleteObject") {
      ++got.deleted_objects;
      EXPECT_EQ(live.erase(object_id(m.at("value").at("id"))), 1u);
    }
    if (name == ".memory.updateObject") {
      ++got.updated_objects;
      EXPECT_EQ(live.count(object_id(m.at("value").at("id"))), 1u);
    }
    if (name == ".enter") {
      ASSERT_LT(closed, frames);
      const FrameExpectation& want = sent[closed];
      names += got.method_names;
      stacks += got.stacks;
      // Names and stacks may come after their first use, but within the frame.
      for (auto id : used_methods) EXPECT_TRUE(id >= 1 && std::size_t(id) <= names) << id;
      for (auto id : used_stacks) EXPECT_LE(std::size_t(id), stacks);
      used_methods.clear();
      used_stacks.clear();
      EXPECT_EQ(want.id, closed);
      EXPECT_EQ(want.offset, offset);
      EXPECT_EQ(want.total, got.total) << "frame " << closed;
      EXPECT_EQ(want.timed, got.timed);
      EXPECT_EQ(want.samples, got.samples);
      EXPECT_LE(want.samples, profile.samples);
      EXPECT_EQ(want.ticks, got.ticks);
      EXPECT_EQ(want.as_time, got.as_time) << "frame " << closed;
      EXPECT_GE(want.new_objects, profile.allocs);
      EXPECT_EQ(want.new_objects, got.new_objects);
      EXPECT_EQ(want.deleted_objects, got.deleted_objects);
      EXPECT_EQ(want.updated_objects, got.updated_objects);
      EXPECT_EQ(want.method_names, got.method_names);
      EXPECT_EQ(want.stacks, got.stacks);
      EXPECT_EQ(want.traces, got.traces);
      EXPECT_EQ(want.mem_keys, int(mem_keys.size()));
      if (profile.all_mem) {
        EXPECT_EQ(mem_keys.size(), 11u);
      }
      EXPECT_TRUE(got.has_cpu);
      // A frame lasts its time at the frame rate; a slow one runs well past it, and the next
      // frames keep their pace from where it ended.
      if (want.slow == feed::SlowCause::NONE) {
        EXPECT_GE(double(got.total), std::floor(period)) << "frame " << closed;
        EXPECT_LE(double(got.total), std::ceil(period)) << "frame " << closed;
      } else {
        any_slow = true;
        EXPECT_GT(double(got.total), 1.3 * period) << "frame " << closed;
      }
      as_time += got.as_time;
      ticks += got.ticks;
      offset += got.total;
      got = FrameExpectation();
      timed.clear();
      mem_keys.clear();
      ++closed;
    }
  }
  EXPECT_EQ(closed, frames);
  // Without a slow frame, the frames add up to the stream's wall time at its frame rate.
  if (!any_slow) {
    EXPECT_EQ(offset, std::llround(frames * 1e6 / profile.fps));
  }
  // The sampler ticks once per millisecond of script, carrying what is left into the next frame.
  if (profile.samples > 0) {
    EXPECT_EQ(ticks, as_time / 1000);
  }
  // Ids are addresses, which pass 2^31 soon.
  if (profile.allocs > 0 && frames >= 60) {
    EXPECT_GT(highest_id, std::int64_t(1) << 31);
  }
  // A real player's stream keeps referring back: a handful of message shapes for the whole stream.
  EXPECT_LE(in.traits(), 8u);
}

}  // namespace

TEST(StreamGenerator, SameSeedSameBytesOtherSeedOtherBytes) {
  struct Case {
    std::string what;
    FeedProfile profile;
  };
  const std::vector<Case> cases = {{"light", light()},
                                   {"heavy", FeedProfile::heavy()},
                                   {"branchy light", branchy(light())},
                                   {"branchy heavy", branchy(FeedProfile::heavy())}};
  for (const auto& c : cases) {
    auto a = StreamGenerator::generate(c.profile, 7, 30);
    EXPECT_EQ(a, StreamGenerator::generate(c.profile, 7, 30)) << c.what;
    EXPECT_NE(a, StreamGenerator::generate(c.profile, 8, 30)) << c.what;
  }
}

TEST(StreamGenerator, FrameByFrameEqualsTheWholeStream) {
  StreamGenerator gen(light(), 3);
  std::vector<std::uint8_t> joined;
  for (int i = 0; i < 10; ++i) {
    auto part = gen.next_frame();
    joined.insert(joined.end(), part.begin(), part.end());
  }
  EXPECT_EQ(joined, StreamGenerator::generate(light(), 3, 10));
  EXPECT_EQ(gen.sent().size(), 10u);
}

TEST(StreamGenerator, StreamsReadBackAsWhatWasSent) {
  struct Case {
    std::string what;
    FeedProfile profile;
    std::uint64_t seed;
    int frames;
  };
  FeedProfile slow = light();
  slow.fps = 24;
  FeedProfile idle = light();
  idle.spans = 0;
  idle.samples = 0;
  idle.allocs = 0;
  FeedProfile deep = light();
  deep.depth_min = deep.depth_max = 40;
  FeedProfile flat = light();
  flat.depth_min = flat.depth_max = 1;
  FeedProfile wide = light();
  wide.depth_min = 1;
  wide.depth_max = 64;
  FeedProfile often = light();
  often.slow_every = 8;
  FeedProfile deep_often = deep;
  deep_often.slow_every = 6;
  FeedProfile slow_often = slow;
  slow_often.slow_every = 5;
  const std::vector<Case> cases = {
      {"light", light(), 1, 120},
      {"heavy", FeedProfile::heavy(), 2, 60},
      {"24 fps", slow, 3, 50},
      {"nothing but frames", idle, 4, 20},
      {"deep stacks", deep, 5, 20},
      {"one call deep", flat, 6, 20},
      {"1 to 64 calls deep", wide, 7, 60},
      {"branchy light", branchy(light()), 8, 60},
      {"branchy heavy", branchy(FeedProfile::heavy()), 9, 30},
      {"branchy deep stacks", branchy(deep), 10, 20},
      {"slow frames every few frames", often, 11, 200},
      {"branchy, slow frames", branchy(often), 12, 120},
      {"deep stacks, slow frames", deep_often, 13, 60},
      {"24 fps, slow frames", slow_often, 14, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check_stream(c.profile, c.seed, c.frames);
  }
}

TEST(StreamGenerator, ShowsTheQuirksOfRealStreams) {
  // Over a short stream, every kind of message and every oddity a real player shows turns up.
  auto bytes = StreamGenerator::generate(FeedProfile::heavy(), 11, 40);
  CheckDecoder in(bytes);
  std::size_t names = 0, stacks = 0;
  std::set<std::string> seen;
  while (!in.at_end()) {
    CheckValue m = in.read();
    const std::string& name = m.at("name").text;
    seen.insert(name);
    if (m.has("value") && m.has("span")) seen.insert("spanValue");
    if (name == ".sampler.methodNameMap")
      for (char c : m.at("value").text) names += c == '\0';
    if (name == ".sampler.sample")
      for (const auto& id : m.at("value").at("callstack").list)
        if (std::size_t(id.i) > names) seen.insert("name after its sample");
    if (name == ".memory.stackIdMap")
      for (std::size_t k = 0, n = m.at("value").list.size(); k < n; k += std::size_t(m.at("value").list[k].i) + 1) ++stacks;
    if (name == ".memory.newObject") {
      std::int64_t id = m.at("value").at("stackid").i;
      if (id == 0) seen.insert("no stack");
      if (std::size_t(id) > stacks) seen.insert("stack defined later");
    }
  }
  for (const char* want : {".swf.name", ".swf.rate", ".enter", ".exit", ".gc.Reap", ".tlm.doplay", ".as.event",
                           ".player.cpu", ".trace", ".memory.newObject", ".memory.deleteObject",
                           ".memory.updateObject", ".memory.stackIdMap", ".sampler.methodNameMap", "spanValue",
                           "name after its sample", "no stack", "stack defined later"})
    EXPECT_TRUE(seen.count(want)) << want;
  for (const char* category : {".as.", ".gc.", ".rend.", ".network.", ".swf."}) {
    bool any = false;
    for (const auto& n : seen) any |= starts_with(n, category) && n != ".swf.name" && n != ".swf.rate";
    EXPECT_TRUE(any) << category;
  }
}

namespace {

// The call stacks of a stream, outermost call first, as names.
struct Stacks {
  std::vector<std::string> names;               // id - 1 -> name
  std::vector<std::vector<std::int64_t>> samples;
  std::vector<std::vector<std::int64_t>> allocations;  // of .memory.stackIdMap
};

Stacks read_stacks(const std::vector<std::uint8_t>& bytes) {
  Stacks out;
  CheckDecoder in(bytes, false);
  while (!in.at_end()) {
    CheckValue m = in.read();
    const std::string& name = m.at("name").text;
    if (name == ".sampler.methodNameMap") {
      const std::string& b = m.at("value").text;
      for (std::size_t at = 0, end; (end = b.find('\0', at)) != std::string::npos; at = end + 1)
        out.names.push_back(b.substr(at, end - at));
    } else if (name == ".sampler.sample") {
      auto& stack = out.samples.emplace_back();
      const auto& list = m.at("value").at("callstack").list;
      for (auto id = list.rbegin(); id != list.rend(); ++id) stack.push_back(id->i);
    } else if (name == ".memory.stackIdMap") {
      const auto& flat = m.at("value").list;
      for (std::size_t k = 0; k < flat.size(); k += std::size_t(flat[k].i) + 1) {
        auto& stack = out.allocations.emplace_back();
        for (std::int64_t j = flat[k].i; j >= 1; --j) stack.push_back(flat.at(k + std::size_t(j)).i);
      }
    }
  }
  return out;
}

}  // namespace

TEST(StreamGenerator, StacksWalkAProgramsCallGraph) {
  // Over minutes of a busy player, a real program's sampler hits a few thousand call paths
  // again and again; the branchy shape makes nearly every sample a new path. The heavy
  // profile's samples (as many as its script time calls for), with little else around them:
  FeedProfile heavy = FeedProfile::heavy();
  heavy.allocs = 2;
  heavy.all_mem = false;
  heavy.slow_every = 0;
  const int minute = 3600, minutes = 3 * minute;
  std::vector<FrameExpectation> sent;
  Stacks model = read_stacks(StreamGenerator::generate(heavy, 1, minutes, &sent));
  Stacks worst = read_stacks(StreamGenerator::generate(branchy(heavy), 1, minutes));
  std::size_t sampled = 0;
  for (const auto& f : sent) sampled += std::size_t(f.samples);
  ASSERT_EQ(model.samples.size(), sampled);
  // A heavy player's script keeps the sampler busy in every frame.
  EXPECT_GT(sampled, std::size_t(minutes) * 3);
  const auto distinct = [](const Stacks& s) {
    return std::set<std::vector<std::int64_t>>(s.samples.begin(), s.samples.end()).size();
  };
  const std::size_t paths = distinct(model);
  EXPECT_GE(paths, 1000u);
  EXPECT_LE(paths, 10000u);
  EXPECT_GT(distinct(worst), 10 * paths);

  // Names as a player gives them: package::Class/method(), the program's own and the player's,
  // each announced once.
  const std::regex method_name(
      R"([a-z][a-z0-9]*(\.[a-z][a-z0-9]*)*::[A-Z][A-Za-z0-9]*/((get|set) )?[a-z][A-Za-z0-9]*\(\))");
  std::set<std::string> unique(model.names.begin(), model.names.end());
  EXPECT_EQ(unique.size(), model.names.size());
  for (const auto& n : model.names) EXPECT_TRUE(std::regex_match(n, method_name)) << n;
  for (const char* package : {"flash.", "com.demo"}) {
    auto in_package = [&](const std::string& n) { return starts_with(n, package); };
    EXPECT_TRUE(std::any_of(model.names.begin(), model.names.end(), in_package)) << package;
  }
  const auto name_of = [&](std::int64_t id) { return model.names.at(std::size_t(id - 1)); };

  // A few event handlers at the top, most samples in the frame handler; hot methods and rare
  // ones; stacks of allocations come from the same program.
  std::map<std::int64_t, int> outermost, calls;
  for (const auto& stack : model.samples) {
    ++outermost[stack.front()];
    for (auto id : stack) ++calls[id];
  }
  EXPECT_LE(outermost.size(), 8u);
  int busiest = 0;
  for (const auto& [id, n] : outermost) {
    EXPECT_NE(name_of(id).find("/on"), std::string::npos) << name_of(id);
    busiest = std::max(busiest, n);
  }
  EXPECT_GT(busiest, int(model.samples.size()) / 2);
  EXPECT_GT(calls.size(), 200u);
  const auto rare = std::count_if(calls.begin(), calls.end(), [&](auto& c) { return c.second < minute / 10; });
  EXPECT_GT(rare, 50);
  ASSERT_FALSE(model.allocations.empty());
  for (const auto& stack : model.allocations) {
    EXPECT_GE(int(stack.size()), heavy.depth_min);
    EXPECT_LE(int(stack.size()), heavy.depth_max);
    EXPECT_TRUE(outermost.count(stack.front())) << name_of(stack.front());
  }
}

namespace {

// What one frame of a stream shows, read back: enough to tell why it was slow.
struct FrameView {
  std::int64_t total = 0;
  std::map<std::string, std::int64_t> longest_span;  // by metric name
  std::int64_t parse_bytes = 0;
  std::string event_type;
  std::map<std::string, int> new_by_type;
  std::map<std::string, std::set<std::int64_t>> stacks_by_type;
  std::map<std::int64_t, std::int64_t> ticks_by_innermost;  // method id -> ticks
  std::int64_t ticks = 0;
};

std::vector<FrameView> read_frames(const std::vector<std::uint8_t>& bytes, std::vector<std::string>* names = nullptr) {
  std::vector<FrameView> out(1);
  CheckDecoder in(bytes, false);
  while (!in.at_end()) {
    CheckValue m = in.read();
    const std::string& name = m.at("name").text;
    FrameView& f = out.back();
    if (m.has("delta")) f.total += m.at("delta").i;
    if (m.has("span")) f.longest_span[name] = std::max(f.longest_span[name], m.at("span").i);
    if (name == ".swf.parse" && m.has("value")) f.parse_bytes = std::max(f.parse_bytes, m.at("value").i);
    if (name == ".as.event" && m.has("value")) f.event_type = m.at("value").text;
    if (name == ".memory.newObject") {
      const CheckValue& a = m.at("value");
      ++f.new_by_type[a.at("type").text];
      f.stacks_by_type[a.at("type").text].insert(a.at("stackid").i);
    }
    if (name == ".sampler.sample") {
      const CheckValue& s = m.at("value");
      f.ticks += s.at("numticks").i;
      f.ticks_by_innermost[s.at("callstack").list.front().i] += s.at("numticks").i;
    }
    if (names && name == ".sampler.methodNameMap") {
      const std::string& b = m.at("value").text;
      for (std::size_t at = 0, end; (end = b.find('\0', at)) != std::string::npos; at = end + 1)
        names->push_back(b.substr(at, end - at));
    }
    if (name == ".enter") out.emplace_back();
  }
  out.pop_back();
  return out;
}

}  // namespace

TEST(StreamGenerator, SlowFramesEachHaveACauseToFind) {
  // Now and then a frame runs long, each time for one cause that the profiler's figures show:
  // the time lands in one category, in one activity, and for script in one function.
  for (bool branchy_stacks : {false, true}) {
    SCOPED_TRACE(branchy_stacks ? "branchy" : "program model");
    FeedProfile p = light();
    p.branchy = branchy_stacks;
    p.slow_every = 30;
    std::vector<FrameExpectation> sent;
    std::vector<std::string> names;
    const auto frames = read_frames(StreamGenerator::generate(p, 21, 900, &sent), &names);
    ASSERT_EQ(frames.size(), sent.size());
    const double period = 1e6 / p.fps;
    auto innermost_name = [&](std::int64_t id) { return names.at(std::size_t(id - 1)); };
    std::map<feed::SlowCause, int> seen;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      const FrameView& f = frames[k];
      const FrameExpectation& want = sent[k];
      SCOPED_TRACE("frame " + std::to_string(k));
      if (want.slow == feed::SlowCause::NONE) {
        EXPECT_LT(double(f.total), 1.1 * period);
        continue;
      }
      ++seen[want.slow];
      EXPECT_GT(double(f.total), 1.3 * period);
      auto longest = [&](const char* name) {
        auto it = f.longest_span.find(name);
        return it == f.longest_span.end() ? 0.0 : double(it->second);
      };
      // The script's ticks of the slow work land in one function of its own.
      auto hot_function = [&]() {
        std::int64_t best = 0, id = 0;
        for (auto [method, ticks] : f.ticks_by_innermost)
          if (ticks > best) best = ticks, id = method;
        EXPECT_GT(2 * best, f.ticks);
        return id ? innermost_name(id) : std::string();
      };
      switch (want.slow) {
        case feed::SlowCause::GC_PAUSE: EXPECT_GT(longest(".gc.Collect"), period); break;
        case feed::SlowCause::SWF_PARSE:
          EXPECT_GT(longest(".swf.parse"), period);
          EXPECT_GE(f.parse_bytes, 2 * 1024 * 1024);
          break;
        case feed::SlowCause::LONG_HANDLER:
          EXPECT_GT(longest(".as.event"), period);
          EXPECT_EQ(f.event_type, "mouseDown");
          EXPECT_GT(double(want.as_time), period);
          EXPECT_EQ(hot_function(), "com.demo.ui::InventoryPanel/sortItems()");
          break;
        case feed::SlowCause::ALLOCATION_BURST: {
          EXPECT_GT(double(want.as_time), period);
          EXPECT_EQ(hot_function(), "com.demo.world::Level/buildNavMesh()");
          // Many objects of one type from one stack.
          EXPECT_GE(f.new_by_type.at("[object NavNode]"), 10 * p.allocs);
          EXPECT_EQ(f.stacks_by_type.at("[object NavNode]").size(), 1u);
          break;
        }
        case feed::SlowCause::NONE: break;
      }
    }
    for (auto cause : {feed::SlowCause::GC_PAUSE, feed::SlowCause::SWF_PARSE, feed::SlowCause::LONG_HANDLER,
                       feed::SlowCause::ALLOCATION_BURST})
      EXPECT_GE(seen[cause], 3) << int(cause);
  }
  // A profile without the work for them has no slow frames, and the sampler nothing to sample.
  FeedProfile idle = light();
  idle.spans = idle.samples = idle.allocs = 0;
  idle.slow_every = 5;
  std::vector<FrameExpectation> sent;
  StreamGenerator::generate(idle, 3, 100, &sent);
  for (const auto& f : sent) EXPECT_EQ(f.slow, feed::SlowCause::NONE);
}

TEST(StreamGenerator, MostObjectsDieYoungAndTwoTypesLeak) {
  // Ten minutes of a light player, read back as the profiler's live-object table would be.
  FeedProfile p = light();
  const int frames = 36000;
  auto bytes = StreamGenerator::generate(p, 5, frames);
  CheckDecoder in(bytes, false);
  struct Alive {
    std::string type;
    int born;
  };
  std::map<std::int64_t, Alive> live;
  std::map<std::string, std::set<std::int64_t>> stacks;
  std::vector<int> lifetimes;
  std::map<std::string, std::vector<int>> live_by_minute;  // type -> live count at each minute's end
  int frame = 0;
  std::int64_t first_total_kb = -1, total_kb = 0, leaked_bytes = 0;
  while (!in.at_end()) {
    CheckValue m = in.read();
    const std::string& name = m.at("name").text;
    if (name == ".memory.newObject") {
      const CheckValue& a = m.at("value");
      ASSERT_TRUE(live.emplace(std::int64_t(a.at("id").d), Alive{a.at("type").text, frame}).second);
      stacks[a.at("type").text].insert(a.at("stackid").i);
      if (a.at("type").text == "[object CacheEntry]" || a.at("type").text == "[object ScoreListener]")
        leaked_bytes += a.at("size").i;
    } else if (name == ".mem.total") {
      total_kb = m.at("value").i;
      if (first_total_kb < 0) first_total_kb = total_kb;
    } else if (name == ".memory.deleteObject") {
      auto it = live.find(std::int64_t(m.at("value").at("id").d));
      ASSERT_NE(it, live.end());
      lifetimes.push_back(frame - it->second.born);
      live.erase(it);
    } else if (name == ".enter" && ++frame % 3600 == 0) {
      std::map<std::string, int> count;
      for (const auto& [id, o] : live) ++count[o.type];
      for (const auto& [type, n] : count) live_by_minute[type].resize(std::size_t(frame / 3600 - 1)), live_by_minute[type].push_back(n);
    }
  }
  ASSERT_EQ(frame, frames);
  // Most objects are gone within a few frames.
  std::sort(lifetimes.begin(), lifetimes.end());
  ASSERT_FALSE(lifetimes.empty());
  EXPECT_LE(lifetimes[lifetimes.size() / 2], 3);
  // The leaking types grow every minute, each from the one stack that makes them; the others
  // stay level once their long-lived objects have settled.
  for (const char* leak : {"[object CacheEntry]", "[object ScoreListener]"}) {
    const auto& counts = live_by_minute.at(leak);
    ASSERT_EQ(counts.size(), 10u) << leak;
    for (std::size_t k = 1; k < counts.size(); ++k) EXPECT_GT(counts[k], counts[k - 1]) << leak;
    EXPECT_EQ(stacks.at(leak).size(), 1u) << leak;
    EXPECT_NE(*stacks.at(leak).begin(), 0) << leak;
  }
  for (const auto& [type, counts] : live_by_minute) {
    // From minute five to ten a leak about doubles; any other type only wavers.
    if (type == "[object CacheEntry]" || type == "[object ScoreListener]") EXPECT_GT(5 * counts.back(), 9 * counts[4]);
    else EXPECT_LT(counts.back(), 2 * counts[4] + 50) << type;
  }
  // The player's total memory grows by what leaked, give or take its wandering.
  EXPECT_NEAR(double(total_kb - first_total_kb), double(leaked_bytes) / 1024, 4000);
  EXPECT_GT(leaked_bytes, 8 * 1024 * 1024);
}

TEST(StreamGenerator, TheProfilersReaderCountsTheScriptTimeTheSamplerFollowed) {
  // The profiler's own reader over the stream: each frame's ActionScript category is the script
  // time the generator ticked for, and its samples carry those ticks.
  for (FeedProfile p : {light(), FeedProfile::heavy(), branchy(light())}) {
    p.slow_every = 25;
    std::vector<FrameExpectation> sent;
    auto bytes = StreamGenerator::generate(p, 17, 300, &sent);
    sys::MemorySource src(bytes);
    ingest::RecordParser parser;
    std::size_t k = 0;
    std::int64_t as = 0, ticks = 0;
    ingest::FLMReader reader(src, 0, [&](std::string&& json) {
      ingest::Record r;
      ASSERT_TRUE(parser.parse(json, r));
      if (r.has_session_name || r.nameless) return;
      ASSERT_LT(k, sent.size());
      EXPECT_EQ(r.duration.as, sent[k].as_time) << "frame " << k;
      EXPECT_EQ(r.duration.total, sent[k].total) << "frame " << k;
      std::int64_t frame_ticks = 0;
      for (const auto& s : r.samples) frame_ticks += s.ticks;
      EXPECT_EQ(frame_ticks, sent[k].ticks) << "frame " << k;
      as += r.duration.as;
      ticks += frame_ticks;
      ++k;
    });
    reader.run();
    EXPECT_EQ(k, sent.size());
    // About one tick per millisecond of script: the shares of the call tree read true.
    EXPECT_EQ(ticks, as / 1000);
  }
}
