// Finding the frames that contain a text: sampled functions, allocation types and the functions of their stacks.
#include "store/Search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ingest/RecordParser.h"
#include "store/FLMSession.h"
#include "tests/store/AddFrame.h"

using store::FLMSession;
using store::FrameRange;
using store::FrameSearch;

namespace {

// Frames 0..6: names 1 Main.run, 2 game.World.step, 3 Physics.solve, 4 Renderer.draw;
// stacks (as allocation records name them) 1 = [3,2,1], 2 = [4,1].
void fill(FLMSession& s) {
  add_frame(s, 0, R"("push_stack_strings":["Main.run","game.World.step","Physics.solve","Renderer.draw"],)"
                  R"("push_stack_maps":[[3,2,1],[4,1]],"samples":[{"numticks":2,"callstack":[1]}])");
  add_frame(s, 1, R"("samples":[{"numticks":3,"callstack":[3,2,1]}])");
  add_frame(s, 2, R"("alloc":{"newObject":[{"type":"[class Bullet]","stackid":0,"size":40}]})");
  add_frame(s, 3, R"("alloc":{"newObject":[{"type":"[class String]","stackid":1,"size":32}]})");
  add_frame(s, 4, R"("samples":[{"numticks":1,"callstack":[4,1]},{"numticks":1,"callstack":[99]}])");
  add_frame(s, 5, "");
  add_frame(s, 6, R"("alloc":{"newObject":[{"type":"[class String]","stackid":2,"size":32}]},)"
                  R"("samples":[{"numticks":1,"callstack":[2,1]}])");
}

}  // namespace

TEST(FrameSearch, FindsTheFramesThatHoldTheText) {
  FLMSession s("0");
  fill(s);
  struct Case {
    std::string text;
    std::vector<std::uint32_t> frames;
  };
  const std::vector<Case> cases = {
      // A function on every sampled path and on both stacks: each frame with samples or one of
      // those allocations.
      {"main.run", {0, 1, 3, 4, 6}},
      // Case does not matter, and a caller's name is found in the frames that sampled its callees.
      {"WORLD", {1, 3, 6}},
      // Only an inner function: frame 1's sample, and frame 3's allocation made from stack 1.
      {"solve", {1, 3}},
      {"renderer", {4, 6}},
      // An allocation type (no stack), and one allocated from two stacks.
      {"bullet", {2}},
      {"class string", {3, 6}},
      // A method the player never named reads "method 99", as the window labels it.
      {"method 99", {4}},
      // Across the parts of a name, and nowhere.
      {"e.World.s", {1, 3, 6}},
      {"missing", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FrameSearch q(s, c.text);
    EXPECT_EQ(q.frames(FrameRange{0, 6}), c.frames);
    EXPECT_EQ(q.any(), !c.frames.empty());
    for (std::size_t k = 0; k < 7; ++k)
      EXPECT_EQ(q.frame_matches(k), std::find(c.frames.begin(), c.frames.end(), k) != c.frames.end()) << k;
  }
  // A range keeps to its frames, and a range past the end to the frames there are.
  EXPECT_EQ(FrameSearch(s, "main").frames(FrameRange{2, 4}), (std::vector<std::uint32_t>{3, 4}));
  EXPECT_EQ(FrameSearch(s, "main").frames(FrameRange{5, 900}), (std::vector<std::uint32_t>{6}));
  EXPECT_TRUE(FrameSearch(s, "main").frames(FrameRange{7, 900}).empty());
}

// A call path matches when any method on it does: its own or a caller's, not a callee's.
TEST(FrameSearch, PathsMatchThroughTheirCallers) {
  FLMSession s("0");
  fill(s);
  FrameSearch q(s, "world");
  const auto& paths = s.paths();
  std::size_t matched = 0;
  for (store::CallPathTree::Node n = 1; n < paths.size(); ++n) {
    bool want = false;
    for (std::int32_t m : paths.stack_innermost_first(n)) want = want || s.method_label(m).find("World") != std::string::npos;
    EXPECT_EQ(q.path_matches(n), want) << n;
    matched += want;
  }
  EXPECT_GT(matched, 0u);
  EXPECT_FALSE(q.path_matches(store::CallPathTree::ROOT));
}

TEST(FrameSearch, FoldsOnlyLetterCase) {
  struct Case {
    std::string name, text;
    bool found;
  };
  for (const Case& c : std::vector<Case>{{"Main.run", "MAIN.RUN", true},
                                         {"Main.run", "n.r", true},
                                         {"Main.run", "main.runs", false},
                                         {"Zürich.load", "ZÜRICH", false},
                                         {"Zürich.load", "zürich", true},
                                         {"", "a", false},
                                         {"abc", "", true}}) {
    SCOPED_TRACE(c.name + " / " + c.text);
    EXPECT_EQ(store::contains_folded(c.name, store::fold_case(c.text)), c.found);
  }
}

namespace {

// Frames 0..7 with activity spans and trace lines (and a sampled function in frame 7), each name,
// value or line in the frames its comment gives.
void fill_activities(FLMSession& s) {
  add_frame(s, 0, R"("activities":[[".as.event",40,30,"mouseDown"],[".rend.text",20,5]])");
  add_frame(s, 1, R"("trace":[{"text":"Level Loaded: forest","time":3}])");
  add_frame(s, 2, R"("activities":[[".swf.parse",90,80,2097152]])");
  add_frame(s, 3, R"("activities":[[".as.event",10,8,"enterFrame"],[".gc.Collect",30,10,0.75]],)"
                  R"("trace":[{"text":"score 2097","time":9},{"text":"wave spawned","time":10}])");
  add_frame(s, 4, R"("activities":[[".swf.parse",50,40,-3071]])");
  add_frame(s, 5, "");
  add_frame(s, 6, R"("activities":[[".as.event",20,10,"MOUSEDOWN"]],"trace":[{"text":"level loaded","time":20}])");
  add_frame(s, 7, R"("push_stack_strings":["Level.load"],"samples":[{"numticks":1,"callstack":[1]}])");
}

}  // namespace

TEST(FrameSearch, FindsActivitiesAndTraceLines) {
  FLMSession s("0");
  fill_activities(s);
  struct Case {
    std::string text, range;  // the range as first-last (from 0), or all frames
    std::vector<std::uint32_t> frames;
  };
  const std::vector<Case> cases = {
      // An activity's name, any case, and part of one.
      {".rend.text", "", {0}},
      {".AS.EVENT", "", {0, 3, 6}},
      {"swf.pa", "", {2, 4}},
      // A text value, in whatever case it was sent or is looked for.
      {"mousedown", "", {0, 6}},
      {"EnterFrame", "", {3}},
      // A number's value as the window writes it: an integer, a negative one, a fraction.
      {"2097152", "", {2}},
      {"097", "", {2, 3}},  // and a trace line that holds the same digits
      {"-30", "", {4}},
      {"-", "", {4}},  // only the negative integer (no name, value or line has a '-')
      {"0.75", "", {3}},
      // A trace line, any case; a function named alike is found beside it.
      {"level loaded", "", {1, 6}},
      {"LEVEL", "", {1, 6, 7}},
      {"spawned", "", {3}},
      // A range keeps to its frames, from its first one to its last one.
      {"level", "2-6", {6}},
      {"level", "1-1", {1}},
      {".as.event", "1-5", {3}},
      {"mousedown", "1-5", {}},
      {"missing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.range);
    FrameRange r{0, 7};
    if (!c.range.empty()) r = FrameRange{std::stoul(c.range), std::stoul(c.range.substr(c.range.find('-') + 1))};
    FrameSearch q(s, c.text);
    EXPECT_EQ(q.frames(r), c.frames);
    if (c.range.empty()) {
      EXPECT_EQ(q.any(), !c.frames.empty());
    }
    for (std::size_t k = r.first; k <= r.last; ++k)
      EXPECT_EQ(q.frame_matches(k), std::find(c.frames.begin(), c.frames.end(), k) != c.frames.end()) << k;
  }
}

// The marks a find makes for one span agree with the value the window shows for it.
TEST(FrameSearch, ValuesMatchAsTheWindowWritesThem) {
  FLMSession s("0");
  fill_activities(s);
  const auto& acts = s.activities();
  for (const std::string text : {"mousedown", "2097", "-3", "0.7", "1", "e"}) {
    SCOPED_TRACE(text);
    FrameSearch q(s, text);
    std::size_t values = 0;
    for (std::size_t k = 0; k < acts.frame_count(); ++k)
      for (const auto& span : acts.frame(k)) {
        const std::string shown = acts.value_text(span);
        EXPECT_EQ(q.activity_value_matches(span), !shown.empty() && store::contains_folded(shown, store::fold_case(text)))
            << shown;
        EXPECT_EQ(q.activity_name_matches(span.name), store::contains_folded(acts.name(span.name), store::fold_case(text)));
        values += !shown.empty();
      }
    EXPECT_EQ(values, 6u);
  }
}
