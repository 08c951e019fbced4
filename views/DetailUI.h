// The detail area: the "Profiler", "Memory", "Activities" and "Log" tabs, their column headers, and what they show.
#pragma once
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>
#include <unordered_map>

#include "display/DisplayObject.h"
#include "display/KeyboardEvent.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "store/AllocTree.h"
#include "store/FLMSession.h"
#include "store/FrameRange.h"
#include "store/Search.h"
#include "views/ActivityView.h"
#include "views/AllocTreeRows.h"
#include "views/CompareTree.h"
#include "views/CollapsedRows.h"
#include "views/LogView.h"
#include "views/FindBar.h"
#include "views/FlameGraph.h"
#include "views/Pane.h"
#include "views/SelectionController.h"
#include "views/Tooltip.h"
#include "views/TreeView.h"

class DetailUI {
 public:
  // What tree_mode() returns.
  static constexpr int TOP_DOWN = 0, BOTTOM_UP = 1, MEMORY = 2, ALIVE = 3, LOG = 4, FLAME = 5, ACTIVITIES = 6;
  // What get_sel_index() returns for each tab.
  static constexpr int PROFILER_TAB = 0, MEMORY_TAB = 1, ACTIVITIES_TAB = 2, LOG_TAB = 3;
  // The column headers; the blanks stand each caption over its columns. A narrow call tree (see
  // TreeRows::NARROW) has its columns closer and the short captions.
  static constexpr const char* SAMPLE_HEADERS = "Self Time (ms)              Total Time (ms)";
  static constexpr const char* ALLOC_HEADERS = "Number                          Size (KB)";
  static constexpr const char* SAMPLE_HEADERS_SHORT = "Self (ms)           Total (ms)";
  // Beside a pinned baseline: both ranges per frame, the change, and its share (calls, activities)
  // or the change in objects a frame (memory).
  static constexpr const char* CALL_COMPARE_HEADERS =
      "Base ms/fr         Selection            Change                   %";
  static constexpr const char* ALLOC_COMPARE_HEADERS =
      "Base KB/fr         Selection            Change       Δ objects/fr";

  // Makes the tabs and headers in the detail pane's content, fills the selection's detail trees
  // from now on (its fill_detail) and shows the "Profiler" tab.
  DetailUI(std::shared_ptr<Pane> detail_pane, std::shared_ptr<Pane> sample_pane, std::shared_ptr<Pane> alloc_pane,
           std::shared_ptr<SelectionController> sel_ctrl);
  virtual ~DetailUI();

  std::shared_ptr<Pane> detail_pane, sample_pane, alloc_pane;
  std::shared_ptr<SelectionController> sel_ctrl;
  std::shared_ptr<display::Sprite> pcont, acont;  // the "Profiler" and "Memory" tabs
  std::shared_ptr<display::TextField> plbl, albl;  // their column headers
  // Beside the tabs while "Profiler" is shown: which way the call tree reads.
  std::shared_ptr<display::Sprite> top_down_btn, bottom_up_btn, flame_btn;
  // Beside the tabs while "Memory" is shown: what a range allocated, or what of it is still alive,
  // with the live bytes of the largest types across the session beside them in that case.
  std::shared_ptr<display::Sprite> allocated_btn, alive_btn, growth;
  std::shared_ptr<TreeView> sample_tree, alloc_tree;
  // The "Activities" tab: a pane of its own, placed over the same area as the trees'.
  std::shared_ptr<display::Sprite> xcont;
  std::shared_ptr<Pane> activity_pane;
  std::shared_ptr<ActivityView> activity_view;
  // Beside a pinned baseline the Activities tab shows the comparison of both ranges' activities by
  // name in this tree instead, with its own column headers.
  std::shared_ptr<TreeView> activity_compare;
  std::shared_ptr<display::TextField> xlbl;
  // The "Log" tab: the selection's trace lines in a pane of its own over the same place as the
  // trees, and beside the tabs how many lines that is (and how many the log has let go of).
  std::shared_ptr<display::Sprite> lcont;
  std::shared_ptr<Pane> log_pane;
  std::shared_ptr<LogView> log_view;
  std::shared_ptr<display::TextField> llbl;
  // Hears a click on a log line: the frame (from 0) to select and show. Without it the click
  // selects the frame here.
  std::function<void(std::size_t frame)> on_select_frame;
  // The "Flame" view of the Profiler tab: the top-down tree of the selection as a flame graph,
  // shown in the call tree's pane instead of its rows.
  std::shared_ptr<FlameGraph> flame;
  std::shared_ptr<Tooltip> tooltip;  // the window's, for names cut off at the columns

  // Find (Ctrl+F): the field over the detail area. While it holds a text the tree in view shows
  // only the rows whose name contains it and the rows above them; F3 / Shift+F3 select the next /
  // previous frame containing it (see store::FrameSearch) and show_frame scrolls the graphs there.
  std::shared_ptr<FindBar> find_bar;
  std::function<void(std::size_t frame)> show_frame;  // frame index from 0
  // The text being found, folded to lower case (empty while none).
  const std::string& find_text() const { return _find_text; }
  // The frames of the session containing the text, in order (indices from 0). A live session is
  // searched again as it grows, at most a few times a second.
  const std::vector<std::uint32_t>& found_frames(const store::FLMSession& s);
  // Changes whenever found_frames may have: the overview redraws its marks then.
  std::uint64_t found_version() const { return _found.version; }
  // The rows of the tree in view that match, by their place in it, and the one Enter went to.
  const std::vector<std::size_t>& match_rows() const { return _match_rows; }
  std::size_t current_match() const { return _match_at; }
  void set_find_text(const std::string& text);
  // Enter / Shift+Enter: the next / previous matching row, scrolled into view and marked.
  void step_match(int direction);
  // F3 / Shift+F3: selects the next / previous frame containing the text after / before the
  // selection's start (round at the ends); false when there is none.
  bool step_frame(int direction);

  // Tab goes to the next tab (Profiler, Memory, Activities, Log, and round again).
  virtual void handle_key(display::KeyboardEvent& e);
  // PROFILER_TAB, MEMORY_TAB, ACTIVITIES_TAB or LOG_TAB; kept in the panes' visibility.
  virtual int get_sel_index() const;
  virtual int set_sel_index(int v);
  // Shows one tab (pcont, acont, xcont or lcont) and asks for a rebuild to fill it.
  virtual void select(const display::DisplayObject* tab);
  virtual void resize();
  // The tabs in the order they stand, each with the pane it shows.
  struct Tab {
    std::shared_ptr<display::Sprite> tab;
    std::shared_ptr<Pane> pane;
  };
  const std::vector<Tab>& tabs() const { return _tabs; }

  // Which tree is shown: changes with the tab and with the call tree's direction, so that a
  // rebuild can tell that the tree it filled last is not the one in view.
  int tree_mode() const;
  bool bottom_up() const { return _bottom_up; }
  // Turns the call tree around and asks for a rebuild (either way leaves the flame graph).
  void set_bottom_up(bool v);
  bool flame_shown() const { return _flame; }
  // Shows the flame graph instead of the call tree's rows (or back), and asks for a rebuild.
  void set_flame(bool v);
  bool still_alive() const { return _alive; }
  // Shows what is still alive instead of all that was allocated (or back), and asks for a rebuild.
  void set_still_alive(bool v);
  // The figure under a point of the growth graph (its own coordinates): the type and its live
  // bytes at that bucket's last frame, as the hover shows them; empty away from the lines.
  std::vector<std::string> growth_at(double x, double y) const;

  // Fills the tree in view for a range of the session, or empties both trees (no session or no
  // range). Unless the selection changed, the tree keeps its scroll position; collapsed rows stay
  // collapsed either way, per session.
  virtual void fill(const store::FLMSession* session, std::optional<store::FrameRange> range,
                    bool selection_changed);

 private:
  // What the detail trees remember of one session between rebuilds.
  struct SessionState {
    CollapsedRows top_down{false};
    CollapsedRows bottom_up{true};  // callers are opened on demand
    CollapsedRows alloc{false};
    CollapsedRows alive{false};
    // Beside a pinned baseline, by path of names (the bottom-up tree's callers opened on demand).
    CollapsedRows compare_top_down{false}, compare_bottom_up{true}, compare_alloc{false}, compare_alive{false},
        compare_activities{false};
    AllocTreeRows::Reported reported;
  };
  std::shared_ptr<display::Sprite> make_tab(const std::string& text);
  std::shared_ptr<display::Sprite> make_toggle(const std::string& text, std::function<void(DetailUI&)> action);
  void show_toggle();
  // The column headers of the trees, or of the comparison beside a pinned baseline.
  void set_headers(bool comparing);
  // Beside a pinned baseline: the tree in view, each side read from its own session.
  void fill_comparison(const store::FLMSession& s, store::FrameRange range, bool to_top);
  // The baseline's side of a comparison tree (TOP_DOWN, BOTTOM_UP, MEMORY, ALIVE or ACTIVITIES),
  // made once per pin: its range never changes.
  std::shared_ptr<CompareTree::Source> baseline_side(int mode);
  // Says beside the tabs how many lines the Log tab lists (nothing without a session).
  void show_log_count(const store::FLMSession* s);
  // Redraws the growth graph for the session when it has grown since, at most a few times a second.
  void draw_growth(const store::FLMSession& s);

  // Listeners reach this object through it, and find nothing once it is gone: the tabs and the
  // stage they listen on can outlive it.
  std::shared_ptr<DetailUI*> _self = std::make_shared<DetailUI*>(this);
  std::vector<Tab> _tabs;
  bool _bottom_up = false;
  bool _flame = false;
  // A window too narrow for a tab's toggles side by side shows the chosen one alone (see resize).
  bool _compact_calls = false, _compact_memory = false;
  std::vector<double> _toggle_x;  // where each toggle stands side by side
  bool _alive = false;
  bool _growth_fits = true;
  bool _comparing = false;
  struct BaselineSides {
    std::uint64_t serial = 0;
    std::unordered_map<int, std::shared_ptr<CompareTree::Source>> by_mode;
  } _baseline_sides;
  // What the comparison shows now, so that another session or tree starts at the top.
  std::string _compare_session;
  int _compare_mode = -1;
  // What the growth graph shows: of which session, at how many frames, and when it was drawn.
  struct Growth {
    std::string session;
    std::size_t frames = 0;
    double drawn_at = -1;
    store::LiveGrowth figures;
    std::vector<std::string> names;  // of its types, as the session calls them
    std::int64_t top = 0;  // the highest figure, the graph's height
  } _growth;
  std::unordered_map<std::string, SessionState> _sessions;  // by session key

  void show_matches(TreeView& view, bool to_first);
  // The find field's line for the Activities tab: the table's rows kept or the chart's spans found.
  void show_activity_matches(const store::FLMSession& s);
  void place_find_bar();
  void mark_match();
  std::string _find_text;
  std::uint64_t _find_edits = 0, _filled_edits = 0;
  CollapsedRows _find_collapsed{false};  // the filtered trees' own, anew with each text
  std::vector<std::size_t> _match_rows;
  std::size_t _match_at = 0;
  std::shared_ptr<display::Shape> _match_mark;
  struct Found {
    std::string session, text;
    std::size_t frames = 0;
    double searched_at = -1;
    std::vector<std::uint32_t> list;
    std::uint64_t version = 0;
  } _found;
  // What each tree shows now, so that another session or direction starts at the top.
  std::string _sample_session, _alloc_session, _log_session;
  bool _alloc_alive = false;
  int _sample_mode = -1;
};
