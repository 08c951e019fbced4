// lumora-dump --log: the content's trace lines of a capture, each with its frame number and time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/RunTool.h"
#include "tools/feed/Amf3Writer.h"

namespace {

// Builds small captures with feed::Amf3Writer, runs the dump executable on them and compares its
// standard output, standard error and exit status with figures worked out by hand. capture() turns
// lists of trace texts into timed frames in a temporary file, and run_dump() starts the tool with
// that path among its arguments. Both tests get the same path within one process, so each removes
// the file once its last run is over.
ToolRun run_dump(const std::string& args) { return run_tool(std::string(LUMORA_DUMP_EXE) + " " + args); }

// Frames of 16667 us; frame k (from 1) traces `lines[k - 1]` 2 ms into the frame.
std::filesystem::path capture(const std::vector<std::vector<std::string>>& lines) {
  feed::Amf3Writer w;
  const std::vector<std::string> value = {"name", "value"}, time = {"name", "delta"};
  for (const auto& frame : lines) {
    // The 2000 us come before the traces and the other 14667 us after them, so a frame adds up to
    // 16667 us. Line times follow from that: frame 3 gives 2 x 16667 + 2000 = 35334 us, printed as
    // 0:00.035.
    w.begin_object(".time", time);
    w.write_string(".as.event");
    w.write_int(2000);
    for (const auto& text : frame) {
      w.begin_object(".value", value);
      w.write_string(".trace");
      w.write_string(text);
    }
    w.begin_object(".time", time);
    w.write_string(".enter");
    w.write_int(14667);
  }
  auto path = std::filesystem::temp_directory_path() / ("lumora_dump_log_" + std::to_string(::getpid()) + ".amf");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the tool opens it.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(w.bytes().data()), std::streamsize(w.bytes().size()));
  return path;
}

}  // namespace

TEST(DumpLog, PrintsTheLinesOfTheFramesWithNumberAndTime) {
  std::vector<std::vector<std::string>> lines(4000);
  lines[0] = {"hello"};
  lines[2] = {"two\nlines", "same frame"};
  lines[3599] = {"a minute in"};  // frame 3600: 3599 x 16.667 ms + 2 ms = 59.986 s
  lines[3999] = {"last"};
  const auto path = capture(lines);
  struct Case {
    const char* what;
    std::string args;
    std::string out;
  };
  const Case cases[] = {
      {"every frame", "--log",
       "       1  0:00.002  hello\n"
       "       3  0:00.035  two\\nlines\n"
       "       3  0:00.035  same frame\n"
       "    3600  0:59.986  a minute in\n"
       "    4000  1:06.653  last\n"},
      {"a range", "--log --frames 2-3600",
       "       3  0:00.035  two\\nlines\n"
       "       3  0:00.035  same frame\n"
       "    3600  0:59.986  a minute in\n"},
      {"one frame", "--log --frames 3", "       3  0:00.035  two\\nlines\n       3  0:00.035  same frame\n"},
      {"a range without lines", "--log --frames 4-100", ""},
  };
  for (const Case& c : cases) {
    ToolRun r = run_dump(c.args + " " + path.string());
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err.find("dropped"), std::string::npos) << c.what;
  }
  // The capture ends at frame 4000, so this range holds no frame and ends with 1; two output modes
  // at once are a usage error and end with 2.
  ToolRun bad = run_dump("--log --frames 5000 " + path.string());
  EXPECT_EQ(bad.status, 1);
  ToolRun two = run_dump("--log --csv " + path.string());
  EXPECT_EQ(two.status, 2);
  std::filesystem::remove(path);
}

TEST(DumpLog, SaysHowManyOlderLinesTheBoundDropped) {
  // 100001 lines, one more than the log keeps: the first goes, and standard error says so.
  std::vector<std::vector<std::string>> lines(2);
  for (int k = 0; k <= 100000; ++k) lines[k < 50000 ? 0 : 1].push_back("line " + std::to_string(k));
  const auto path = capture(lines);
  ToolRun r = run_dump("--log " + path.string());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("       1  0:00.002  line 1\n", 0), 0u) << r.out.substr(0, 80);
  EXPECT_NE(r.err.find("keeps its newest 100000 lines; 1 older ones were dropped"), std::string::npos) << r.err;
  std::filesystem::remove(path);
}
