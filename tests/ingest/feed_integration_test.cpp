// End to end over loopback: the synthetic player into the listener, readers and sessions, and the
// dump tool over captures and on the profiler's own port.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <rapidjson/document.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <unistd.h>
#include <thread>

#include "ingest/FLMListener.h"
#include "store/AllocTree.h"
#include "ingest/Inbox.h"
#include "store/FLMSession.h"
#include "ingest/RecordParser.h"
#include "sys/Thread.h"
#include "tests/e2e/PrivateNetwork.h"
#include "tools/feed/StreamGenerator.h"

using namespace std::chrono_literals;

namespace {

struct CommandRun {
  std::string out, err;
  int status = -1;
};

// Runs a command; standard output and standard error are captured apart.
CommandRun run(const std::string& cmd) {
  CommandRun r;
  static std::atomic<int> serial{0};
  std::string err_file =
      ::testing::TempDir() + "lumora-run-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".err";
  std::FILE* p = ::popen((cmd + " 2>" + err_file).c_str(), "r");
  if (!p) return r;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  r.status = ::pclose(p);
  if (std::FILE* e = std::fopen(err_file.c_str(), "r")) {
    while (std::size_t n = std::fread(buf, 1, sizeof buf, e)) r.err.append(buf, n);
    std::fclose(e);
  }
  std::remove(err_file.c_str());
  return r;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(s.substr(at, nl - at));
  return out;
}

}  // namespace

// N players at once, fed as fast as they go: every frame arrives, in order, in its own session,
// with the totals the player sent.
TEST(FeedIntoListener, ConcurrentSessionsLoseAndMisrouteNothing) {
  const int sessions = 6, frames = 400;
  ingest::FLMListener::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;  // a free port, whichever the system gives
  auto inbox = std::make_shared<ingest::Inbox>();
  ingest::FLMListener listener(settings, inbox);
  ASSERT_TRUE(listener.start());
  ASSERT_NE(listener.bound_port(), 0);

  std::string cmd = std::string(LUMORA_FEED_EXE) + " --fast --heavy --sessions " + std::to_string(sessions) +
                    " --frames " + std::to_string(frames) + " --seed 100 --port " +
                    std::to_string(listener.bound_port());
  std::thread feeder([&] { EXPECT_EQ(run(cmd).status, 0); });

  ingest::RecordParser parser;
  ingest::Record record;
  std::map<std::string, std::unique_ptr<store::FLMSession>> store;
  // Per session and frame: names announced, stacks defined, other allocation records. These
  // differ from stream to stream, so they tell which stream a session is.
  std::map<std::string, std::vector<std::array<std::size_t, 3>>> seen;
  // Every generated frame is closed by its own .enter, so each session brings `frames` records.
  std::size_t stored = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (stored < std::size_t(sessions * frames) && std::chrono::steady_clock::now() < deadline) {
    if (!inbox->wait_for(200ms)) continue;
    inbox->take([] { return true; }, [&](int, ingest::Message& m) {
      auto* text = std::get_if<std::string>(&m);
      if (!text) return;  // the end of a connection
      ASSERT_TRUE(parser.parse(*text, record)) << *text;
      auto& s = store[record.inst_key];
      if (!s) s = std::make_unique<store::FLMSession>(record.inst_key);
      s->receive_frame_data(record);
      if (!record.has_session_name) {
        ++stored;
        seen[record.inst_key].push_back(
            {record.push_stack_strings.size(), record.stack_map_lens.size(), record.other_alloc_records});
      }
    });
  }
  feeder.join();
  ASSERT_EQ(store.size(), std::size_t(sessions));

  // Each session must be exactly one of the streams the player sent (stream i has seed 100 + i).
  std::vector<std::vector<feed::FrameExpectation>> expected(sessions);
  for (int i = 0; i < sessions; ++i)
    feed::StreamGenerator::generate(feed::FeedProfile::heavy(), 100 + i, frames, &expected[i]);
  std::set<int> matched;
  for (auto& [key, s] : store) {
    ASSERT_EQ(s->frame_count(), std::size_t(frames)) << key;
    int which = -1;
    for (int i = 0; i < sessions && which < 0; ++i) {
      bool same = true;
      for (std::size_t k = 0; k < std::size_t(frames) && same; ++k) {
        const auto& want = expected[i][k];
        same = seen[key][k] == std::array<std::size_t, 3>{std::size_t(want.method_names), std::size_t(want.stacks),
                                                        std::size_t(want.deleted_objects + want.updated_objects)};
      }
      if (same) which = i;
    }
    ASSERT_GE(which, 0) << "session " << key << " matches no stream";
    matched.insert(which);
    for (std::size_t k = 0; k < s->frame_count(); ++k) {
      const auto& want = expected[which][k];
      const auto& got = s->frame(k);
      ASSERT_EQ(got.id, want.id);
      ASSERT_EQ(got.offset, want.offset);
      ASSERT_EQ(got.duration.total, want.total);
      ASSERT_EQ(got.sample_count, std::uint32_t(want.samples));
      ASSERT_EQ(got.alloc_count, std::uint32_t(want.new_objects));
    }
    EXPECT_EQ(s->name(), "Demo-" + std::to_string(which + 1) + ".swf");  // several streams are named apart
  }
  EXPECT_EQ(matched.size(), std::size_t(sessions));
}

TEST(DumpTool, CapturesAsConnections) {
  std::string fixtures = LUMORA_FIXTURES;
  CommandRun r = run(std::string(LUMORA_DUMP_EXE) + " " + fixtures + "/feed-light-20.amf " + fixtures +
              "/feed-cut-mid-frame.amf");
  EXPECT_EQ(r.status, 0) << r.err;
  auto out = lines(r.out);
  std::map<int, int> frames;
  for (auto& l : out) {
    rapidjson::Document d;
    d.Parse(l.c_str());
    ASSERT_FALSE(d.HasParseError()) << l;
    if (!d.HasMember("session_name")) ++frames[d["inst_id"].GetInt()];
  }
  EXPECT_EQ(frames[0], 20);
  EXPECT_EQ(frames[1], 1);  // the capture ends in the middle of its second frame
  EXPECT_NE(r.err.find("FLMReader[0] closing..."), std::string::npos);
  EXPECT_NE(r.err.find("FLMReader[1] closing..."), std::string::npos);

  EXPECT_NE(run(std::string(LUMORA_DUMP_EXE) + " /nonexistent.amf").status, 0);
  CommandRun help = run(std::string(LUMORA_DUMP_EXE) + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--listen"), std::string::npos);
}

// A file that is no telemetry (a note, here) is named as such in the user's words, after the
// reader's own line, and the tool fails.
TEST(DumpTool, AFileThatIsNoCaptureSaysSo) {
  char path[] = "/tmp/lumora-dump-notes-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "frames to look at: 1-90\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  CommandRun r = run(std::string(LUMORA_DUMP_EXE) + " " + path);
  std::remove(path);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(std::string("lumora-dump: ") + path + " is not a Lumora capture or telemetry stream"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Uh oh"), std::string::npos) << r.err;
}

// Exports of a capture, read back: speedscope and Chrome trace as JSON, the frames as CSV rows.
TEST(DumpTool, ExportsARangeOfACapture) {
  std::string capture = std::string(LUMORA_FIXTURES) + "/feed-heavy-5.amf";
  std::string dump = std::string(LUMORA_DUMP_EXE);
  CommandRun speedscope = run(dump + " --speedscope --frames 2-3 " + capture);
  ASSERT_EQ(speedscope.status, 0) << speedscope.err;
  rapidjson::Document d;
  d.Parse(speedscope.out.c_str());
  ASSERT_FALSE(d.HasParseError());
  EXPECT_STREQ(d["$schema"].GetString(), "https://www.speedscope.app/file-format-schema.json");
  const auto& ticks = d["profiles"][0];
  EXPECT_STREQ(ticks["type"].GetString(), "sampled");
  ASSERT_EQ(ticks["samples"].Size(), ticks["weights"].Size());
  EXPECT_GT(ticks["samples"].Size(), 0u);
  for (const auto& stack : ticks["samples"].GetArray())
    for (const auto& i : stack.GetArray()) EXPECT_LT(i.GetUint(), d["shared"]["frames"].Size());

  CommandRun trace = run(dump + " --chrome-trace " + capture);
  ASSERT_EQ(trace.status, 0) << trace.err;
  d.Parse(trace.out.c_str());
  ASSERT_FALSE(d.HasParseError());
  int frames = 0;
  for (const auto& e : d["traceEvents"].GetArray())
    if (std::string(e["ph"].GetString()) == "X" && std::string(e["cat"].GetString()) == "frame") ++frames;
  EXPECT_EQ(frames, 5);

  CommandRun csv = run(dump + " --csv --frames 3 " + capture);
  ASSERT_EQ(csv.status, 0) << csv.err;
  auto rows = lines(csv.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].rfind("frame,id,offset_us,total_us,", 0), 0u);
  EXPECT_EQ(rows[1].rfind("3,2,", 0), 0u);

  EXPECT_EQ(WEXITSTATUS(run(dump + " --csv --frames 9-3 " + capture).status), 2);
  EXPECT_EQ(WEXITSTATUS(run(dump + " --csv " + capture + " " + capture).status), 2);  // one capture at a time
  EXPECT_EQ(WEXITSTATUS(run(dump + " --csv --frames 40 " + capture).status), 1);     // past the last frame
}

// The real port: lumora-dump listening as the profiler does, lumora-feed sending to it.
TEST(DumpTool, ListensOnTheProfilersPort) {
  NEEDS_FIXED_PORT(7934);
  std::thread feeder([] {
    // Until the listener takes the connection (the player fails while nothing listens), then
    // 30 frames (29 closed), then a policy request.
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (run(std::string(LUMORA_FEED_EXE) + " --fast --frames 30").status != 0 &&
           std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(50ms);
  });
  CommandRun r = run(std::string(LUMORA_DUMP_EXE) + " --listen --count 30");
  feeder.join();
  EXPECT_EQ(r.status, 0) << r.err;
  auto out = lines(r.out);
  ASSERT_EQ(out.size(), 30u);
  EXPECT_NE(out[0].find("\"session_name\":\"Demo.swf\""), std::string::npos);
  EXPECT_NE(r.err.find("Waiting for FLM on 7934..."), std::string::npos);
}

// Objects still alive, per type, as the tool prints them for scripts: the same figures as the
// session's own query over the same frames, largest first; --json goes only with --alive.
TEST(DumpTool, AliveObjectsOfARangeAsJson) {
  std::string capture = std::string(LUMORA_FIXTURES) + "/feed-heavy-5.amf";
  std::string dump = std::string(LUMORA_DUMP_EXE);
  store::FLMSession session("0");
  {
    CommandRun records = run(dump + " " + capture);
    ASSERT_EQ(records.status, 0) << records.err;
    ingest::RecordParser parser;
    ingest::Record record;
    for (const std::string& line : lines(records.out))
      if (parser.parse(line, record)) session.receive_frame_data(record);
  }
  ASSERT_EQ(session.frame_count(), 5u);
  for (auto [frames, range] : {std::pair{std::string("2-4"), store::FrameRange{1, 3}}, {"1-5", {0, 4}}}) {
    CommandRun alive = run(dump + " --alive --json --frames " + frames + " " + capture);
    ASSERT_EQ(alive.status, 0) << alive.err;
    rapidjson::Document d;
    d.Parse(alive.out.c_str());
    ASSERT_FALSE(d.HasParseError()) << alive.out;
    store::AllocTree want = store::AllocTree::alive(session, range);
    ASSERT_GT(want.total_num, 0);
    ASSERT_EQ(d.Size(), want.types.size());
    for (std::size_t k = 0; k < want.types.size(); ++k) {
      EXPECT_EQ(d[k]["type"].GetString(), session.alloc_type(want.types[k].type));
      EXPECT_EQ(d[k]["count"].GetInt64(), want.types[k].num);
      EXPECT_EQ(d[k]["bytes"].GetInt64(), want.types[k].size);
    }
  }
  CommandRun table = run(dump + " --alive " + capture);
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("in all"), std::string::npos);
  EXPECT_EQ(WEXITSTATUS(run(dump + " --csv --json " + capture).status), 2);
}
