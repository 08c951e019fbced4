// The detail area: tabs and headers, the call and allocation trees' rows, collapsing, rows kept
// across rebuilds, display objects only for the rows in view, the bottom-up view and the name tooltip.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <cstdio>
#include <string>
#include <vector>

#include "display/KeyboardEvent.h"
#include "store/FLMSession.h"
#include "ingest/Record.h"
#include "ingest/RecordParser.h"
#include "sys/Log.h"
#include "tests/display/HeadlessApp.h"
#include "tests/sys/LogCapture.h"
#include "views/AllocTreeRows.h"
#include "views/CompareRows.h"
#include "views/DetailUI.h"
#include "views/FilteredRows.h"
#include "views/SampleTreeRows.h"
#include "views/Util.h"

using namespace display;
using testing_display::channel;
using testing_display::HeadlessApp;

namespace {

struct Sample {
  std::vector<std::int32_t> stack;  // method ids, innermost first
  std::int64_t ticks;
};

// Appends one frame to a session: names and stacks to add to its tables, samples, allocations.
void add_frame(store::FLMSession& s, std::int64_t as_us, const std::vector<std::string>& names = {},
               const std::vector<Sample>& samples = {}, const std::vector<ingest::Record::Alloc>& allocs = {},
               const std::vector<std::vector<std::int32_t>>& stack_maps = {}) {
  ingest::Record r;
  r.inst_key = s.inst_id;
  r.id = static_cast<std::int32_t>(s.frame_count());
  r.duration.total = as_us + 1000;
  r.duration.as = as_us;
  r.has_stack_strings = !names.empty();
  r.push_stack_strings = names;
  r.has_stack_maps = !stack_maps.empty();
  for (auto& m : stack_maps) {
    r.stack_map_ids.insert(r.stack_map_ids.end(), m.begin(), m.end());
    r.stack_map_lens.push_back(static_cast<std::uint32_t>(m.size()));
  }
  r.has_samples = !samples.empty();
  for (auto& smp : samples) {
    r.samples.push_back({smp.ticks, static_cast<std::uint32_t>(r.stack_ids.size()),
                         static_cast<std::uint32_t>(smp.stack.size())});
    r.stack_ids.insert(r.stack_ids.end(), smp.stack.begin(), smp.stack.end());
  }
  r.new_objects = allocs;
  s.receive_frame_data(r);
}

int descendants(const DisplayObjectContainer& c) {
  int n = 0;
  for (auto& ch : c.children()) {
    ++n;
    if (auto* cc = dynamic_cast<const DisplayObjectContainer*>(ch.get())) n += descendants(*cc);
  }
  return n;
}

using testing_support::LogCapture;

struct DetailTest : ::testing::Test {
  HeadlessApp app{1000, 700};
  std::shared_ptr<Pane> detail, sample, alloc;
  std::shared_ptr<SelectionController> sel;
  std::shared_ptr<DetailUI> ui;
  std::shared_ptr<Tooltip> tip;
  store::FLMSession session{"0"};
  store::FLMSession* shown = nullptr;  // the session the controller shows, when not `session`

  void SetUp() override {
    Util::stage = app.stage_ptr();
    detail = Pane::create(false, false, false, 900, 420);
    detail->x(50);
    detail->y(200);
    sample = Pane::create(false, false, true);
    alloc = Pane::create(false, false, true);
    for (auto& p : {alloc, sample}) {
      p->width(detail->innerWidth());
      p->height(detail->innerHeight() - 20);
      p->y(20);
      detail->get_cont()->addChild(p);
    }
    app.stage().addChild(detail);
    auto other = Pane::create();
    sel = std::make_shared<SelectionController>(other, other, other, sample, alloc, other,
                                                std::make_shared<ViewLayout>(), [this] { return shown ? shown : &session; });
    ui = std::make_shared<DetailUI>(detail, sample, alloc, sel);
    // The selection runs over every frame, so that the controller's own rebuilds (a tab switch,
    // new frames) fill what the tests fill.
    sel->start_sel = 1;
    sel->end_sel = std::numeric_limits<int>::max();
    tip = Tooltip::create();
    app.stage().addChild(tip);
    ui->tooltip = tip;
    ui->resize();
  }
  // What the selection's rebuild does for the visible tree: every frame of the session.
  void fill(bool selection_changed = true, store::FLMSession* s = nullptr) {
    if (!s) s = &session;
    // The controller first catches up with the frames added (its own rebuild), then the fill
    // under test.
    sel->redraw();
    app.advance(40);
    sel->fill_detail(s, store::FrameRange::all(s->frame_count()), selection_changed);
  }
  TreeView& calls() { return *ui->sample_tree; }
  TreeView& allocs() { return *ui->alloc_tree; }
  std::vector<std::string> names(TreeView& t) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < t.row_count(); ++i) out.push_back(t.rows()->row(t.node_at(i)).name);
    return out;
  }
  // The texts of the row at `i` (which must be in view): name and the four numbers.
  std::vector<std::string> texts(TreeView& t, std::size_t i) {
    auto row = t.row_sprite(i);
    std::vector<std::string> out;
    for (int k = 0; k < row->numChildren(); ++k)
      if (auto tf = std::dynamic_pointer_cast<TextField>(row->getChildAt(k))) out.push_back(tf->text());
    return out;
  }
  Point on_stage(Pane& p, double x, double y) { return p.cont->localToGlobal(Point(x, y)); }
  void click_button(TreeView& t, std::size_t i, bool shift = false) {
    auto btn = t.row_sprite(i)->getChildByName("collapse_btn");
    ASSERT_TRUE(btn) << i;
    Point p = btn->localToGlobal(Point(0, 0));
    app.click(p.x, p.y, shift);
  }
  void scroll_to(Pane& p, double y) {
    Rectangle r = p.scroll_rect();
    r.y = y;
    p.cont->scrollRect(r);
  }
};

// Method ids of the small call tree: main calls a (which calls b) and c; idle runs alone.
enum { MAIN = 1, A, B, C, IDLE };
const std::vector<std::string> NAMES = {"main", "a", "b", "c", "idle"};

}  // namespace

TEST_F(DetailTest, TabsHeadersAndTheTabKey) {
  const ColorTransform chosen(1, 1.02, 1.04, 1), dimmed(0.5, 0.5, 0.5, 1, 10, 10, 10, 0);
  EXPECT_EQ(ui->plbl->text(), "Self Time (ms)              Total Time (ms)");
  EXPECT_EQ(ui->albl->text(), "Number                          Size (KB)");
  EXPECT_DOUBLE_EQ(ui->plbl->x(), detail->innerWidth() - ui->plbl->width() - 30);
  EXPECT_DOUBLE_EQ(ui->albl->x(), detail->innerWidth() - ui->albl->width() - 30);
  EXPECT_DOUBLE_EQ(ui->acont->x(), ui->pcont->x() + ui->pcont->width() + 5);
  auto plabel = std::static_pointer_cast<TextField>(ui->pcont->getChildAt(0));
  EXPECT_EQ(plabel->text(), "Profiler");
  EXPECT_DOUBLE_EQ(plabel->x(), plabel->width() * 0.2);
  EXPECT_FALSE(plabel->mouseEnabled());

  // Each tab shows its own pane; the call tree's headers and toggle show with it only.
  auto expect = [&](int index) {
    SCOPED_TRACE("tab " + std::to_string(index));
    EXPECT_EQ(ui->get_sel_index(), index);
    EXPECT_EQ(sample->visible(), index == DetailUI::PROFILER_TAB);
    EXPECT_EQ(alloc->visible(), index == DetailUI::MEMORY_TAB);
    EXPECT_EQ(ui->activity_pane->visible(), index == DetailUI::ACTIVITIES_TAB);
    EXPECT_EQ(ui->log_pane->visible(), index == DetailUI::LOG_TAB);
    EXPECT_EQ(ui->plbl->visible(), index == DetailUI::PROFILER_TAB);
    EXPECT_EQ(ui->albl->visible(), index == DetailUI::MEMORY_TAB);
    EXPECT_EQ(ui->llbl->visible(), index == DetailUI::LOG_TAB);
    EXPECT_EQ(ui->top_down_btn->visible(), index == DetailUI::PROFILER_TAB);
    EXPECT_EQ(ui->allocated_btn->visible(), index == DetailUI::MEMORY_TAB);
    EXPECT_EQ(ui->pcont->transform().colorTransform(), index == 0 ? chosen : dimmed);
    EXPECT_EQ(ui->acont->transform().colorTransform(), index == 1 ? chosen : dimmed);
    EXPECT_EQ(ui->xcont->transform().colorTransform(), index == 2 ? chosen : dimmed);
    EXPECT_EQ(ui->lcont->transform().colorTransform(), index == 3 ? chosen : dimmed);
    const int modes[] = {DetailUI::TOP_DOWN, DetailUI::MEMORY, DetailUI::ACTIVITIES, DetailUI::LOG};
    EXPECT_EQ(ui->tree_mode(), modes[index]);
    EXPECT_TRUE(sel->invalid);  // every tab change asks for a rebuild
    sel->invalid = false;
  };
  EXPECT_EQ(ui->tabs().size(), 4u);
  EXPECT_DOUBLE_EQ(ui->xcont->x(), ui->acont->x() + ui->acont->width() + 5);
  expect(0);
  app.key(9);
  expect(1);
  app.key(9);
  expect(2);
  app.key(9);
  expect(3);
  app.key(9);  // from the last tab to the first
  expect(0);
  EXPECT_DOUBLE_EQ(ui->lcont->x(), ui->xcont->x() + ui->xcont->width() + 5);

  // A click on a tab shows it; a click on the tab shown keeps it (and rebuilds).
  Point m = ui->acont->localToGlobal(Point(5, 5));
  app.click(m.x, m.y);
  expect(1);
  app.click(m.x, m.y);
  expect(1);
  Point x = ui->xcont->localToGlobal(Point(5, 5));
  app.click(x.x, x.y);
  expect(2);
  Point p = ui->pcont->localToGlobal(Point(5, 5));
  app.click(p.x, p.y);
  expect(0);

  EXPECT_EQ(ui->set_sel_index(1), 1);
  expect(1);
  ui->set_sel_index(2);
  expect(2);
  ui->set_sel_index(0);
  expect(0);
  Point l = ui->lcont->localToGlobal(Point(5, 5));
  app.click(l.x, l.y);
  expect(DetailUI::LOG_TAB);
  EXPECT_EQ(ui->set_sel_index(DetailUI::LOG_TAB), DetailUI::LOG_TAB);
  expect(DetailUI::LOG_TAB);
  ui->set_sel_index(0);
  expect(0);
}

TEST(DetailRows, Percentages) {
  struct Case {
    std::int64_t ticks, as_us;
    const char* want;
  } cases[] = {
      {3, 10000, "30%"},   {15, 10000, "100%"},  // more ticks than ActionScript time: all of it
      {1, 3000, "33%"},    {0, 10000, "0%"},     {5, 0, "0%"},  // no ActionScript time
      {-4, 10000, "0%"},   {INT64_MAX, 1, "100%"},
  };
  for (auto& c : cases) EXPECT_EQ(SampleTreeRows::percent(c.ticks, c.as_us), c.want) << c.ticks << " " << c.as_us;
}

TEST(DetailRows, AllocationNamesAndNumbers) {
  struct Name {
    const char* type;
    const char* want;
  } names[] = {
      {"[object Sprite]", "Sprite"},   {"[class Foo]", "Foo"},
      {"Foo$", "Foo <static>"},        {"A::b", "Closure [b (A)]"},
      {"[class Foo$]", "Foo <static>"}, {"flash.events::Event", "Closure [Event (flash.events)]"},
      {"String", "String"},            {"[object", ""},
      {"", ""},
  };
  for (auto& n : names) EXPECT_EQ(AllocTreeRows::display_name(n.type), n.want) << n.type;
  EXPECT_EQ(AllocTreeRows::count_text(0), "< 1");
  EXPECT_EQ(AllocTreeRows::count_text(1234), "1,234");
  struct Kb {
    std::int64_t bytes, kb;
  } kbs[] = {{0, 0}, {511, 0}, {512, 1}, {1024, 1}, {1535, 1}, {1536, 2}, {-600, -1}};
  for (auto& k : kbs) EXPECT_EQ(AllocTreeRows::kilobytes(k.bytes), k.kb) << k.bytes;
  EXPECT_EQ(AllocTreeRows::share(1, 3), "33 %");
  EXPECT_EQ(AllocTreeRows::share(0, 0), "0 %");  // a total that rounds to 0 KB
}

TEST_F(DetailTest, SampleRowsShowTicksAndSharesOnTheirColumns) {
  // 10 ms of ActionScript; main holds 15 ticks in all, more than that.
  add_frame(session, 10000, NAMES, {{{B, A, MAIN}, 9}, {{C, MAIN}, 4}, {{MAIN}, 2}, {{IDLE}, 1}});
  fill();
  EXPECT_EQ(names(calls()), (std::vector<std::string>{"main", "a", "b", "c", "idle"}));
  std::vector<int> depths;
  for (std::size_t i = 0; i < calls().row_count(); ++i) depths.push_back(calls().depth_at(i));
  EXPECT_EQ(depths, (std::vector<int>{1, 2, 3, 2, 1}));
  // Self time, its share, total time, its share.
  EXPECT_EQ(texts(calls(), 0), (std::vector<std::string>{"main", "2", "20%", "15", "100%"}));
  EXPECT_EQ(texts(calls(), 2), (std::vector<std::string>{"b", "9", "90%", "9", "90%"}));

  double iw = sample->innerWidth(), rh = calls().row_height();
  const double right[] = {iw - 235, iw - 175, iw - 95, iw - 35};
  for (std::size_t i : {0u, 2u}) {
    auto row = calls().row_sprite(i);
    EXPECT_DOUBLE_EQ(row->x(), 15.0 * calls().depth_at(i));
    EXPECT_DOUBLE_EQ(row->y(), rh * double(i));
    auto name = std::static_pointer_cast<TextField>(row->getChildAt(0));
    EXPECT_EQ(name->defaultTextFormat().color.value(), 0x66AADDu);
    EXPECT_DOUBLE_EQ(name->x(), 0);
    for (int k = 0; k < 4; ++k) {
      auto tf = std::static_pointer_cast<TextField>(row->getChildAt(k + 1));
      EXPECT_DOUBLE_EQ(row->x() + tf->x() + tf->width(), right[k]) << i << " " << k;
      EXPECT_EQ(tf->defaultTextFormat().color.value(), 0xEEEEEEu);
    }
  }
  // Rows with rows below them carry a collapse button, pointing down.
  for (std::size_t i = 0; i < 5; ++i) {
    auto btn = calls().row_sprite(i)->getChildByName("collapse_btn");
    EXPECT_EQ(btn != nullptr, i < 2) << i;
    if (btn) {
      EXPECT_DOUBLE_EQ(btn->rotation(), 0);
    }
  }

  // No range, or no session: both trees empty.
  sel->fill_detail(&session, std::nullopt, true);
  EXPECT_EQ(calls().row_count(), 0u);
  fill();
  sel->fill_detail(nullptr, store::FrameRange{0, 0}, true);
  EXPECT_EQ(calls().row_count(), 0u);
  EXPECT_EQ(descendants(*sample->cont), 2);  // the tree and its spacer
}

TEST_F(DetailTest, CollapseExpandOneLevelAndShiftExpandAll) {
  add_frame(session, 10000, NAMES, {{{B, A, MAIN}, 9}, {{C, MAIN}, 4}, {{IDLE}, 1}});
  fill();
  using V = std::vector<std::string>;
  ASSERT_EQ(names(calls()), (V{"main", "a", "b", "c", "idle"}));
  double rh = calls().row_height();
  // The banding follows the rows as shown: every second one is a little brighter.
  auto brightness = [&](std::size_t i) {
    Point p = on_stage(*sample, sample->innerWidth() - 3, rh * (double(i) + 0.5));
    return channel(app.pixel(int(p.x), int(p.y)), 8);
  };
  auto expect_bands = [&] {
    for (std::size_t i = 1; i + 1 < calls().row_count(); ++i) {
      int mid = brightness(i), around = (brightness(i - 1) + brightness(i + 1)) / 2;
      if (i % 2 == 1)
        EXPECT_GT(mid, around) << i;
      else
        EXPECT_LT(mid, around) << i;
    }
  };
  expect_bands();

  click_button(calls(), 1);  // a: b goes
  EXPECT_EQ(names(calls()), (V{"main", "a", "c", "idle"}));
  EXPECT_DOUBLE_EQ(calls().row_sprite(2)->y(), 2 * rh);  // c moved up
  app.advance(300);
  EXPECT_DOUBLE_EQ(calls().row_sprite(1)->getChildByName("collapse_btn")->rotation(), -90);
  expect_bands();

  click_button(calls(), 0);  // main: all below it goes
  EXPECT_EQ(names(calls()), (V{"main", "idle"}));
  app.advance(300);
  click_button(calls(), 0);  // one level: a and c, and a stays closed
  EXPECT_EQ(names(calls()), (V{"main", "a", "c", "idle"}));
  app.advance(300);
  EXPECT_DOUBLE_EQ(calls().row_sprite(0)->getChildByName("collapse_btn")->rotation(), 0);
  EXPECT_DOUBLE_EQ(calls().row_sprite(1)->getChildByName("collapse_btn")->rotation(), -90);

  // Closed from the top, then every level opened with Shift.
  calls().toggle(0);
  calls().toggle(0, true);
  EXPECT_EQ(names(calls()), (V{"main", "a", "b", "c", "idle"}));
  app.advance(300);
  EXPECT_DOUBLE_EQ(calls().row_sprite(1)->getChildByName("collapse_btn")->rotation(), 0);
  // One level after a collapse from the top: the level below closed, whatever it was before.
  calls().toggle(0);
  calls().toggle(0);
  EXPECT_EQ(names(calls()), (V{"main", "a", "c", "idle"}));
}

TEST_F(DetailTest, CollapsedRowsAndScrollSurviveRebuilds) {
  // 40 functions with 5 callees each: 240 rows, taller than the pane.
  std::vector<std::string> fn;
  std::vector<Sample> samples;
  for (int f = 0; f < 40; ++f) fn.push_back("f" + std::to_string(f));
  for (int g = 0; g < 5; ++g) fn.push_back("g" + std::to_string(g));
  for (int f = 0; f < 40; ++f)
    for (int g = 0; g < 5; ++g) samples.push_back({{41 + g, 1 + f}, 100 - f});
  add_frame(session, 100000, fn, samples);
  fill();
  ASSERT_EQ(calls().row_count(), 240u);
  calls().toggle(0);
  EXPECT_EQ(calls().row_count(), 235u);
  scroll_to(*sample, 600);

  // New frames while following: the same rows closed, the same scroll position.
  add_frame(session, 1000, {}, {{{41, 1}, 3}});
  fill(false);
  EXPECT_EQ(calls().row_count(), 235u);
  EXPECT_TRUE(calls().rows()->collapsed(calls().node_at(0)));
  EXPECT_EQ(sample->scroll_rect().y, 600);
  EXPECT_TRUE(calls().row_sprite(std::size_t(600 / calls().row_height()) + 1));  // rows in view are there

  // Another selection starts at the top; the row stays closed.
  fill(true);
  EXPECT_EQ(sample->scroll_rect().y, 0);
  EXPECT_EQ(calls().row_count(), 235u);

  // Closed rows belong to their session.
  store::FLMSession other("1");
  add_frame(other, 100000, fn, samples);
  fill(true, &other);
  EXPECT_EQ(calls().row_count(), 240u);
  fill(true);
  EXPECT_EQ(calls().row_count(), 235u);

  // The allocation tree keeps its closed rows by type too.
  add_frame(session, 1000, {}, {}, {{"[class String]", 1, 64}, {"[class Foo]", 1, 32}}, {{1, 2}});
  ui->set_sel_index(1);
  fill(false);
  ASSERT_EQ(names(allocs()), (std::vector<std::string>{"String", "f0", "f1", "Foo", "f0", "f1"}));
  allocs().toggle(0);  // String
  allocs().toggle(1);  // Foo, now right below it
  fill(false);
  EXPECT_EQ(names(allocs()), (std::vector<std::string>{"String", "Foo"}));
}

TEST_F(DetailTest, AllocationRows) {
  LogCapture log;
  // Stack 1 is four calls deep; stack 7 does not exist; 0 means no stack.
  const std::vector<ingest::Record::Alloc> allocs_of_frame = {
      {"[object Sprite]", 1, 3000}, {"[object Sprite]", 1, 1000}, {"[class Tiny]", 1, 100},
      {"[class Tiny]", 7, 100},     {"[object MouseEvent]", 0, 40}};
  add_frame(session, 1000, NAMES, {}, allocs_of_frame, {{B, A, MAIN, IDLE}});
  ui->set_sel_index(1);
  fill();
  using V = std::vector<std::string>;
  EXPECT_EQ(names(allocs()), (V{"Sprite", "b", "a", "main", "idle", "Tiny", "b", "a", "main", "idle", "MouseEvent"}));
  std::vector<double> xs;
  for (std::size_t i = 0; i < 5; ++i) xs.push_back(allocs().row_sprite(i)->x());
  EXPECT_EQ(xs, (std::vector<double>{15, 30, 45, 60, 75}));
  // The type row and every line of the stack but the last can close what lies below it.
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(allocs().row_sprite(i)->getChildByName("collapse_btn") != nullptr, i < 4) << i;
  EXPECT_FALSE(allocs().row_sprite(10)->getChildByName("collapse_btn"));

  // Count, share, KB, share; each line of a stack repeats the stack's figures.
  EXPECT_EQ(texts(allocs(), 0), (V{"Sprite", "2", "40 %", "4", "100 %"}));
  EXPECT_EQ(texts(allocs(), 3), (V{"main", "2", "40 %", "4", "100 %"}));
  EXPECT_EQ(texts(allocs(), 5), (V{"Tiny", "2", "40 %", "< 1", "0 %"}));
  auto type_name = std::static_pointer_cast<TextField>(allocs().row_sprite(0)->getChildAt(0));
  EXPECT_EQ(type_name->defaultTextFormat().color.value(), 0x227788u);
  double iw = alloc->innerWidth();
  const double right[] = {iw - 175, iw - 130, iw - 65, iw - 20};
  for (std::size_t i : {0u, 4u}) {
    auto row = allocs().row_sprite(i);
    for (int k = 0; k < 4; ++k) {
      auto tf = std::static_pointer_cast<TextField>(row->getChildAt(k + 1));
      EXPECT_DOUBLE_EQ(row->x() + tf->x() + tf->width(), right[k]) << i << " " << k;
    }
  }

  // The missing stack is reported once, however often the tree is rebuilt; an event type with a
  // single missing stack is skipped quietly.
  fill(false);
  std::string text = log.text();
  const std::string line = "ERROR - callstack for alloc of Tiny, id=6 out of range of length=1\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line), text.rfind(line));
  EXPECT_EQ(text.find("MouseEvent"), std::string::npos);

  // A selection without allocations shows nothing.
  add_frame(session, 1000);
  sel->fill_detail(&session, store::FrameRange{1, 1}, true);
  EXPECT_EQ(allocs().row_count(), 0u);
  EXPECT_EQ(descendants(*alloc->cont), 2);
}

TEST_F(DetailTest, ALargeTreeHasDisplayObjectsOnlyForTheRowsInView) {
  // 200 functions that call 250 others each: 50,200 rows.
  std::vector<std::string> fn;
  for (int i = 0; i < 450; ++i) fn.push_back("fn" + std::to_string(i));
  std::vector<Sample> samples;
  for (int top = 0; top < 200; ++top)
    for (int leaf = 0; leaf < 250; ++leaf) samples.push_back({{201 + leaf, 1 + top}, 1});
  add_frame(session, 1000000, fn, samples);
  fill();
  ASSERT_EQ(calls().row_count(), 50200u);
  double rh = calls().row_height(), ih = sample->innerHeight();
  // The pane's scroll range is the whole tree's.
  EXPECT_DOUBLE_EQ(sample->max_scroll_y(), 50200 * rh - ih);
  int in_view = int(ih / rh) + 1 + 2 * int(TreeView::MARGIN);
  int per_row = 1 + 5 + 1;  // the row, its labels and at most one button
  EXPECT_LE(descendants(*sample->cont), 2 + in_view * per_row);
  EXPECT_GE(descendants(*sample->cont), 2 + int(ih / rh) * 6);

  // Scrolled to the end with the wheel's own limit: the last rows are made, the first let go.
  Point inside = on_stage(*sample, 100, 50);
  app.move(inside.x, inside.y);
  scroll_to(*sample, sample->max_scroll_y() - 10);
  app.wheel(-1);
  app.advance(40);
  EXPECT_DOUBLE_EQ(sample->scroll_rect().y, sample->max_scroll_y());
  EXPECT_TRUE(calls().row_sprite(50199));
  EXPECT_FALSE(calls().row_sprite(0));
  EXPECT_LE(descendants(*sample->cont), 2 + in_view * per_row);
  EXPECT_DOUBLE_EQ(calls().row_sprite(50199)->y(), 50199 * rh);

  // Closing a function near the end shortens the tree; the view stays within it.
  calls().toggle(50200 - 251);
  EXPECT_EQ(calls().row_count(), 49950u);
  EXPECT_DOUBLE_EQ(sample->scroll_rect().y, 49950 * rh - ih);
  EXPECT_TRUE(calls().row_sprite(49949));
}

TEST_F(DetailTest, BottomUpToggle) {
  add_frame(session, 10000, NAMES, {{{B, A, MAIN}, 9}, {{C, MAIN}, 4}, {{B, MAIN}, 1}});
  fill();
  sel->invalid = false;
  auto td_label = std::static_pointer_cast<TextField>(ui->top_down_btn->getChildAt(0));
  auto bu_label = std::static_pointer_cast<TextField>(ui->bottom_up_btn->getChildAt(0));
  EXPECT_EQ(td_label->defaultTextFormat().color.value(), 0xEEEEEEu);
  EXPECT_EQ(bu_label->defaultTextFormat().color.value(), 0x777777u);

  Point p = ui->bottom_up_btn->localToGlobal(Point(4, 4));
  app.click(p.x, p.y);
  EXPECT_TRUE(ui->bottom_up());
  EXPECT_EQ(ui->tree_mode(), DetailUI::BOTTOM_UP);
  EXPECT_TRUE(sel->invalid);
  EXPECT_EQ(bu_label->defaultTextFormat().color.value(), 0xEEEEEEu);
  fill(false);
  // The functions, by self time, each closed over its callers.
  using V = std::vector<std::string>;
  EXPECT_EQ(names(calls()), (V{"b", "c", "main", "a"}));
  EXPECT_EQ(texts(calls(), 0), (V{"b", "10", "100%", "10", "100%"}));
  EXPECT_DOUBLE_EQ(calls().row_sprite(0)->getChildByName("collapse_btn")->rotation(), -90);
  click_button(calls(), 0);
  EXPECT_EQ(names(calls()), (V{"b", "a", "main", "c", "main", "a"}));
  EXPECT_EQ(texts(calls(), 1), (V{"a", "9", "90%", "9", "90%"}));
  EXPECT_DOUBLE_EQ(calls().row_sprite(1)->getChildByName("collapse_btn")->rotation(), -90);
  calls().toggle(0);
  calls().toggle(0, true);
  EXPECT_EQ(names(calls()), (V{"b", "a", "main", "main", "c", "main", "a"}));

  // The Tab key still goes round the tabs; the toggle shows with the call tree only.
  app.key(9);
  EXPECT_EQ(ui->tree_mode(), DetailUI::MEMORY);
  EXPECT_FALSE(ui->bottom_up_btn->visible());
  app.key(9);
  EXPECT_EQ(ui->tree_mode(), DetailUI::ACTIVITIES);
  EXPECT_FALSE(ui->bottom_up_btn->visible());
  app.key(9);
  EXPECT_EQ(ui->tree_mode(), DetailUI::LOG);
  EXPECT_FALSE(ui->bottom_up_btn->visible());
  app.key(9);
  EXPECT_EQ(ui->tree_mode(), DetailUI::BOTTOM_UP);
  ui->set_bottom_up(false);
  fill(false);
  EXPECT_EQ(names(calls()), (V{"main", "a", "b", "c", "b"}));
}

TEST_F(DetailTest, CutOffNamesShowInTheTooltip) {
  std::string long_name = "com.example.game.systems.rendering.particles::ParticleEmitterController/";
  for (int i = 0; i < 6; ++i) long_name += "updateEveryParticleOfTheEmitter";
  add_frame(session, 10000, {long_name, "short"}, {{{1}, 5}, {{2}, 3}});
  fill();
  ASSERT_EQ(names(calls()), (std::vector<std::string>{long_name, "short"}));
  auto cut = calls().name_label(0);
  EXPECT_TRUE(calls().name_cut(0));
  EXPECT_FALSE(calls().name_cut(1));
  // The name ends before the headers' columns begin.
  double header_left = ui->plbl->x() - sample->x() - sample->cont->x();
  EXPECT_LE(calls().row_sprite(0)->x() + cut->width(), header_left);
  EXPECT_LT(cut->width(), cut->textWidth());

  double rh = calls().row_height();
  Point over_cut = on_stage(*sample, 200, rh * 0.5), over_short = on_stage(*sample, 30, rh * 1.5);
  app.move(over_cut.x, over_cut.y);
  EXPECT_TRUE(tip->showing());
  EXPECT_EQ(tip->lines(), (std::vector<std::string>{long_name}));
  app.move(over_short.x, over_short.y);
  EXPECT_FALSE(tip->showing());
  app.move(over_cut.x, over_cut.y);
  EXPECT_TRUE(tip->showing());
  // A rebuild while following keeps it up; leaving the tree or its tab hides it.
  add_frame(session, 1000);
  fill(false);
  EXPECT_TRUE(tip->showing());
  app.move(5, 5);
  EXPECT_FALSE(tip->showing());
  app.move(over_cut.x, over_cut.y);
  EXPECT_TRUE(tip->showing());
  app.key(9);
  EXPECT_FALSE(tip->showing());
}

// "Still alive" shows what the range allocated and kept, with a small graph of the largest types'
// live bytes across the session; hovering the graph names the type and its figure.
TEST_F(DetailTest, StillAliveToggleAndGrowthGraph) {
  // Each frame leaks one Listener and makes a Point that the next frame deletes.
  std::uint64_t id = 0;
  for (int f = 0; f < 40; ++f) {
    ingest::Record r;
    r.inst_key = session.inst_id;
    r.id = f;
    r.duration.total = 1000;
    r.new_objects = {{"[object Listener]", 0, 2048, 0, ++id, true}, {"[object Point]", 0, 64, 0, ++id, true}};
    if (f > 0) r.deleted_objects = {{0, id - 2, true, 0, 0}};
    session.receive_frame_data(r);
  }
  ui->set_sel_index(1);
  fill();
  using V = std::vector<std::string>;
  EXPECT_EQ(names(allocs()), (V{"Listener", "Point"}));
  EXPECT_FALSE(ui->growth->visible());
  EXPECT_TRUE(ui->alive_btn->visible());
  EXPECT_FALSE(ui->top_down_btn->visible());

  Point p = ui->alive_btn->localToGlobal(Point(4, 4));
  app.click(p.x, p.y);
  EXPECT_TRUE(ui->still_alive());
  EXPECT_EQ(ui->tree_mode(), DetailUI::ALIVE);
  fill(false);
  // Every Listener and the last Point.
  EXPECT_EQ(names(allocs()), (V{"Listener", "Point"}));
  EXPECT_EQ(texts(allocs(), 0), (V{"Listener", "40", "97 %", "80", "100 %"}));
  EXPECT_EQ(texts(allocs(), 1), (V{"Point", "1", "2 %", "< 1", "0 %"}));
  EXPECT_TRUE(ui->growth->visible());
  auto lines = ui->growth_at(39.5, 0);  // the last frames, at the top of the graph
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Listener");
  EXPECT_EQ(lines[1], "80 KB alive at frame 40");

  // Back to all that was allocated; the Profiler tab hides both toggles of the Memory tab.
  p = ui->allocated_btn->localToGlobal(Point(4, 4));
  app.click(p.x, p.y);
  EXPECT_EQ(ui->tree_mode(), DetailUI::MEMORY);
  EXPECT_FALSE(ui->growth->visible());
  ui->set_sel_index(0);
  EXPECT_FALSE(ui->alive_btn->visible());
}

// A method id the player never named reads "method ID" in the trees, as the exports write it.
TEST(DetailRows, AnUnnamedMethodIdReadsAsInTheExports) {
  store::FLMSession s("0");
  // Name 1 is "main"; id 9 has no name.
  add_frame(s, 1000, {"main"}, {{{9, 1}, 3}}, {{"[class Point]", 1, 32}}, {{9, 1}});
  const store::FrameRange r{0, 0};
  CollapsedRows collapsed;
  SampleTreeRows ticks(s, store::CallTree::top_down(s, r), 1000, collapsed);
  ASSERT_EQ(ticks.child_count(TreeRows::ROOT), 1u);
  TreeRows::Node outer = ticks.child(TreeRows::ROOT, 0);
  ASSERT_EQ(ticks.child_count(outer), 1u);
  EXPECT_EQ(ticks.row(outer).name, "main");
  EXPECT_EQ(ticks.row(ticks.child(outer, 0)).name, "method 9");
  EXPECT_EQ(ticks.row(ticks.child(outer, 0)).name, s.method_label(9));

  AllocTreeRows::Reported reported;
  AllocTreeRows allocs(s, store::AllocTree::of(s, r), collapsed, reported);
  ASSERT_EQ(allocs.child_count(TreeRows::ROOT), 1u);
  TreeRows::Node type = allocs.child(TreeRows::ROOT, 0);
  ASSERT_EQ(allocs.child_count(type), 1u);
  // The stack's lines, innermost call first.
  EXPECT_EQ(allocs.row(allocs.child(type, 0)).name, "method 9");
}

// A selection that ends before the newest frame keeps its tree while the player goes on; the
// frames after it bring thousands of call paths the tree was not built over, some below the very
// rows it shows. Folding and opening rows and resizing the window read that tree again: its
// figures stay as they were, top-down and bottom-up (a sanitizer build checks every read).
TEST_F(DetailTest, ATreeShownStaysWholeWhileFramesArriveAndRowsFoldAndTheWindowResizes) {
  for (bool bottom_up : {false, true}) {
    SCOPED_TRACE(bottom_up ? "bottom-up" : "top-down");
    store::FLMSession s(bottom_up ? "1" : "0");
    sel->get_active_session = [&s] { return &s; };
    ui->set_bottom_up(bottom_up);
    add_frame(s, 10000, NAMES, {{{B, A, MAIN}, 9}, {{C, MAIN}, 4}, {{IDLE}, 1}});
    add_frame(s, 10000, {}, {{{B, MAIN}, 2}});
    add_frame(s, 10000);
    sel->start_sel = 1;
    sel->end_sel = 2;
    sel->redraw();
    app.advance(40);
    if (bottom_up) calls().toggle(0, true);  // b's callers
    std::vector<std::vector<std::string>> want;
    for (std::size_t i = 0; i < calls().row_count(); ++i) want.push_back(texts(calls(), i));
    ASSERT_GE(want.size(), 4u);
    // Frames keep coming, each with new paths under main, a and b, while rows fold and the detail
    // area changes size.
    int next_name = 0;
    for (int round = 0; round < 6; ++round) {
      std::vector<std::string> more;
      std::vector<Sample> samples;
      for (int k = 0; k < 1000; ++k, ++next_name) {
        more.push_back("n" + std::to_string(next_name));
        std::int32_t id = IDLE + 1 + next_name;
        std::vector<std::int32_t> stack = k % 3 == 0   ? std::vector<std::int32_t>{id, MAIN}
                                          : k % 3 == 1 ? std::vector<std::int32_t>{id, A, MAIN}
                                                       : std::vector<std::int32_t>{B, id, MAIN};
        samples.push_back({stack, 1});
      }
      add_frame(s, 10000, more, samples);
      app.advance(40);
      calls().toggle(0);
      app.advance(40);
      calls().toggle(0, true);
      detail->width(round % 2 ? 900 : 520);
      ui->resize();
      app.advance(40);
    }
    detail->width(900);
    ui->resize();
    app.advance(40);
    ASSERT_EQ(calls().row_count(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(texts(calls(), i), want[i]) << "row " << i;
  }
}

TEST_F(DetailTest, BesideAPinnedBaselineTheTreesCompareBothPerFrameByPathAndUnpinGoesBack) {
  // Frames 1-2 here, the baseline: main > a 4 ticks a frame, 2 KB of Sprite in all, one span of
  // .rend.screen. The selection, in another session that numbers its methods otherwise: main > a 2
  // and main > c 6 ticks a frame, 1 KB of Sprite and 512 bytes of Point, no span.
  add_frame(session, 4000, NAMES, {{{A, MAIN}, 4}}, {{"[object Sprite]", 0, 2048}});
  add_frame(session, 4000, {}, {{{A, MAIN}, 4}});
  store::FLMSession other{"1"};
  enum { c = 1, a, main };
  add_frame(other, 8000, {"c", "a", "main"}, {{{a, main}, 2}, {{c, main}, 6}},
            {{"[object Sprite]", 0, 1024}, {"[object Point]", 0, 512}});
  add_frame(other, 8000, {}, {{{a, main}, 2}, {{c, main}, 6}});
  sel->start_sel = 1;
  sel->end_sel = 2;
  sel->toggle_baseline();
  ASSERT_TRUE(sel->baseline());
  shown = &other;
  struct Back {
    store::FLMSession*& shown;
    ~Back() { shown = nullptr; }
  } back{shown};
  auto fill_selection = [&] {
    sel->redraw();
    app.advance(40);
    sel->fill_detail(&other, store::FrameRange{0, 1}, true);
  };
  fill_selection();
  EXPECT_EQ(ui->plbl->text(), DetailUI::CALL_COMPARE_HEADERS);
  using N = std::array<std::string, TreeRows::COLUMNS>;
  auto row = [](TreeView& t, std::size_t i) { return t.rows()->row(t.node_at(i)); };
  // The tree keeps its nesting: main, then under it c (only the selection has it) and a.
  ASSERT_EQ(names(calls()), (std::vector<std::string>{"main", "[new] c", "a"}));
  EXPECT_EQ(calls().depth_at(1), 2);
  EXPECT_EQ(row(calls(), 0).numbers, (N{"4.00", "8.00", "+4.00", "+100%"}));
  EXPECT_EQ(row(calls(), 1).numbers, (N{"--", "6.00", "+6.00", ""}));
  EXPECT_EQ(row(calls(), 1).color, CompareRows::NEW);
  EXPECT_EQ(row(calls(), 2).numbers, (N{"4.00", "2.00", "-2.00", "-50%"}));
  // Collapsing works as in the plain tree, and holds across rebuilds.
  calls().toggle(0);
  fill_selection();
  EXPECT_EQ(calls().row_count(), 1u);
  calls().toggle(0);
  // Hovering a row tells its raw totals.
  app.advance(40);
  Point p = calls().row_sprite(1)->localToGlobal(Point(20, calls().row_height() / 2));
  app.move(p.x, p.y);
  ASSERT_TRUE(tip->showing());
  EXPECT_EQ(tip->lines().at(1), "new: only the selection has this row");
  // The flame graph has no comparison: the top-down one stands in for it.
  ui->set_flame(true);
  fill_selection();
  EXPECT_FALSE(ui->flame->parent());
  EXPECT_EQ(calls().row_count(), 3u);
  ui->set_bottom_up(false);

  ui->set_sel_index(DetailUI::MEMORY_TAB);
  fill_selection();
  EXPECT_EQ(ui->albl->text(), DetailUI::ALLOC_COMPARE_HEADERS);
  ASSERT_EQ(allocs().row_count(), 2u);
  EXPECT_EQ(row(allocs(), 0).name, "Sprite");
  EXPECT_EQ(row(allocs(), 0).numbers, (N{"1.00", "0.50", "-0.50", "+0.00"}));
  EXPECT_EQ(row(allocs(), 1).name, "[new] Point");
  EXPECT_EQ(row(allocs(), 1).numbers, (N{"--", "0.25", "+0.25", "+0.50"}));

  // The Activities tab compares the activities by name in a tree of its own.
  ui->set_sel_index(DetailUI::ACTIVITIES_TAB);
  fill_selection();
  EXPECT_FALSE(ui->activity_view->visible());
  EXPECT_TRUE(ui->activity_compare->visible());
  EXPECT_TRUE(ui->xlbl->visible());

  // Unpinned, the trees and headers are as before.
  sel->toggle_baseline();
  fill_selection();
  EXPECT_TRUE(ui->activity_view->visible());
  EXPECT_FALSE(ui->activity_compare->visible());
  EXPECT_FALSE(ui->xlbl->visible());
  ui->set_sel_index(0);
  fill_selection();
  EXPECT_EQ(ui->plbl->text(), "Self Time (ms)              Total Time (ms)");
  EXPECT_DOUBLE_EQ(ui->plbl->x(), detail->innerWidth() - ui->plbl->width() - 30);
  EXPECT_EQ(row(calls(), 0).name, "main");
  EXPECT_EQ(row(calls(), 0).numbers[2], "16");
}

// The Log tab lists the selection's trace lines with their frame and time; a click on a line
// selects its frame; only the lines in view have display objects; the tab says what the log dropped.
TEST_F(DetailTest, LogTabListsTheSelectionsLinesAndAClickSelectsTheFrame) {
  auto frame_with = [&](std::vector<std::string> lines) {
    ingest::Record r;
    r.inst_key = session.inst_id;
    r.id = static_cast<std::int32_t>(session.frame_count());
    r.offset = std::int64_t(session.frame_count()) * 20000;
    r.duration.total = 20000;
    for (std::size_t k = 0; k < lines.size(); ++k) r.traces.push_back({lines[k], r.offset + 1000 * std::int64_t(k)});
    session.receive_frame_data(r);
  };
  frame_with({"start"});
  frame_with({});
  frame_with({"two\nlines", "second of frame 3"});
  for (int k = 0; k < 3000; ++k) frame_with({"tick " + std::to_string(k)});
  ui->set_sel_index(DetailUI::LOG_TAB);
  fill();
  LogView& log = *ui->log_view;
  ASSERT_EQ(log.line_count(), 3003u);
  EXPECT_EQ(ui->llbl->text(), "3,003 lines");
  // Right-aligned beside the tabs, as wide as its text.
  EXPECT_DOUBLE_EQ(ui->llbl->width(), ui->llbl->textWidth() + 4);
  EXPECT_DOUBLE_EQ(ui->llbl->x(), detail->innerWidth() - ui->llbl->width() - 30);
  auto texts = [&](std::size_t i) {
    std::vector<std::string> out;
    auto row = log.row_sprite(i);
    if (!row) return out;
    for (int k = 0; k < row->numChildren(); ++k)
      if (auto tf = std::dynamic_pointer_cast<TextField>(row->getChildAt(k))) out.push_back(tf->text());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(0), (V{"1", Util::time_format(0), "start"}));
  EXPECT_EQ(texts(1), (V{"3", Util::time_format(40000), "two lines"}));
  EXPECT_EQ(texts(2), (V{"3", Util::time_format(41000), "second of frame 3"}));
  // A few hundred pixels of rows hold display objects, not three thousand.
  int rows = 0;
  for (int k = 0; k < log.numChildren(); ++k) rows += std::dynamic_pointer_cast<Sprite>(log.getChildAt(k)) != nullptr;
  EXPECT_LT(rows, 60);
  EXPECT_EQ(log.row_sprite(2000), nullptr);

  // A click on the third line selects frame 3.
  Point p = log.row_sprite(2)->localToGlobal(Point(300, log.row_height() / 2));
  app.click(p.x, p.y);
  EXPECT_EQ(sel->start_sel, 3);
  EXPECT_EQ(sel->end_sel, 3);
  // With the window's hook set, the click goes there.
  std::vector<std::size_t> heard;
  ui->on_select_frame = [&](std::size_t frame) { heard.push_back(frame); };
  p = log.row_sprite(0)->localToGlobal(Point(20, log.row_height() / 2));
  app.click(p.x, p.y);
  EXPECT_EQ(heard, std::vector<std::size_t>{0});

  // The lines of frames 3..4 only; then a log bounded tighter says what it dropped.
  sel->fill_detail(&session, store::FrameRange{2, 3}, true);
  EXPECT_EQ(log.line_count(), 3u);
  EXPECT_EQ(ui->llbl->text(), "3 lines");
  session.limit_trace_log(1000, store::TraceLog::DEFAULT_MAX_BYTES);
  sel->fill_detail(&session, store::FrameRange{0, session.frame_count() - 1}, true);
  EXPECT_EQ(log.line_count(), 1000u);
  EXPECT_EQ(ui->llbl->text(), "1,000 lines  (the log keeps the newest 1,000; 2,003 older dropped)");
  EXPECT_EQ(texts(0), (V{"2004", Util::time_format(2003 * 20000), "tick 2000"}));
  // Nothing selected: nothing listed.
  sel->fill_detail(&session, std::nullopt, true);
  EXPECT_EQ(log.line_count(), 0u);
  EXPECT_EQ(ui->llbl->text(), "");
}

// Find filters the tree in view to the rows whose name holds the text and the rows above them,
// marks those rows, and Enter / Shift+Enter go round them.
TEST_F(DetailTest, FindFiltersTheTreeInViewToMatchesAndTheirCallers) {
  const std::vector<std::string> names_ = {"Main.run", "World.step", "Physics.solve", "Renderer.draw", "idle"};
  add_frame(session, 10000, names_, {{{3, 2, 1}, 5}, {{4, 1}, 3}, {{2, 1}, 1}, {{5}, 2}}, {{"[object Sprite]", 1, 64}},
            {{4, 1}});
  using V = std::vector<std::string>;
  fill();
  ASSERT_EQ(names(calls()), (V{"Main.run", "World.step", "Physics.solve", "Renderer.draw", "idle"}));
  struct Case {
    std::string text;
    bool bottom_up;
    V rows;                        // the tree in view
    std::vector<std::size_t> hits;  // the rows that match
  };
  const std::vector<Case> cases = {
      {"solve", false, {"Main.run", "World.step", "Physics.solve"}, {2}},
      {"WORLD", false, {"Main.run", "World.step"}, {1}},
      // A match below a match keeps both; Physics.solve, below one, has no "r" and goes.
      {"r", false, {"Main.run", "World.step", "Renderer.draw"}, {0, 1, 2}},
      {"nothing", false, {}, {}},
      // Bottom-up: a function and the callers that lead to a match, opened.
      // (Main.run is a function of its own too: it has no self time, so it comes last.)
      {"main", true,
       {"Physics.solve", "World.step", "Main.run", "Renderer.draw", "Main.run", "World.step", "Main.run", "Main.run"},
       {2, 4, 6, 7}},
      {"idle", true, {"idle"}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ui->set_bottom_up(c.bottom_up);
    ui->set_find_text(c.text);
    fill(false);
    EXPECT_EQ(names(calls()), c.rows);
    EXPECT_EQ(ui->match_rows(), c.hits);
    for (std::size_t i = 0; i < calls().row_count(); ++i) {
      bool hit = std::find(c.hits.begin(), c.hits.end(), i) != c.hits.end();
      EXPECT_EQ(calls().rows()->row(calls().node_at(i)).color == FilteredRows::MATCH_COLOR, hit) << i;
    }
  }
  // Enter goes to the next match, Shift+Enter back, round at the ends.
  ui->set_bottom_up(false);
  ui->set_find_text("r");
  fill(false);
  ASSERT_EQ(ui->match_rows(), (std::vector<std::size_t>{0, 1, 2}));
  ui->find_bar->open();
  EXPECT_EQ(ui->current_match(), 0u);
  for (auto [shift, want] : {std::pair{false, 1u}, {false, 2u}, {false, 0u}, {true, 2u}, {true, 1u}}) {
    app.key(13, false, shift);
    EXPECT_EQ(ui->current_match(), want);
  }
  // The memory tree is filtered the same way; clearing the text shows every row again.
  app.key(9);  // Tab stays in the field
  EXPECT_EQ(ui->tree_mode(), DetailUI::TOP_DOWN);
  app.stage().focus(nullptr);
  app.key(9);
  ui->set_find_text("sprite");
  fill(false);
  EXPECT_EQ(names(allocs()), (V{"Sprite"}));
  app.stage().focus(ui->find_bar->field());
  app.key(27);  // Escape, in the field: the bar closes and the text goes
  EXPECT_FALSE(ui->find_bar->is_open());
  EXPECT_EQ(ui->find_text(), "");
  ui->set_sel_index(DetailUI::PROFILER_TAB);
  fill(false);
  EXPECT_EQ(names(calls()).size(), 5u);
}

// Ctrl+F opens the field; what is typed there filters; F3 / Shift+F3 select the next / previous
// frame containing the text, round at the ends, from wherever the selection stands.
TEST_F(DetailTest, FrameKeysSelectTheFramesContainingTheText) {
  const std::vector<std::string> names_ = {"Main.run", "Level.build"};
  for (int k = 0; k < 10; ++k) {
    bool build = k == 2 || k == 5 || k == 6;
    add_frame(session, 1000, k == 0 ? names_ : std::vector<std::string>{},
              build ? std::vector<Sample>{{{2, 1}, 1}} : std::vector<Sample>{{{1}, 1}});
  }
  std::vector<std::size_t> shown;
  ui->show_frame = [&](std::size_t f) { shown.push_back(f); };
  app.key(70, true);  // Ctrl+F
  ASSERT_TRUE(ui->find_bar->is_open());
  app.type("BUILD");
  EXPECT_EQ(ui->find_text(), "build");
  EXPECT_EQ(ui->found_frames(session), (std::vector<std::uint32_t>{2, 5, 6}));
  struct Step {
    int start_sel;  // the selection before, from 1
    bool shift;
    int want;       // the frame selected after, from 1
  };
  for (const Step& s : std::vector<Step>{{1, false, 3}, {3, false, 6}, {6, false, 7}, {7, false, 3}, {3, true, 7},
                                         {7, true, 6}, {10, true, 7}, {4, true, 3}}) {
    SCOPED_TRACE(std::to_string(s.start_sel) + (s.shift ? " shift" : ""));
    sel->start_sel = sel->end_sel = s.start_sel;
    app.key(114, false, s.shift);  // F3, in the field or not
    EXPECT_EQ(sel->start_sel, s.want);
    EXPECT_EQ(sel->end_sel, s.want);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), std::size_t(s.want - 1));
  }
  // New frames are searched as they come (a few times a second), new names with them.
  add_frame(session, 1000, {"Level.buildMore"}, {{{3, 1}, 1}});
  add_frame(session, 1000, {}, {{{1}, 1}});
  EXPECT_EQ(ui->found_frames(session), (std::vector<std::uint32_t>{2, 5, 6}));  // searched just now
  app.advance(600);
  EXPECT_EQ(ui->found_frames(session), (std::vector<std::uint32_t>{2, 5, 6, 10}));
  // Outside the field too; and a text found nowhere selects nothing.
  app.stage().focus(nullptr);
  sel->start_sel = sel->end_sel = 1;
  app.key(114);
  EXPECT_EQ(sel->start_sel, 3);
  ui->set_find_text("nowhere");
  EXPECT_FALSE(ui->step_frame(1));
  EXPECT_EQ(sel->start_sel, 3);
}

// The third toggle shows the selection's top-down tree as a flame graph in the call tree's pane,
// and either of the other two brings the rows back.
TEST_F(DetailTest, FlameToggleShowsTheTreeAsAFlameGraph) {
  add_frame(session, 10000, NAMES, {{{B, A, MAIN}, 9}, {{C, MAIN}, 4}, {{IDLE}, 2}});
  fill();
  Point p = ui->flame_btn->localToGlobal(Point(4, 4));
  app.click(p.x, p.y);
  EXPECT_TRUE(ui->flame_shown());
  EXPECT_EQ(ui->tree_mode(), DetailUI::FLAME);
  fill(false);
  EXPECT_TRUE(ui->flame->visible());
  EXPECT_EQ(calls().row_count(), 0u);
  using V = std::vector<std::string>;
  V shown;
  for (const auto& b : ui->flame->boxes()) shown.push_back(ui->flame->name_of(b.node));
  EXPECT_EQ(shown, (V{"all (15 ticks)", "main", "a", "b", "c", "idle"}));
  // The find text outlines the boxes it is in; the rows are back with Top-down.
  ui->set_find_text("main");
  fill(false);
  EXPECT_EQ(ui->flame->boxes().size(), 6u);
  EXPECT_EQ(ui->flame->match_count(), 1u);
  EXPECT_EQ(ui->find_bar->status()->text(), "1 box, 1 frame (F3)");
  ui->set_bottom_up(false);
  EXPECT_FALSE(ui->flame_shown());
  EXPECT_EQ(ui->tree_mode(), DetailUI::TOP_DOWN);
  ui->set_find_text("");
  fill(false);
  EXPECT_FALSE(ui->flame->visible());
  EXPECT_EQ(names(calls()), (V{"main", "a", "b", "c", "idle"}));
}

TEST_F(DetailTest, TheActivitiesTabShowsOneFramesChartOrARangesTable) {
  ingest::RecordParser parser;
  ingest::Record r;
  for (const char* json : {R"({"id":0,"inst_id":0,"duration":{"total":100},"activities":[[".as.event",60,50,"click"]]})",
                           R"({"id":1,"inst_id":0,"duration":{"total":100},"activities":[[".as.event",90,80,"click"]]})"}) {
    ASSERT_TRUE(parser.parse(json, r));
    session.receive_frame_data(r);
  }
  ui->set_sel_index(2);
  fill();
  ActivityView& v = *ui->activity_view;
  EXPECT_FALSE(v.chart_shown());
  EXPECT_EQ(v.table_lines(), (std::vector<std::string>{".as.event\t2\t0.130\t0.130\t0.065\t0.080"}));
  // A click on a frame listed under a row selects that frame.
  v.toggle_row(0);
  ASSERT_EQ(v.table_lines().size(), 3u);
  EXPECT_EQ(v.table_lines()[1], "\tframe 2\t0.080 ms");
  v.select_frame(1);
  EXPECT_EQ(sel->start_sel, 2);
  EXPECT_EQ(sel->end_sel, 2);
  sel->fill_detail(&session, store::FrameRange{1, 1}, true);
  EXPECT_TRUE(v.chart_shown());
  ASSERT_EQ(v.spans().size(), 1u);
  EXPECT_EQ(v.spans()[0].start, 10);
  // Out of view the tab lets go of the session.
  ui->set_sel_index(0);
  fill();
  EXPECT_FALSE(v.chart_shown());
  EXPECT_TRUE(v.table_lines().empty());
}

// In the Activities tab the find text filters the range's table by name and counts the frames
// found through an activity's value too; F3 selects such a frame, whose chart outlines the span.
TEST_F(DetailTest, FindInTheActivitiesTab) {
  ingest::RecordParser parser;
  ingest::Record r;
  for (const char* json : {R"({"id":0,"inst_id":0,"duration":{"total":100},"activities":[[".as.event",60,50,"timer"]]})",
                           R"({"id":1,"inst_id":0,"duration":{"total":100},"activities":[[".rend.text",90,80]]})",
                           R"({"id":2,"inst_id":0,"duration":{"total":100},"activities":[[".as.event",90,80,"Click"]]})"}) {
    ASSERT_TRUE(parser.parse(json, r));
    session.receive_frame_data(r);
  }
  ui->set_sel_index(2);
  ActivityView& v = *ui->activity_view;
  std::vector<std::size_t> shown;
  ui->show_frame = [&](std::size_t f) { shown.push_back(f); };
  struct Case {
    std::string text;
    std::vector<std::string> rows;  // the table's names
    std::string status;
  };
  for (const Case& c : std::vector<Case>{{".REND", {".rend.text"}, "1 of 1 rows, 1 frame (F3)"},
                                         {"e", {".as.event", ".rend.text"}, "1 of 2 rows, 3 frames (F3)"},
                                         {"click", {}, "no row, 1 frame (F3)"},
                                         {"nowhere", {}, "no row, 0 frames (F3)"}}) {
    SCOPED_TRACE(c.text);
    ui->set_find_text(c.text);
    fill(false);
    std::vector<std::string> rows;
    for (const auto& row : v.rows()) rows.push_back(session.activities().name(row.name));
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(ui->find_bar->status()->text(), c.status);
  }
  // Enter in the field steps through the table's rows.
  ui->set_find_text("e");
  fill(false);
  ui->find_bar->open();
  app.key(13);
  EXPECT_EQ(v.current_match(), 1u);
  EXPECT_EQ(ui->find_bar->status()->text(), "2 of 2 rows, 3 frames (F3)");
  // F3 goes to the frame whose span has the value; its chart outlines that span.
  ui->set_find_text("CLICK");
  fill(false);
  sel->start_sel = sel->end_sel = 1;
  app.key(114);
  EXPECT_EQ(sel->start_sel, 3);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), 2u);
  sel->fill_detail(&session, store::FrameRange{2, 2}, true);
  ASSERT_TRUE(v.chart_shown());
  ASSERT_EQ(v.spans().size(), 1u);
  EXPECT_TRUE(v.span_matches(v.spans()[0]));
  EXPECT_EQ(ui->find_bar->status()->text(), "1 span, 1 frame (F3)");
  // The Log tab has no rows to find: the line counts the frames alone (no span of another tab).
  ui->set_sel_index(DetailUI::LOG_TAB);
  sel->fill_detail(&session, store::FrameRange{2, 2}, true);
  EXPECT_EQ(ui->find_bar->status()->text(), "1 frame (F3)");
}
