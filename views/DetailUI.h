// The detail area: the "Profiler", "Memory" and "Activities" tabs, their column headers, and what they show.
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
#include "views/ActivityView.h"
#include "views/AllocTreeRows.h"
#include "views/CollapsedRows.h"
#include "views/Pane.h"
#include "views/SelectionController.h"
#include "views/Tooltip.h"
#include "views/TreeView.h"

class DetailUI {
 public:
  // What tree_mode() returns.
  static constexpr int TOP_DOWN = 0, BOTTOM_UP = 1, MEMORY = 2, ALIVE = 3, ACTIVITIES = 4;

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
  std::shared_ptr<display::Sprite> top_down_btn, bottom_up_btn;
  // Beside the tabs while "Memory" is shown: what a range allocated, or what of it is still alive,
  // with the live bytes of the largest types across the session beside them in that case.
  std::shared_ptr<display::Sprite> allocated_btn, alive_btn, growth;
  std::shared_ptr<TreeView> sample_tree, alloc_tree;
  // The "Activities" tab: a pane of its own, placed over the same area as the trees'.
  std::shared_ptr<display::Sprite> xcont;
  std::shared_ptr<Pane> activity_pane;
  std::shared_ptr<ActivityView> activity_view;
  std::shared_ptr<Tooltip> tooltip;  // the window's, for names cut off at the columns

  // Tab moves to the next tab (after the last, the first).
  virtual void handle_key(display::KeyboardEvent& e);
  // The place of the tab shown (0 the call tree, 1 the allocation tree, 2 the activities); kept
  // in the panes' visibility.
  virtual int get_sel_index() const;
  virtual int set_sel_index(int v);
  // Shows one tab (one of tabs()) and asks for a rebuild to fill it.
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
  // Turns the call tree around and asks for a rebuild.
  void set_bottom_up(bool v);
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
    AllocTreeRows::Reported reported;
  };
  std::shared_ptr<display::Sprite> make_tab(const std::string& text);
  std::shared_ptr<display::Sprite> make_toggle(const std::string& text, std::function<void(DetailUI&)> action);
  void show_toggle();
  // Redraws the growth graph for the session when it has grown since, at most a few times a second.
  void draw_growth(const store::FLMSession& s);

  // Listeners reach this object through it, and find nothing once it is gone: the tabs and the
  // stage they listen on can outlive it.
  std::shared_ptr<DetailUI*> _self = std::make_shared<DetailUI*>(this);
  std::vector<Tab> _tabs;
  bool _bottom_up = false;
  bool _alive = false;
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
  // What each tree shows now, so that another session or direction starts at the top.
  std::string _sample_session, _alloc_session;
  bool _alloc_alive = false;
  int _sample_mode = -1;
};
