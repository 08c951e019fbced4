// The comparison trees beside a pinned baseline: two ranges (of two sessions with their own method
// ids) matched by path of names, per frame, the largest change first at every level, rows that only
// one range has marked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/Record.h"
#include "store/FLMSession.h"
#include "views/CompareRows.h"
#include "views/CompareTree.h"

namespace {

struct Sample {
  std::vector<std::int32_t> stack;  // method ids, innermost first
  std::int64_t ticks;
};

struct Frame {
  std::vector<Sample> samples;
  std::vector<ingest::Record::Alloc> allocs;
  std::vector<std::uint64_t> deleted;  // object ids
  std::vector<ingest::Record::Activity> activities;
};

// A session whose first frame names its methods and stacks, then the frames.
void fill(store::FLMSession& s, const std::vector<std::string>& names, const std::vector<std::vector<std::int32_t>>& stacks,
          const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    ingest::Record r;
    r.inst_key = s.inst_id;
    r.id = static_cast<std::int32_t>(s.frame_count());
    r.offset = std::int64_t(s.frame_count()) * 20000;
    r.duration.total = 20000;
    r.duration.as = 10000;
    if (s.frame_count() == 0) {
      r.has_stack_strings = true;
      r.push_stack_strings = names;
      r.has_stack_maps = !stacks.empty();
      for (const auto& m : stacks) {
        r.stack_map_ids.insert(r.stack_map_ids.end(), m.begin(), m.end());
        r.stack_map_lens.push_back(static_cast<std::uint32_t>(m.size()));
      }
    }
    r.has_samples = !f.samples.empty();
    for (const Sample& smp : f.samples) {
      r.samples.push_back({smp.ticks, static_cast<std::uint32_t>(r.stack_ids.size()),
                           static_cast<std::uint32_t>(smp.stack.size())});
      r.stack_ids.insert(r.stack_ids.end(), smp.stack.begin(), smp.stack.end());
    }
    r.new_objects = f.allocs;
    for (std::uint64_t id : f.deleted) r.deleted_objects.push_back({0, id, true, 0, 0});
    r.activities = f.activities;
    s.receive_frame_data(r);
  }
}

ingest::Record::Alloc alloc(const std::string& type, std::int64_t stack, std::int64_t size, std::uint64_t id) {
  ingest::Record::Alloc a;
  a.type = type;
  a.stackid = stack;
  a.size = size;
  a.id = id;
  a.has_id = true;
  return a;
}

ingest::Record::Activity span(const std::string& name, std::int64_t end, std::int64_t us) {
  ingest::Record::Activity a;
  a.name = name;
  a.end = end;
  a.span = us;
  return a;
}

// Every row of the comparison, opened all the way: indent by depth, name, then the four numbers.
std::vector<std::string> lines(CompareRows& rows) {
  std::vector<std::string> out;
  struct At {
    TreeRows::Node n;
    int depth;
  };
  std::vector<At> todo;
  auto push = [&](TreeRows::Node p, int d) {
    for (std::size_t k = rows.child_count(p); k-- > 0;) todo.push_back({rows.child(p, k), d});
  };
  push(TreeRows::ROOT, 0);
  while (!todo.empty()) {
    At a = todo.back();
    todo.pop_back();
    TreeRows::Row r = rows.row(a.n);
    std::string line(std::size_t(a.depth) * 2, ' ');
    line += r.name;
    for (const auto& n : r.numbers) line += " | " + n;
    out.push_back(line);
    if (rows.has_children(a.n)) push(a.n, a.depth + 1);
  }
  return out;
}

// The baseline: 2 frames; the selection: 4 frames of another session that numbers the same methods
// otherwise (and has one more), so only their names can match them.
struct CompareTreeTest : ::testing::Test {
  store::FLMSession base{"0"}, now{"1"};
  CollapsedRows collapsed{false};

  void SetUp() override {
    enum { MAIN = 1, A, B, C, IDLE };
    const Frame b1{{{{B, A, MAIN}, 4}, {{C, MAIN}, 2}},
                   {alloc("[object Sprite]", 1, 2048, 1), alloc("[object Point]", 2, 1024, 2)},
                   {},
                   {span(".rend.screen", 3000, 2000), span(".gc.collect", 5000, 1000)}};
    const Frame b2{{{{B, A, MAIN}, 4}, {{IDLE}, 2}}, {alloc("[object Sprite]", 1, 2048, 3)}, {1, 2}, {span(".rend.screen", 3000, 2000)}};
    fill(base, {"main", "a", "b", "c", "idle"}, {{B, A, MAIN}, {C, MAIN}}, {b1, b2});
    enum { idle = 1, c, b, a, main, d };
    std::vector<Frame> frames;
    for (std::uint64_t k = 0; k < 4; ++k)
      frames.push_back({{{{b, a, main}, 2}, {{c, main}, 3}, {{d, a, main}, 1}},
                        {alloc("[object Sprite]", 1, 1024, 10 + k), alloc("[object Sprite]", 2, 1024, 20 + k),
                         alloc("[object Array]", 2, 512, 30 + k)},
                        k > 0 ? std::vector<std::uint64_t>{10 + k - 1} : std::vector<std::uint64_t>{},
                        {span(".rend.screen", 4000, 3000), span(".as.event", 6000, 500)}});
    fill(now, {"idle", "c", "b", "a", "main", "d"}, {{b, a, main}, {d, a, main}}, frames);
  }
};

}  // namespace

TEST_F(CompareTreeTest, RowsMatchByPathOfNamesPerFrameLargestChangeFirstAtEachLevel) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    CompareRows::Kind kind;
    std::shared_ptr<CompareTree::Source> (*side)(const store::FLMSession&, store::FrameRange);
    std::size_t primary;
    V want;
  };
  const Case cases[] = {
      // Per frame, main 5 -> 6, a 4 -> 3, b 4 -> 2, c 1 -> 3; d is new, idle gone. Ties (idle and
      // main both change by 1) go by the larger figure.
      {"top-down total ms a frame",
       CompareRows::Kind::Calls,
       [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::calls(s, r, false); },
       1,
       {"main | 5.00 | 6.00 | +1.00 | +20%", "  c | 1.00 | 3.00 | +2.00 | +200%", "  a | 4.00 | 3.00 | -1.00 | -25%",
        "    b | 4.00 | 2.00 | -2.00 | -50%", "    [new] d | -- | 1.00 | +1.00 | ", "[gone] idle | 1.00 | -- | -1.00 | "}},
      // By self time a frame: b -2, c +2, d +1, idle -1; under each, its callers; a and main, with no
      // self time in either, last.
      {"bottom-up self ms a frame",
       CompareRows::Kind::Calls,
       [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::calls(s, r, true); },
       0,
       {"b | 4.00 | 2.00 | -2.00 | -50%", "  a | 4.00 | 2.00 | -2.00 | -50%", "    main | 4.00 | 2.00 | -2.00 | -50%",
        "c | 1.00 | 3.00 | +2.00 | +200%", "  main | 1.00 | 3.00 | +2.00 | +200%", "[new] d | -- | 1.00 | +1.00 | ",
        "  a | -- | 1.00 | +1.00 | ", "    main | -- | 1.00 | +1.00 | ", "[gone] idle | 1.00 | -- | -1.00 | ",
        "a | 0.00 | 0.00 | +0.00 | ", "  main | 0.00 | 0.00 | +0.00 | ", "main | 0.00 | 0.00 | +0.00 | "}},
      // KB a frame, then the change in objects a frame: Array new, Point gone (a tie, by name), Sprite
      // 2 KB (1 object) -> 2 KB (2 objects) in two stacks that share their outer frames.
      {"allocated KB a frame",
       CompareRows::Kind::Memory,
       [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::allocations(s, r, false); },
       1,
       {"[new] Array | -- | 0.50 | +0.50 | +1.00", "  d | -- | 0.50 | +0.50 | +1.00",
        "    a | -- | 0.50 | +0.50 | +1.00", "      main | -- | 0.50 | +0.50 | +1.00",
        "[gone] Point | 0.50 | -- | -0.50 | -0.50", "  c | 0.50 | -- | -0.50 | -0.50",
        "    main | 0.50 | -- | -0.50 | -0.50", "Sprite | 2.00 | 2.00 | +0.00 | +1.00",
        "  b | 2.00 | 1.00 | -1.00 | +0.00", "    a | 2.00 | 1.00 | -1.00 | +0.00", "      main | 2.00 | 1.00 | -1.00 | +0.00",
        "  [new] d | -- | 1.00 | +1.00 | +1.00", "    a | -- | 1.00 | +1.00 | +1.00",
        "      main | -- | 1.00 | +1.00 | +1.00"}},
      // Alive at the range's end: of the baseline only the second Sprite (1 of 2 frames); of the
      // selection the last Sprite of stack 1, and every one of stack 2 and every Array.
      {"still alive KB a frame",
       CompareRows::Kind::Memory,
       [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::allocations(s, r, true); },
       1,
       {"[new] Array | -- | 0.50 | +0.50 | +1.00", "  d | -- | 0.50 | +0.50 | +1.00",
        "    a | -- | 0.50 | +0.50 | +1.00", "      main | -- | 0.50 | +0.50 | +1.00",
        "Sprite | 1.00 | 1.25 | +0.25 | +0.75", "  [new] d | -- | 1.00 | +1.00 | +1.00",
        "    a | -- | 1.00 | +1.00 | +1.00", "      main | -- | 1.00 | +1.00 | +1.00",
        "  b | 1.00 | 0.25 | -0.75 | -0.25", "    a | 1.00 | 0.25 | -0.75 | -0.25", "      main | 1.00 | 0.25 | -0.75 | -0.25"}},
      // Total ms a frame: .rend.screen 2 -> 3, .gc.collect gone (0.5 a frame), .as.event new.
      {"activities total ms a frame",
       CompareRows::Kind::Activities,
       [](const store::FLMSession& s, store::FrameRange r) { return CompareTree::activities(s, r); },
       0,
       {".rend.screen | 2.000 | 3.000 | +1.000 | +50%", "[new] .as.event | -- | 0.500 | +0.500 | ",
        "[gone] .gc.collect | 0.500 | -- | -0.500 | "}},
  };
  // Long ranges are tallied in parts across cores: split into parts of a frame each, the figures
  // are the same.
  const std::size_t part_frames = CompareTree::part_frames;
  for (std::size_t split : {part_frames, std::size_t(1)}) {
    CompareTree::part_frames = split;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (split == 1 ? ", in parts" : ""));
      auto tree = std::make_shared<CompareTree>(c.side(base, {0, 1}), c.side(now, {0, 3}), c.primary);
      CompareRows rows(tree, c.kind, collapsed);
      EXPECT_EQ(lines(rows), c.want);
    }
  }
  CompareTree::part_frames = part_frames;
}

TEST_F(CompareTreeTest, ARowsTooltipNamesTheMarkAndTheRawTotalsOfEachSide) {
  auto tree = std::make_shared<CompareTree>(CompareTree::calls(base, {0, 1}, false), CompareTree::calls(now, {0, 3}, false), 1);
  CompareRows rows(tree, CompareRows::Kind::Calls, collapsed);
  ASSERT_EQ(rows.row(rows.child(TreeRows::ROOT, 1)).name, "[gone] idle");
  EXPECT_EQ(rows.tip(rows.child(TreeRows::ROOT, 1)),
            (std::vector<std::string>{"idle", "gone: only the baseline has this row",
                                      "Baseline: 1.00 ms total, 1.00 ms self a frame; 2 ms total, 2 ms self over 2 frames",
                                      "Selection: none"}));
  const auto main = rows.child(TreeRows::ROOT, 0);
  EXPECT_EQ(rows.tip(main)[1], "Baseline: 5.00 ms total, 0.00 ms self a frame; 10 ms total, 0 ms self over 2 frames");
  EXPECT_EQ(rows.tip(main)[2], "Selection: 6.00 ms total, 0.00 ms self a frame; 24 ms total, 0 ms self over 4 frames");
  // A row keeps its key across comparisons, whichever sessions and ids: the view keeps its state by it.
  auto again = std::make_shared<CompareTree>(CompareTree::calls(now, {0, 1}, false), CompareTree::calls(base, {0, 0}, false), 1);
  std::uint64_t main_key = 0;
  for (std::size_t k = 0; k < again->child_count(CompareTree::ROOT); ++k)
    if (again->name(again->child(CompareTree::ROOT, k)) == "main") main_key = again->key(again->child(CompareTree::ROOT, k));
  EXPECT_EQ(main_key, tree->key(main));
  // Small changes read as none, never as "-0.00".
  EXPECT_EQ(CompareRows::figure(-0.001, 2, true), "+0.00");
  EXPECT_EQ(CompareRows::figure(-0.006, 2, true), "-0.01");
}
