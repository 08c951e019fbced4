// The lumora-feed command: options, capture files, and streams over loopback sockets.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sys/TcpServer.h"
#include "tools/feed/FeedOptions.h"
#include "tools/feed/StreamGenerator.h"

using feed::FeedOptions;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Checks the feed command at two levels: FeedOptions is called directly for parsing and session
// names, and the built executable is run through a shell for what it writes, sends and reports.
// Expected bytes come from StreamGenerator with the same profile, seed and frame count, or from a
// stored capture, and must match exactly. In the socket tests a server listens on loopback before
// the tool starts, and a second thread accepts and reads, because run_feed() blocks until the tool
// ends. That thread is joined before its results are read.
struct FeedRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// The arguments reach the shell unquoted, so one holding spaces or shell characters needs its own
// quotes.
FeedRun run_feed(const std::string& args) {
  FeedRun r;
  std::string command = std::string(LUMORA_FEED_EXE) + " " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Reads until the tool closes its output, and only then calls pclose(), so a long output cannot
  // fill the pipe and stall the tool.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int raw = pclose(p);
  // A tool ended by a signal has no exit code and gives -1, which matches neither a success nor a
  // usage status.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// A file that cannot be opened gives an empty result and no error, so a caller relying on a
// fixture has to check for that.
Bytes read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Returns once read_some() gives 0, which happens when the sender closes its end; the tool must
// close the connection for a test to go on.
Bytes read_all(sys::TcpStream& s) {
  Bytes out;
  std::uint8_t buf[8192];
  for (std::size_t n; (n = s.read_some(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

std::filesystem::path temp_path(const std::string& name) {
  return std::filesystem::temp_directory_path() / ("lumora_feed_test_" + std::to_string(::getpid()) + "_" + name);
}

FeedOptions parse(std::vector<std::string> args) { return FeedOptions::parse(args); }

}  // namespace

TEST(FeedOptions, ReadsTheCommandLine) {
  // --samples comes after --heavy and replaces its 20 by 5, while the spans and allocations keep
  // the heavy figures 30 and 50. A --slow-every of 0 is valid and must not fall back to the
  // default 240.
  auto o = parse({"--heavy", "--samples", "5", "--depth", "4-9", "--port", "9000", "--fast", "--sessions", "3",
                  "--cut-after", "77", "--slow-every", "0"});
  EXPECT_EQ(o.profile.slow_every, 0);
  EXPECT_EQ(parse({}).profile.slow_every, 240);
  EXPECT_EQ(o.profile.spans, 30);
  EXPECT_EQ(o.profile.samples, 5);
  EXPECT_EQ(o.profile.allocs, 50);
  EXPECT_TRUE(o.profile.all_mem);
  EXPECT_EQ(o.profile.depth_min, 4);
  EXPECT_EQ(o.profile.depth_max, 9);
  EXPECT_EQ(o.port, 9000);
  EXPECT_TRUE(o.fast);
  EXPECT_EQ(o.sessions, 3);
  EXPECT_EQ(o.cut_after.value_or(0), 77u);
  auto d = parse({});
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 7934);
  EXPECT_EQ(d.profile.fps, 60.0);
  EXPECT_FALSE(d.profile.branchy);
  EXPECT_EQ(d.profile.swf_name, "Demo.swf");
  // --heavy sets the workload's figures; the name and the shape of the stacks stay as given.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--branchy", "--name", "Game.swf", "--heavy"},
                                                                {"--heavy", "--name", "Game.swf", "--branchy"}}) {
    auto b = parse(args);
    EXPECT_TRUE(b.profile.branchy) << args[0];
    EXPECT_EQ(b.profile.swf_name, "Game.swf") << args[0];
    EXPECT_EQ(b.profile.samples, 20) << args[0];
  }
}

TEST(FeedOptions, NamesSeveralSessionsApart) {
  struct Case {
    std::string name;
    int index, count;
    std::string want;
  };
  // The index counts from 0 and the suffix from 1. The suffix goes before the extension of the
  // last path part only: the dot in v1.2 is no extension, and neither is the leading dot of .swf.
  // A single session keeps its name.
  const std::vector<Case> cases = {
      {"Demo.swf", 0, 1, "Demo.swf"},
      {"Demo.swf", 0, 3, "Demo-1.swf"},
      {"Demo.swf", 2, 3, "Demo-3.swf"},
      {"my.game.swf", 9, 12, "my.game-10.swf"},
      {"Game", 1, 2, "Game-2"},
      {"http://host.example/v1.2/Game", 0, 2, "http://host.example/v1.2/Game-1"},
      {"http://host.example/v1.2/Game.swf", 0, 2, "http://host.example/v1.2/Game-1.swf"},
      {".swf", 0, 2, ".swf-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(FeedOptions::session_name(c.name, c.index, c.count), c.want) << c.name;
  auto o = parse({"--sessions", "2", "--name", "Game.swf", "--samples", "9"});
  EXPECT_EQ(o.session_profile(1).swf_name, "Game-2.swf");
  EXPECT_EQ(o.session_profile(1).samples, 9);
}

TEST(FeedOptions, RejectsBadOptionsWithTheirName) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "0"}, "--port"},          {{"--port", "70000"}, "--port"},
      {{"--frames"}, "--frames"},           {{"--frames", "-3"}, "--frames"},
      {{"--fps", "fast"}, "--fps"},         {{"--fps", "0"}, "--fps"},
      {{"--depth", "9-4"}, "--depth"},      {{"--depth", "x"}, "--depth"},
      {{"--bogus"}, "--bogus"},             {{"--write", "a", "--replay", "b"}, "--replay"},
      {{"--seed", "12x"}, "--seed"},        {{"--name", ""}, "--name"},
      {{"--name"}, "--name"},               {{"--slow-every", "-1"}, "--slow-every"},
  };
  for (const auto& [args, mention] : cases) {
    // The message must name the option at fault; for --write with --replay that is the second one.
    // Another exception type is not caught here and fails the test.
    try {
      parse(args);
      ADD_FAILURE() << "accepted " << args[0];
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(mention), std::string::npos) << e.what();
    }
  }
}

TEST(FeedTool, WritesTheGeneratedStreamToAFile) {
  auto path = temp_path("write.amf");
  feed::FeedProfile p;
  p.spans = 4;
  feed::FeedProfile worst = feed::FeedProfile::heavy();
  worst.branchy = true;
  worst.swf_name = "Worst.swf";
  const std::vector<std::pair<std::string, feed::FeedProfile>> cases = {
      {"--spans 4", p}, {"--heavy --branchy --name Worst.swf", worst}};
  // Both cases write to one path, so the second run also shows that an existing file is replaced,
  // not appended to.
  for (const auto& [args, profile] : cases) {
    FeedRun r = run_feed("--frames 20 --seed 5 " + args + " --write " + path.string());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("20 frames"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(path), feed::StreamGenerator::generate(profile, 5, 20)) << args;
  }
  Bytes expected = feed::StreamGenerator::generate(p, 5, 20);

  FeedRun r = run_feed("--frames 20 --seed 5 --spans 4 --cut-after 100 --write " + path.string());
  EXPECT_EQ(r.status, 0) << r.output;
  // The cut falls at a byte count, whatever record it lands in, and still counts as success.
  EXPECT_EQ(read_file(path), Bytes(expected.begin(), expected.begin() + 100));
  std::filesystem::remove(path);
}

TEST(FeedTool, SessionsStreamTheirOwnSeedsAndNamesConcurrently) {
  sys::TcpServer server;
  // Port 0 lets the system pick a free port, which server.port() then reports. Listening starts
  // before the tool does, so its connections can wait in the backlog until accept() takes them.
  server.listen("127.0.0.1", 0, 8);
  std::vector<Bytes> received(3);
  std::thread acceptor([&] {
    std::vector<std::thread> readers;
    // The vector has its three elements from the start, so the references stay valid, and each
    // reader fills its own element, which needs no lock.
    for (auto& r : received) {
      auto stream = std::make_shared<sys::TcpStream>(server.accept());
      readers.emplace_back([stream, &r] { r = read_all(*stream); });
    }
    for (auto& t : readers) t.join();
  });
  FeedRun r = run_feed("--port " + std::to_string(server.port()) + " --fast --frames 30 --sessions 3 --seed 9");
  acceptor.join();
  EXPECT_EQ(r.status, 0) << r.output;
  // Stream i: seed 9 + i, and Demo-<i+1>.swf as its name.
  std::set<Bytes> want;
  for (int i = 0; i < 3; ++i) {
    feed::FeedProfile p;
    p.swf_name = "Demo-" + std::to_string(i + 1) + ".swf";
    want.insert(feed::StreamGenerator::generate(p, 9 + std::uint64_t(i), 30));
  }
  // Connections may be accepted in any order, hence sets. Two sessions sending the same bytes
  // would collapse into one entry and fail the comparison.
  EXPECT_EQ(std::set<Bytes>(received.begin(), received.end()), want);
}

TEST(FeedTool, ReplaysACaptureAsItIsAndCutsWhereAsked) {
  const auto fixture = std::filesystem::path(LUMORA_FIXTURES) / "feed-light-20.amf";
  const Bytes capture = read_file(fixture);
  // Without this an unreadable fixture would be compared as an empty capture.
  ASSERT_FALSE(capture.empty());
  const std::vector<std::pair<std::string, std::size_t>> cases = {{"", capture.size()}, {" --cut-after 333", 333}};
  for (const auto& [extra, size] : cases) {
    sys::TcpServer server;
    server.listen("127.0.0.1", 0, 8);
    Bytes got;
    std::thread reader([&] {
      auto s = server.accept();
      got = read_all(s);
    });
    FeedRun r = run_feed("--port " + std::to_string(server.port()) + " --replay " + fixture.string() + extra);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(got, Bytes(capture.begin(), capture.begin() + std::ptrdiff_t(size))) << extra;
  }
}

TEST(FeedTool, AsksForThePolicyFileAndPrintsTheAnswer) {
  sys::TcpServer server;
  server.listen("127.0.0.1", 0, 8);
  std::string request;
  std::thread answerer([&] {
    auto s = server.accept();
    // The request ends with a zero byte, which stops the loop and is not kept in the text.
    for (std::uint8_t c; (c = s.read_u8()) != 0;) request.push_back(char(c));
    static const char ANSWER[] = "<cross-domain-policy/>";
    // sizeof counts the string's closing zero, so the answer is zero-terminated like the request.
    s.write_all(ANSWER, sizeof ANSWER);
    s.close();
  });
  FeedRun r = run_feed("--policy --port " + std::to_string(server.port()));
  answerer.join();
  EXPECT_EQ(request, "<policy-file-request/>");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("<cross-domain-policy/>"), std::string::npos) << r.output;
}

TEST(FeedTool, FailsClearlyWhenItCannotWork) {
  std::uint16_t free_port;
  {
    // The probe learns a port number from the system and gives it up at the end of the block, so
    // that the tool finds no listener there.
    sys::TcpServer probe;
    probe.listen("127.0.0.1", 0, 1);
    free_port = probe.port();
  }
  // A missing capture must be reported as such and not as a failed connection, though no port is
  // given for it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--fast --frames 3 --port " + std::to_string(free_port), "cannot connect"},
      {"--policy --port " + std::to_string(free_port), "cannot connect"},
      {"--replay /nonexistent/capture.amf", "cannot open"},
      {"--frames", "--frames needs a value"},
  };
  for (const auto& [args, message] : cases) {
    FeedRun r = run_feed(args);
    EXPECT_NE(r.status, 0) << args;
    EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
  }
  FeedRun help = run_feed("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--cut-after", "--branchy", "--name"})
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
}
