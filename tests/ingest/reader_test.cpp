// The connection reader's handling of metric messages: self times, categories, payloads, frames.
#include "ingest/FLMReader.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstdio>

#include "TestSupport.h"
#include "sys/Log.h"
#include "tests/sys/LogCapture.h"
#include "ingest/CaptureFile.h"
#include "tools/feed/StreamGenerator.h"

using namespace testing_support;
using ingest::FLMReader;

namespace {

struct Harness {
  MemorySource none{{}};
  std::vector<std::string> out;
  FLMReader reader{none, 3, [this](std::string&& s) { out.push_back(std::move(s)); }};
  ValueBuilder v;

  rapidjson::Document record(std::size_t k) {
    rapidjson::Document d;
    d.Parse(out.at(k).c_str());
    EXPECT_FALSE(d.HasParseError()) << out.at(k);
    return d;
  }
  void enter(int delta = 0) { reader.handle(v.timed(".enter", delta)); }
};

}  // namespace

TEST(FLMReader, NewFrameRecord) {
  ingest::Frame f(0, 3);
  rapidjson::Document d;
  d.Parse(f.to_json().c_str());
  EXPECT_EQ(d["id"].GetInt(), 0);
  EXPECT_EQ(d["inst_id"].GetInt(), 3);
  EXPECT_EQ(d["offset"].GetInt(), 0);
  for (const char* k : {"total", "as", "gc", "other", "net", "rend", "swf", "unknown"}) EXPECT_EQ(d["duration"][k].GetInt(), 0) << k;
  EXPECT_TRUE(d["push_stack_strings"].IsNull());
  EXPECT_TRUE(d["push_stack_maps"].IsNull());
  EXPECT_TRUE(d["samples"].IsNull());
  EXPECT_EQ(d["cpu"].GetDouble(), 0);
  EXPECT_TRUE(d["alloc"].IsObject() && d["alloc"].ObjectEmpty());
  EXPECT_TRUE(d["mem"].IsObject() && d["mem"].ObjectEmpty());
}

TEST(FLMReader, SelfTimesOfNestedAndPartlyCoveredSpans) {
  struct Step {
    const char* name;
    int delta, span;
    std::int64_t self;
  };
  struct Case {
    std::vector<Step> steps;
    std::int64_t total;
  } cases[] = {
      {{{".as.a", 2, 2, 2}, {".as.b", 3, 3, 3}, {".as.c", 1, 6, 1}}, 6},
      {{{".as.a", 4, 1, 1}, {".as.c", 1, 3, 2}}, 5},
      {{{".as.a", 5, -1, 0}}, 5},  // no span: self time 0, delta still counts
  };
  for (auto& c : cases) {
    Harness h;
    for (auto& s : c.steps) h.reader.handle(h.v.timed(s.name, s.delta, s.span));
    auto& timing = h.reader.frame().timing;
    ASSERT_EQ(timing.size(), c.steps.size());
    for (std::size_t k = 0; k < timing.size(); ++k) EXPECT_EQ(timing[k].self_time, c.steps[k].self) << k;
    EXPECT_EQ(h.reader.frame().duration.total, c.total);
  }
}

TEST(FLMReader, CategoriesByPrefix) {
  Harness h;
  h.reader.handle(h.v.timed(".as.doactions", 1, 1));
  h.reader.handle(h.v.timed(".gc.Reap", 2, 2));
  h.reader.handle(h.v.timed(".exit", 3, 3));
  h.reader.handle(h.v.timed(".rend.screen", 4, 4));
  h.reader.handle(h.v.timed(".swf.frame", 5, 5));
  h.reader.handle(h.v.timed(".network.send", 6, 6));
  h.reader.handle(h.v.timed(".tlm.doplay", 7, 7));
  h.reader.handle(h.v.timed("x.as.notaprefix", 8, 8));
  // The next timed metric after .as.event counts as ActionScript, whatever its name, even with
  // untimed messages in between.
  h.reader.handle(h.v.timed(".as.event", 10, 10));
  h.reader.handle(h.v.metric(".mem.used", amf::Value::integer(1)));
  h.reader.handle(h.v.timed(".rend.x", 20, 20));
  h.reader.handle(h.v.timed(".rend.y", 40, 40));
  const auto& d = h.reader.frame().duration;
  EXPECT_EQ(d.as, 1 + 10 + 20);
  EXPECT_EQ(d.gc, 2);
  EXPECT_EQ(d.other, 3 + 5 + 7 + 8);
  EXPECT_EQ(d.unknown, 7 + 8);
  EXPECT_EQ(d.rend, 4 + 40);
  EXPECT_EQ(d.net, 6);
  EXPECT_EQ(d.swf, 0);
  EXPECT_EQ(d.total, 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 10 + 20 + 40);
}

TEST(FLMReader, EventLargerThanFrameWarns) {
  LogCapture log;
  Harness h;
  h.reader.handle(h.v.timed(".rend.screen", 1, 100));
  h.reader.handle(h.v.timed(".network.localconnection.idle", 1, 100));
  EXPECT_EQ(log.text(), "");
  h.reader.handle(h.v.timed(".as.big", 1, 100));
  EXPECT_NE(log.text().find("??? Event larger (100) than current frame (3): {name => .as.big, delta => 1, span => 100}"),
            std::string::npos)
      << log.text();
}

TEST(FLMReader, FramesCloseOnEnterWithOffsets) {
  Harness h;
  h.reader.handle(h.v.timed(".as.a", 10, 10));
  h.enter(5);  // .enter's own delta belongs to the frame it closes
  h.reader.handle(h.v.timed(".as.a", 7, 7));
  h.enter(0);
  h.reader.handle(h.v.timed(".as.a", 1, 1));  // the unfinished last frame is never sent
  ASSERT_EQ(h.out.size(), 2u);
  auto f0 = h.record(0), f1 = h.record(1);
  EXPECT_EQ(f0["id"].GetInt(), 0);
  EXPECT_EQ(f0["duration"]["total"].GetInt(), 15);
  EXPECT_EQ(f0["offset"].GetInt(), 0);
  EXPECT_EQ(f1["id"].GetInt(), 1);
  EXPECT_EQ(f1["offset"].GetInt(), 15);
  EXPECT_EQ(f1["duration"]["total"].GetInt(), 7);
  EXPECT_EQ(f1["inst_id"].GetInt(), 3);
  EXPECT_EQ(h.reader.frame().offset, 22);
  EXPECT_TRUE(h.reader.frame().timing.size() == 1);
}

TEST(FLMReader, Payloads) {
  Harness h;
  auto& v = h.v;
  h.reader.handle(v.metric(".swf.name", v.text("Game.swf")));
  h.reader.handle(v.metric(".mem.used", amf::Value::integer(100)));
  h.reader.handle(v.metric(".mem.used", amf::Value::number(250.7)));  // doubles accepted; last wins
  h.reader.handle(v.metric(".mem.total", amf::Value::integer(300)));
  h.reader.handle(v.metric(".mem.bitmap.data", amf::Value::number(3e9)));  // a figure past 2^31 stays whole
  h.reader.handle(v.map({{"name", v.text(".mem.bitmap")}}));  // no value: not stored
  h.reader.handle(v.metric(".player.cpu", amf::Value::number(0.25)));
  h.reader.handle(v.metric(".memory.stackIdMap",
                           v.list({amf::Value::integer(2), amf::Value::integer(10), amf::Value::integer(11),
                                   amf::Value::integer(0), amf::Value::integer(1), amf::Value::number(12)})));
  h.reader.handle(v.metric(".sampler.methodNameMap", v.bytes(std::string("a\0b\0c", 5))));
  auto obj = [&](int id) { return v.map({{"id", amf::Value::integer(id)}, {"type", v.text("[class String]")}}); };
  h.reader.handle(v.metric(".memory.newObject", obj(1)));
  h.reader.handle(v.metric(".memory.newObject", obj(2)));
  h.reader.handle(v.metric(".memory.deleteObject", v.map({{"id", amf::Value::integer(1)}})));
  h.reader.handle(v.metric(".sampler.sample",
                           v.map({{"numticks", amf::Value::integer(3)},
                                  {"callstack", v.list({amf::Value::integer(2), amf::Value::integer(1)})}})));
  h.reader.handle(v.metric(".sampler.sample", v.map({{"numticks", amf::Value::number(std::nan(""))}})));
  h.reader.handle(v.metric(".trace", v.text("bad \xff utf-8")));
  h.enter();
  ASSERT_EQ(h.out.size(), 2u);
  auto name = h.record(0);
  EXPECT_STREQ(name["session_name"].GetString(), "Game.swf");
  EXPECT_EQ(name["inst_id"].GetInt(), 3);
  auto f = h.record(1);
  EXPECT_EQ(f["mem"]["used"].GetInt(), 250);
  EXPECT_EQ(f["mem"]["total"].GetInt(), 300);
  EXPECT_EQ(f["mem"]["bitmap.data"].GetInt64(), 3000000000);
  EXPECT_FALSE(f["mem"].HasMember("bitmap"));
  EXPECT_EQ(f["cpu"].GetDouble(), 0.25);
  auto& maps = f["push_stack_maps"];
  ASSERT_EQ(maps.Size(), 3u);
  EXPECT_EQ(maps[0].Size(), 2u);
  EXPECT_EQ(maps[0][1].GetInt(), 11);
  EXPECT_EQ(maps[1].Size(), 0u);
  EXPECT_EQ(maps[2][0].GetInt(), 12);
  auto& names = f["push_stack_strings"];
  ASSERT_EQ(names.Size(), 2u);
  EXPECT_STREQ(names[0].GetString(), "a");
  EXPECT_STREQ(names[1].GetString(), "b");
  ASSERT_EQ(f["alloc"]["newObject"].Size(), 2u);
  EXPECT_EQ(f["alloc"]["newObject"][1]["id"].GetInt(), 2);
  EXPECT_EQ(f["alloc"]["deleteObject"].Size(), 1u);
  ASSERT_EQ(f["samples"].Size(), 2u);
  EXPECT_EQ(f["samples"][0]["callstack"][0].GetInt(), 2);
  EXPECT_TRUE(f["samples"][1]["numticks"].IsNull());  // JSON has no NaN
}

TEST(FLMReader, MessagesThatEndTheReader) {
  struct Case {
    const char* what;
    std::string want;
  } cases[] = {
      {"no name", "Message without a text name"},
      {"span without delta", "Span without a delta on: {name => .as.x, span => 4}"},
      {"negative self time", "Umm, can't have negative self time!!"},
  };
  for (auto& c : cases) {
    Harness h;
    std::string what = c.what;
    try {
      if (what == "no name") h.reader.handle(h.v.map({{"delta", amf::Value::integer(1)}}));
      if (what == "span without delta")
        h.reader.handle(h.v.map({{"name", h.v.text(".as.x")}, {"span", amf::Value::integer(4)}}));
      if (what == "negative self time") {
        // Only a negative delta can make the walk take away more than the span.
        h.reader.handle(h.v.timed(".as.a", 3, 3));
        h.reader.handle(h.v.timed(".as.b", -5, 2));
      }
      FAIL() << what;
    } catch (const ingest::MessageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.want), std::string::npos) << e.what();
    }
  }
  // A top-level value that is not an object is skipped.
  Harness h;
  h.reader.handle(amf::Value::integer(5));
  h.enter();
  EXPECT_EQ(h.out.size(), 1u);
}

// A writer that starts its tables afresh with every message defines its traits and strings again
// each time: over a long stream, far more of them than the decoder keeps. Every frame arrives.
TEST(FLMReader, TablesStartedAfreshInEveryMessageForALongStream) {
  const int frames = 12000, spans = 30;  // 372,000 traits, 1.1 million member names and strings
  TinyStream s;
  for (int f = 0; f < frames; ++f) {
    for (int k = 0; k < spans; ++k) s.span(".as.work", 1, 1);
    s.time(".enter", 0);
  }
  MemorySource src(std::move(s.bytes), 64 * 1024);
  int records = 0;
  LogCapture log;
  FLMReader reader(src, 0, [&](std::string&&) { ++records; });
  EXPECT_EQ(reader.run(), FLMReader::End::Closed) << log.text();
  EXPECT_EQ(records, frames);
  EXPECT_EQ(reader.decoder().class_def_count(), std::uint64_t(frames) * (spans + 1));
  EXPECT_EQ(log.text().find("not a telemetry stream"), std::string::npos) << log.text();
}

// Where no capture records a connection, its reader keeps only the newest part of the stream for
// references: a peer that sends endless valid values without frames costs a bounded amount, and
// is closed, saying why, once it refers back past what is kept. A player beside it is unaffected.
TEST(FLMReader, WithoutACaptureTheStreamKeptForReferencesIsBounded) {
  const ingest::Amf3Limits four_mib{.kept_stream_bytes = 4u << 20};
  Bytes hostile;
  const Bytes blob(1000, 0x41);
  for (int k = 0; k < 24000; ++k) {  // 24 MB of byte arrays, objects 0 to 23999
    append(hostile, bytes({0x0C}));
    append(hostile, u29(1000u << 1 | 1));
    append(hostile, blob);
  }
  Bytes recent = hostile;
  append(recent, bytes({0x0C}));
  append(recent, u29(23999u << 1));  // the newest byte array again: still kept
  Bytes old = recent;
  append(old, bytes({0x0C, 0x00}));  // the first one again: long given back
  {
    MemorySource src(recent, 64 * 1024);
    ingest::Amf3Reader r(src, nullptr, four_mib);
    for (int k = 0; k < 24000; ++k) ASSERT_EQ(r.read().size, 1000u);
    EXPECT_LT(r.retained_bytes(), 8u << 20);
    const amf::Value& again = r.read();
    ASSERT_EQ(again.kind, amf::Kind::Bytes);
    EXPECT_EQ(again.size, 1000u);
  }
  {
    LogCapture log;
    MemorySource src(old, 64 * 1024);
    FLMReader reader(src, 4, [](std::string&&) {}, true, nullptr, four_mib);
    EXPECT_EQ(reader.run(), FLMReader::End::Failed);
    EXPECT_LT(reader.decoder().retained_bytes(), 8u << 20);
    EXPECT_NE(log.text().find("4 MiB back in a stream no capture records"), std::string::npos)
        << log.text().substr(0, 2000);
    EXPECT_NE(log.text().find("FLMReader[4] stopped"), std::string::npos) << log.text();
  }
  // A player's stream, three times as long as what is kept: every frame arrives.
  const int frames = 4000;
  std::vector<std::uint8_t> player = feed::StreamGenerator::generate(feed::FeedProfile::heavy(), 3, frames);
  ASSERT_GT(player.size(), 3 * four_mib.kept_stream_bytes);
  MemorySource src(Bytes(player.begin(), player.end()), 64 * 1024);
  int records = 0;
  FLMReader reader(src, 5, [&](std::string&& s) { records += s.rfind("{\"id\":", 0) == 0; }, true, nullptr, four_mib);
  EXPECT_EQ(reader.run(), FLMReader::End::Closed);
  EXPECT_EQ(records, frames);
}

// A player that sends the same stack object twice sends it by reference the second time: the
// records are those of the same stream with every stack sent in full, whether the stream's bytes
// are kept in memory or read back from a capture.
TEST(FLMReader, StacksSentByReferenceGiveTheSameRecords) {
  feed::FeedProfile full = feed::FeedProfile::heavy();
  feed::FeedProfile by_reference = full;
  by_reference.stack_references = true;
  const int frames = 1500;
  auto records_of = [](const std::vector<std::uint8_t>& stream, ingest::CaptureFile* capture) {
    std::vector<std::string> out;
    MemorySource src(Bytes(stream.begin(), stream.end()), 4096);
    FLMReader reader(src, 0, [&](std::string&& s) { out.push_back(std::move(s)); }, true, capture);
    EXPECT_EQ(reader.run(), FLMReader::End::Closed);
    return out;
  };
  const std::vector<std::uint8_t> plain = feed::StreamGenerator::generate(full, 9, frames);
  const std::vector<std::uint8_t> referring = feed::StreamGenerator::generate(by_reference, 9, frames);
  ASSERT_LT(referring.size(), plain.size());  // the stacks sent again went by reference
  const std::vector<std::string> want = records_of(plain, nullptr);
  ASSERT_GE(want.size(), std::size_t(frames));  // the frames and the content's name
  EXPECT_EQ(records_of(referring, nullptr), want);
  TempDir dir;
  ingest::CaptureFile capture = ingest::CaptureFile::create(dir.file("refs.amf"));
  EXPECT_EQ(records_of(referring, &capture), want);
}

// Strings and traits past the kept ones are found again in the stream's bytes: the records are
// the same whatever the tables keep, in memory or read back from a capture.
TEST(FLMReader, TheSameRecordsWhateverTheTablesKeep) {
  for (const feed::FeedProfile& profile : {feed::FeedProfile(), feed::FeedProfile::heavy()}) {
    const std::vector<std::uint8_t> stream = feed::StreamGenerator::generate(profile, 4, 300);
    auto records_of = [&](ingest::Amf3Limits limits, ingest::CaptureFile* capture) {
      std::vector<std::string> out;
      MemorySource src(Bytes(stream.begin(), stream.end()), 4096);
      FLMReader reader(src, 0, [&](std::string&& s) { out.push_back(std::move(s)); }, true, capture, limits);
      EXPECT_EQ(reader.run(), FLMReader::End::Closed);
      return out;
    };
    const std::vector<std::string> want = records_of({}, nullptr);
    ASSERT_GE(want.size(), 300u);
    const ingest::Amf3Limits few[] = {
        {.kept_strings = 2, .kept_string_bytes = 16},
        {.kept_traits = 2},
        {.kept_strings = 2, .kept_string_bytes = 16, .kept_traits = 2},
        {.kept_traits = 1000, .kept_member_names = 3},
    };
    for (const ingest::Amf3Limits& limits : few) {
      EXPECT_EQ(records_of(limits, nullptr), want) << limits.kept_strings << " " << limits.kept_traits;
      TempDir dir;
      ingest::CaptureFile capture = ingest::CaptureFile::create(dir.file("few.amf"));
      EXPECT_EQ(records_of(limits, &capture), want) << limits.kept_strings << " " << limits.kept_traits;
    }
  }
}
