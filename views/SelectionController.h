// The selected range of frames of the shown session, its summary, and the activity category tables the views share.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/Event.h"
#include "display/KeyboardEvent.h"
#include "display/Listener.h"
#include "display/MouseEvent.h"
#include "display/Shape.h"
#include "display/Sprite.h"
#include "store/FLMSession.h"
#include "store/FrameRange.h"
#include "views/Pane.h"
#include "views/ViewLayout.h"

class SelectionController {
 public:
  // A category's row: its display name and colour, or (for memory) the key whose row shows it.
  struct Info {
    std::string name;
    std::uint32_t color = 0;
    std::string redirect;
  };

  static const std::vector<std::string> timing_keys;
  static const std::map<std::string, Info> timing_info;
  static const std::vector<std::string> mem_keys;
  static const std::map<std::string, Info> mem_info;

  // The memory row that shows the figures of `key`: a redirection is followed, and a key with no
  // entry (or outside mem_keys) has no row: "".
  static std::string mem_row(const std::string& key);

  // A timing category's figure ("total", "as", ...; 0 for an unknown key).
  static std::int64_t timing_value(const ingest::Duration& d, const std::string& key);
  // "30.0 fps": frames per second over their summed duration (microseconds), truncated to one
  // decimal; "--" when the duration is not above 0.
  static std::string frame_rate_text(std::int64_t count, std::int64_t total_us);
  // The content's target frame rate from its frame time, rounded: whole frames per second from
  // 10 fps up ("60 fps" for 16667 us, "59 fps" for 17000 us), one decimal below ("2.5 fps");
  // "--" for none (0).
  static std::string target_text(std::int64_t frame_us);
  // Frames over budget and their share of the selection, truncated to one decimal: "12 (3.4 %)";
  // "--" without a target.
  static std::string over_budget_text(std::size_t over, std::size_t count, bool has_target);
  // Microseconds as milliseconds with one decimal, rounded: "16.7".
  static std::string ms_text(std::int64_t us);

  SelectionController(std::shared_ptr<Pane> nav_pane, std::shared_ptr<Pane> timing_pane,
                      std::shared_ptr<Pane> memory_pane, std::shared_ptr<Pane> sample_pane,
                      std::shared_ptr<Pane> alloc_pane, std::shared_ptr<Pane> summary_pane,
                      std::shared_ptr<ViewLayout> layout, std::function<store::FLMSession*()> get_active_session);
  virtual ~SelectionController();
  SelectionController(const SelectionController&) = delete;
  SelectionController& operator=(const SelectionController&) = delete;

  std::shared_ptr<Pane> nav_pane, timing_pane, memory_pane, sample_pane, alloc_pane, summary_pane;
  std::shared_ptr<ViewLayout> layout;
  std::function<store::FLMSession*()> get_active_session;
  // Fills the visible detail tree for a range of the session, or empties it (no range; the session
  // is null while none is shown); the detail area sets it. `selection_changed` is false when only
  // new frames or a tab switch call for the rebuild, so that the tree keeps its scroll position and
  // collapsed rows.
  std::function<void(const store::FLMSession*, std::optional<store::FrameRange>, bool selection_changed)>
      fill_detail;
  // Which detail tree shows (the detail area's own measure: tab and direction); when it changes
  // the tree is filled anew. Unset, the visible pane decides.
  std::function<int()> detail_mode;
  // The translucent rectangle over both graphs. It lies in the memory pane, which stands above the
  // timing pane, so it takes no pointer: a move or press over it is the graph's underneath.
  std::shared_ptr<display::Sprite> selection;
  int start_sel = 0;  // anchor frame number (from 1)
  int end_sel = 0;    // moving-end frame number
  bool invalid = false;

  // Keyboard changes of the selection (arrows, Home, End, Ctrl+Shift+A).
  virtual void handle_key(display::KeyboardEvent& e);
  // A press on either graph: a new selection at the pressed frame, or with Shift a new end.
  virtual void handle_select_start(display::MouseEvent& e);
  virtual void handle_select_stop(display::MouseEvent& e);
  virtual void handle_select_move(display::MouseEvent& e);
  // Sets the selection from an x in graph coordinates (the timing content's).
  virtual void select_at(double x, bool set_start = true);
  // Asks for a rebuild on the next rendered frame; any number of calls cost one rebuild.
  virtual void redraw();
  // Once per rendered frame: redraws the rectangle when asked, and rebuilds the summary and the
  // visible tree when what they show has changed.
  virtual void handle_enter_frame(display::Event& e);

  // A selection pinned as the baseline (B, or the summary's pin control). Its figures are kept as
  // values, so the baseline outlives its session's tile and may come from any session, a capture
  // opened from disk included. While one is pinned the summary shows the current selection beside
  // it, per frame, with the difference and the raw totals.
  struct Baseline {
    std::string session;  // its name
    store::FrameRange range;
    std::size_t frames = 0;
    std::int64_t total_us = 0;
    std::map<std::string, std::int64_t> time_us;  // per timing key
    std::size_t over_budget = 0;
    bool has_target = false;
    std::int64_t p50 = 0, p95 = 0, p99 = 0, max = 0;  // microseconds
    std::int64_t avg_total_kb = 0;                    // average of the frames' total memory
    std::int64_t alloc_bytes = 0, alloc_count = 0;     // what the range allocated
    // The session itself, for the detail trees, which query each side from its own session; held
    // while pinned, so that closing its tile leaves the baseline whole.
    std::shared_ptr<const store::FLMSession> source;
    static Baseline of(const store::FLMSession& session, store::FrameRange range);
  };
  // The shown session's owner, so that a pinned baseline can hold on to it. Unset, the baseline
  // borrows the session, which the caller then keeps alive while it is pinned.
  std::function<std::shared_ptr<const store::FLMSession>(const store::FLMSession*)> share_session;
  // Pins the current selection, or unpins the baseline when one is pinned.
  void toggle_baseline();
  const std::optional<Baseline>& baseline() const { return _baseline; }
  // Changes with every pin and unpin.
  std::uint64_t baseline_serial() const { return _baseline_serial; }

  // Keeps the rectangle over its frames after the graphs scrolled later in the same rendered frame.
  void place_selection();
  // How many times the summary has been built (for tests and benchmarks).
  std::uint64_t summary_builds() const { return _summary_builds; }

 private:
  // What the summary and the detail tree were last built for. Scrolling changes none of it, so
  // the graphs can scroll (and follow new frames) without rebuilding either.
  struct Shown {
    const store::FLMSession* session = nullptr;
    int start_sel = 0, end_sel = 0;
    std::optional<store::FrameRange> range;
    int tab = -1;  // the visible detail pane: 0 calls, 1 allocations, -1 neither
    double summary_width = -1;
    std::uint64_t baseline_serial = 0;  // changes with every pin and unpin
    bool same_frames(const Shown& o) const {
      return session == o.session && start_sel == o.start_sel && end_sel == o.end_sel && range == o.range;
    }
    bool operator==(const Shown& o) const {
      return same_frames(o) && tab == o.tab && summary_width == o.summary_width &&
             baseline_serial == o.baseline_serial;
    }
  };
  Shown current() const;
  void draw_selection(const std::optional<store::FrameRange>& range);
  void build_summary(const store::FLMSession& session, store::FrameRange range);
  // The summary while a baseline is pinned: both ranges side by side, per frame, and the difference.
  void build_comparison(const store::FLMSession& session, store::FrameRange range);
  // The control under the summary that pins or unpins.
  void add_pin_control(bool pinned);

  Shown _shown;
  std::optional<Baseline> _baseline;
  std::uint64_t _baseline_serial = 0;
  std::uint64_t _summary_builds = 0;
  display::Listener _move_listener, _up_listener;
  std::weak_ptr<display::EventDispatcher> _drag_stage;  // where the drag's listeners are
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);  // listeners outliving this object do nothing
};
