// lumora-dump --find: the frames of a capture that contain a text, checked against the capture's own records.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/RunTool.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// What each frame record names, read from the records lumora-dump prints: the names of its sampled
// stacks' functions, its allocations' types and the functions of their stacks, its activities'
// names and values (a number as its JSON text) and its trace lines, in lower case.
std::vector<std::vector<std::string>> names_per_frame(const std::string& records) {
  std::vector<std::string> names{""};  // ids count from 1
  std::vector<std::vector<std::int64_t>> stacks;
  std::vector<std::vector<std::string>> frames;
  auto label = [&](std::int64_t id) {
    return id > 0 && std::size_t(id) < names.size() && !names[std::size_t(id)].empty()
               ? names[std::size_t(id)]
               : "method " + std::to_string(id);
  };
  simdjson::dom::parser parser;
  std::istringstream lines(records);
  for (std::string line; std::getline(lines, line);) {
    simdjson::dom::object r;
    if (parser.parse(line).get(r) != simdjson::SUCCESS) continue;
    if (r["id"].error()) continue;  // a session's name, not a frame
    simdjson::dom::array a;
    if (!r["push_stack_strings"].get(a))
      for (auto s : a) names.emplace_back(std::string_view(s));
    if (!r["push_stack_maps"].get(a))
      for (auto m : a) {
        stacks.emplace_back();
        for (auto id : simdjson::dom::array(m)) stacks.back().push_back(std::int64_t(id));
      }
    std::vector<std::string> in;
    if (!r["samples"].get(a))
      for (auto s : a)
        for (auto id : simdjson::dom::array(s["callstack"])) in.push_back(lower(label(std::int64_t(id))));
    if (!r["alloc"]["newObject"].get(a))
      for (auto o : a) {
        in.push_back(lower(std::string(std::string_view(o["type"]))));
        std::int64_t stack = o["stackid"];
        if (stack >= 1 && std::size_t(stack) <= stacks.size())
          for (std::int64_t id : stacks[std::size_t(stack - 1)]) in.push_back(lower(label(id)));
      }
    if (!r["activities"].get(a))
      for (auto span : a) {
        simdjson::dom::array fields = span;
        in.push_back(lower(std::string(std::string_view(fields.at(0)))));
        if (fields.size() < 4) continue;
        auto value = fields.at(3).value_unsafe();
        in.push_back(value.is_string() ? lower(std::string(std::string_view(value))) : simdjson::minify(value));
      }
    if (!r["trace"].get(a))
      for (auto line : a) in.push_back(lower(std::string(std::string_view(line["text"]))));
    frames.push_back(std::move(in));
  }
  return frames;
}

}  // namespace

TEST(DumpFind, ListsTheFramesWhoseRecordsHoldTheText) {
  auto path = std::filesystem::temp_directory_path() / ("lumora_dump_find_" + std::to_string(::getpid()) + ".amf");
  ASSERT_EQ(run_tool(std::string(LUMORA_FEED_EXE) + " --frames 500 --seed 3 --slow-every 40 --write " + path.string()).status, 0);
  ToolRun records = run_tool(std::string(LUMORA_DUMP_EXE) + " " + path.string());
  ASSERT_EQ(records.status, 0);
  const auto frames = names_per_frame(records.out);
  ASSERT_EQ(frames.size(), 500u);

  struct Case {
    std::string text, range;  // --frames, or all of them
    std::size_t first, last;  // from 1
    bool some;                // the capture has such frames in the range
  };
  const std::vector<Case> cases = {
      {"Main", "", 1, 500, true},
      {"buildnavmesh", "", 1, 500, true},       // the slow frames of one function, any case
      {"[object NavNode]", "", 1, 500, true},   // an allocation type
      {"point", "101-260", 101, 260, true},     // a range
      {"::Level/", "480-9999", 480, 500, true},  // the end clamped to the last frame
      {"MOUSEDOWN", "", 1, 500, true},          // an event's type, the long handler's
      {".swf.parse", "", 1, 500, true},          // an activity's name
      {"inventory sorted", "", 1, 500, true},    // a trace line
      {"Level Loaded", "200-400", 200, 400, true},
      {"00", "", 1, 500, true},                  // digits of a parse's bytes (and of other names)
      {"no such name", "", 1, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.range);
    ToolRun r = run_tool(std::string(LUMORA_DUMP_EXE) + " --find '" + c.text + "' " +
                (c.range.empty() ? "" : "--frames " + c.range + " ") + path.string());
    ASSERT_EQ(r.status, 0);
    std::string want;
    for (std::size_t n = c.first; n <= c.last; ++n) {
      bool hit = false;
      for (const std::string& name : frames[n - 1]) hit = hit || name.find(lower(c.text)) != std::string::npos;
      if (hit) want += std::to_string(n) + "\n";
    }
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(!want.empty(), c.some);
  }
  // Wrong uses say so and print nothing.
  for (const std::string& args : {std::string("--find"), "--find '' " + path.string(), "--find x --summary " + path.string(),
                                  "--find x --frames 0-3 " + path.string()}) {
    SCOPED_TRACE(args);
    ToolRun r = run_tool(std::string(LUMORA_DUMP_EXE) + " " + args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
  }
  std::filesystem::remove(path);
}
