// The profiler's window: session list, overview strip, timing and memory graphs, summary and detail areas.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "display/Event.h"
#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "ingest/FLMSession.h"
#include "views/BarStrip.h"
#include "views/DetailUI.h"
#include "views/NavController.h"
#include "views/Pane.h"
#include "views/UiState.h"
#include "views/SelectionController.h"
#include "views/Tooltip.h"
#include "views/ViewLayout.h"

class LumoraClientGUI : public display::Sprite {
 public:
  static std::shared_ptr<LumoraClientGUI> create();

  std::vector<std::shared_ptr<ingest::FLMSession>> sessions;  // in arrival order = list position
  std::shared_ptr<Pane> nav_pane, summary_pane, timing_pane, memory_pane, session_pane, detail_pane, sample_pane,
      alloc_pane;
  int active_session = -1;
  int last_frame_drawn = -1;
  double nav_scalex = 1.0;  // overview pixels per frame
  std::shared_ptr<NavController> nav_ctrl;
  std::shared_ptr<SelectionController> sel_ctrl;
  std::shared_ptr<DetailUI> detail_ui;
  std::shared_ptr<ViewLayout> layout;
  std::shared_ptr<Tooltip> tooltip;  // over everything else in the window
  double stack_y = 0;
  // Element k: frames 16k .. 16k + 15. A strip far from the view is let go (null) and drawn
  // again from the session's records when it comes back into view: a long session then holds
  // bars only for what is shown.
  std::vector<std::shared_ptr<BarStrip>> timing_shapes;
  std::vector<std::shared_ptr<BarStrip>> memory_shapes;

  // Width of the overview bitmap; frames beyond it wait for the next compaction.
  static constexpr int NAV_BITMAP_WIDTH = 2048;

  virtual ingest::FLMSession* get_active_session() const;
  virtual void resize(double w = 0, double h = 0);
  virtual void resize_pane(double w, double h, Pane& pane, double x, double y, double pw, double ph);
  virtual void update_name(const std::string& name, const std::string& inst_id);
  virtual void add_session(const std::shared_ptr<ingest::FLMSession>& session);
  virtual void set_active_session(int idx);
  virtual void reset_nav_pane();
  virtual void on_enter_frame(display::Event& e);
  virtual void add_rect(int i, Pane& pane, double h, std::uint32_t color, bool stack);

  // What the window keeps for each session: its tile in the list and, while another session is
  // shown, the view state to come back to.
  struct SessionView {
    std::shared_ptr<display::Sprite> tile;
    std::optional<UiState> ui_state;
  };
  SessionView* view_of(const ingest::FLMSession* s);
  std::shared_ptr<display::Sprite> tile_of(const ingest::FLMSession* s);

  // A one-line note in the timing pane while no session exists (where to connect, or why no
  // player can); the first session takes its place.
  void show_hint(const std::string& text, std::uint32_t color = 0xaaaaaa);
  const std::shared_ptr<display::TextField>& hint() const { return _hint; }

 protected:
  LumoraClientGUI() = default;

 private:
  void init();
  void place_hint();
  void draw_timing_bars(int i, const ingest::FrameFigures& f);
  void draw_memory_bars(int i, const ingest::FrameFigures& f);
  void rebuild_strip(std::size_t k, bool timing);
  void attach_strips(Pane& pane, bool timing, double scaley, double scroll_x);
  std::unordered_map<const ingest::FLMSession*, SessionView> _views;
  std::vector<std::size_t> _live_timing, _live_memory;  // strips that hold their bars now
  std::shared_ptr<display::TextField> _hint;
};
