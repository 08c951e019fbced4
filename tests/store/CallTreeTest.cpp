// A call tree of a range stays what it was built as while its session goes on taking frames.
#include "store/CallTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/RecordParser.h"
#include "store/FLMSession.h"
#include "tests/store/AddFrame.h"

using store::CallTree;
using store::FLMSession;
using store::FrameRange;

namespace {

// Every row of a tree, its children opened as it goes (bottom-up ones worked out on the way), as
// lines of key, method, total, self and children: what a view reads of it.
void read_all(CallTree& t, CallTree::Index i, std::vector<std::string>& out) {
  t.expand(i);
  out.push_back(std::to_string(t.key(i)) + " " + std::to_string(t.method(i)) + " " + std::to_string(t.total(i)) +
                " " + std::to_string(t.self(i)) + " " + std::to_string(t.child_count(i)));
  for (std::size_t k = 0; k < t.child_count(i); ++k) read_all(t, t.child(i, k), out);
}

}  // namespace

// Paths the session makes after a tree was built (new callees under the very nodes the tree
// shows) are not part of that tree: its self times, children and callers read the same before
// and after, dense or compact, top-down or bottom-up, whichever rows were read first.
TEST(CallTree, StaysConsistentWhileTheSessionGrows) {
  const std::size_t dense_default = CallTree::dense_paths;
  for (std::size_t dense : {dense_default, std::size_t(0)}) {
    for (bool bottom_up : {false, true}) {
      SCOPED_TRACE(std::string(dense ? "dense " : "compact ") + (bottom_up ? "bottom-up" : "top-down"));
      CallTree::dense_paths = dense;
      FLMSession s("0");
      add_frame(s, 0, R"("push_stack_strings":["main","f","g"],"samples":[)"
                      R"({"numticks":4,"callstack":[2,1]},{"numticks":3,"callstack":[3,2,1]},{"numticks":2,"callstack":[1]}])");
      for (int k = 1; k < 12; ++k) add_frame(s, k, "");
      const FrameRange range{0, 1};
      auto build = [&] { return bottom_up ? CallTree::bottom_up(s, range) : CallTree::top_down(s, range); };
      CallTree before = build();
      std::vector<std::string> want;
      read_all(before, CallTree::ROOT, want);

      CallTree t = build();
      // Only the first level read: the rest is read after the session has grown.
      ASSERT_GT(t.child_count(CallTree::ROOT), 0u);
      // Thousands of new paths, below main and f, in a frame after the range.
      const int extra = 6000;
      std::string names, samples;
      for (int m = 0; m < extra; ++m) {
        names += (m ? ",\"n" : "\"n") + std::to_string(m) + "\"";
        int id = 4 + m;
        // Half end in g, which the tree already lists as a function: new paths of a known method.
        samples += (m ? "," : "") + std::string(R"({"numticks":1,"callstack":[)") + (m % 2 ? "" : "3,") +
                   std::to_string(id) + (m % 2 ? ",1]}" : ",2,1]}");
      }
      add_frame(s, 12, R"("push_stack_strings":[)" + names + R"(],"samples":[)" + samples + "]");
      ASSERT_GE(s.paths().size(), std::size_t(extra));

      std::vector<std::string> got;
      read_all(t, CallTree::ROOT, got);
      EXPECT_EQ(got, want);
      // A tree built now for the same frames reads the same too; one over the new frame sees them.
      CallTree again = build();
      std::vector<std::string> fresh;
      read_all(again, CallTree::ROOT, fresh);
      EXPECT_EQ(fresh, want);
      CallTree wider = bottom_up ? CallTree::bottom_up(s, FrameRange{0, 12}) : CallTree::top_down(s, FrameRange{0, 12});
      EXPECT_EQ(wider.total_ticks(), 9 + extra);
    }
  }
  CallTree::dense_paths = dense_default;
}
