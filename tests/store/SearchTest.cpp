// Finding the frames that contain a text: sampled functions, allocation types and the functions of their stacks.
#include "store/Search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ingest/RecordParser.h"
#include "store/FLMSession.h"

using store::FLMSession;
using store::FrameRange;
using store::FrameSearch;

namespace {

void add_frame(FLMSession& s, int id, const std::string& more) {
  static ingest::RecordParser parser;
  std::string json = R"({"id":)" + std::to_string(id) +
                     R"(,"inst_id":0,"offset":0,"duration":{"total":5},"cpu":0.5,"mem":{})" +
                     (more.empty() ? "" : "," + more) + "}";
  ingest::Record r;
  std::string error;
  ASSERT_TRUE(parser.parse(json, r, &error)) << error;
  s.receive_frame_data(r);
}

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
