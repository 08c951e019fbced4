// The profiler's window: session list, overview strip, timing and memory graphs, summary and detail areas.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "display/BitmapData.h"
#include "display/Event.h"
#include "display/MouseEvent.h"
#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "store/FLMSession.h"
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

  std::vector<std::shared_ptr<store::FLMSession>> sessions;  // in arrival order = list position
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
  // Element k: frames 16k .. 16k + 15. Only the strips in view hold bars; the others are null and
  // are drawn from the session's store when they come into view: a long session then holds bars
  // only for what is shown, and showing it costs only what is in view.
  std::vector<std::shared_ptr<BarStrip>> timing_shapes;
  std::vector<std::shared_ptr<BarStrip>> memory_shapes;

  static constexpr int NAV_BITMAP_WIDTH = 2048;  // the overview bitmap's width
  static constexpr int FRAMES_PER_STRIP = 16;
  // The overview keeps the whole session within this share of its width.
  static constexpr double NAV_FILL = 0.97;
  // Session tiles show their frame count and connection afresh every this many rendered frames.
  static constexpr int TILE_UPDATE_FRAMES = 8;
  // The smallest window the layout has room for: the tabs, toggles and column headers of the
  // detail area side by side, and a few rows of its tree below the graphs.
  static constexpr int MIN_WIDTH = 720, MIN_HEIGHT = 600;
  // The session list starts this far down, leaving the window's top left corner to the frame-rate
  // counter, which then covers nothing.
  static constexpr double COUNTER_STRIP = 20;
  // The close control stands in a tile's top right corner, this wide; the connection sits left of it.
  static constexpr double CLOSE_ROOM = 14;

  // The memory graph's scale (units per pixel) that shows `max_total` in a graph `height` pixels
  // high with at least a tenth to spare, in steps of about a quarter (1, 1.25, 1.6, 2, 2.5, ...
  // times a power of ten), so that a growing session changes it now and then, not every frame.
  static double fit_memory_scale(std::int64_t max_total, double height);
  // What the tooltip says about frame k of a session: its number (from 1), time and duration,
  // and its largest timing (ms) or memory (KB) categories.
  static std::vector<std::string> frame_tip(const store::FLMSession& s, std::size_t k, bool timing);

  virtual store::FLMSession* get_active_session() const;
  virtual void resize(double w = 0, double h = 0);
  virtual void resize_pane(double w, double h, Pane& pane, double x, double y, double pw, double ph);
  virtual void update_name(const std::string& name, const std::string& inst_id);
  // A new session: listed above the offers and shown when nothing else is.
  virtual void add_session(const std::shared_ptr<store::FLMSession>& session);
  // Takes the session's tile out of the list and lets go of the session and its view state; the
  // tiles below move up. A shown session is followed by the one now in its place (the one above
  // it when it was last), or by none.
  void remove_session(const store::FLMSession* session);
  // Hears a click on a tile's close control; with none set, the click removes the session here.
  std::function<void(const store::FLMSession*)> on_close;
  // A session offered, not opened (a capture a profiler left open when it ended): listed below
  // every other session and never shown until its tile is clicked.
  void add_offer(const std::shared_ptr<store::FLMSession>& session);
  virtual void set_active_session(int idx);
  virtual void reset_nav_pane();
  virtual void on_enter_frame(display::Event& e);
  virtual void add_rect(int i, Pane& pane, double h, std::uint32_t color, bool stack);

  // What the window keeps for each session: its tile in the list and, while another session is
  // shown, the view state to come back to.
  struct SessionView {
    std::shared_ptr<display::Sprite> tile;
    std::shared_ptr<display::TextField> name;  // the content's name, once a name record came
    std::shared_ptr<display::Sprite> close;    // the "x" in the top right corner
    std::optional<UiState> ui_state;
    // On the tile's right: connection number and whether the player is still connected (a dot,
    // or "ended"), and below it the frame count.
    std::shared_ptr<display::Sprite> status;
    std::shared_ptr<display::TextField> connection, frames;
    // Bottom left, for a session from a server: where it comes from, or why its connection ended.
    std::shared_ptr<display::TextField> origin;
    std::size_t shown_frames = SIZE_MAX;
    bool shown_connected = false;
    std::string shown_note;
    // What Main says beyond the session itself (see set_capture and the functions after it).
    std::string capture_path;  // the file the session is recorded into; empty for none
    bool kept = false;
    std::function<void(bool)> on_keep;
    std::string capture_note;  // why recording stopped or did not start, in a word or two
    std::string capture_detail;  // and in full
    std::string status_text;   // instead of the frame count while not empty ("loading 42 %")
    std::string label_text;    // instead of "#n" and its dot while not empty ("file")
    std::string file_path;     // the file a session was opened from
    // The second line of a recorded session: the keep toggle, the path control and the note.
    std::shared_ptr<display::Sprite> keep_toggle, path_control;
    std::shared_ptr<display::TextField> keep_label, capture_label;
    std::string shown_capture_note, shown_status, shown_label;
  };
  SessionView* view_of(const store::FLMSession* s);
  std::shared_ptr<display::Sprite> tile_of(const store::FLMSession* s);

  // The live mark at the timing graph's top right, while the session shown is connected: bright
  // while the graphs follow its newest frame, dim once the user has left; a click rejoins.
  const std::shared_ptr<display::Sprite>& live_mark() const { return _live_mark; }
  bool live_mark_following() const { return _live_shown == LiveShown::FOLLOWING; }

  // A one-line note in the timing pane while no session exists (where to connect, or why no
  // player can); the first session takes its place.
  void show_hint(const std::string& text, std::uint32_t color = 0xaaaaaa);
  const std::shared_ptr<display::TextField>& hint() const { return _hint; }

  // The "Attach to server…" control under the session tiles (it moves down as tiles are added);
  // a click calls `on_attach`. There is none until this is called.
  void enable_attach(std::function<void()> on_attach);
  const std::shared_ptr<display::Sprite>& attach_control() const { return _attach; }
  // A note under the control (why an attachment failed when no session can say it), wrapped to
  // the list's width; empty text takes it away.
  void show_attach_note(const std::string& text, std::uint32_t color = 0xaaaaaa);
  const std::shared_ptr<display::TextField>& attach_note() const { return _attach_note; }
  // -- What Main tells a tile beyond its session.
  // The session is recorded into `path`: its tile gets a "keep" toggle (a kept capture is never
  // removed by the size limit; `on_keep` hears each change) and a "path" control that shows the
  // whole path in the tooltip and copies it to the clipboard when clicked. Called again when the
  // capture is renamed; an empty path takes both away (the capture was removed).
  void set_capture(const store::FLMSession* s, const std::string& path, bool kept, std::function<void(bool)> on_keep);
  // A short note on the tile's second line, in the note colour (recording failed), and what its
  // tip and the path control's tip say about it; empty takes it away.
  void set_capture_note(const store::FLMSession* s, const std::string& note, const std::string& detail = "");
  // Text shown instead of the frame count while not empty ("loading 42 %").
  void set_tile_status(const store::FLMSession* s, const std::string& text);
  // Text shown instead of the connection number and its dot while not empty ("file").
  void set_tile_label(const store::FLMSession* s, const std::string& text);
  // The session comes from the file at `path`: its tile says "file", and its tip the whole path.
  void set_file(const store::FLMSession* s, const std::string& path);
  // Puts `now` where `old` is in the list, with its tile and view state (a session built
  // elsewhere, handed over whole); shown afresh when it is the active one.
  void replace_session(const store::FLMSession* old, const std::shared_ptr<store::FLMSession>& now);
  // A line under the attach control: what the capture folder holds against its size limit.
  void show_capture_usage(std::uint64_t bytes, std::uint64_t limit);
  const std::shared_ptr<display::TextField>& capture_usage() const { return _usage; }
  // Takes what the path control copies (the program sets it to the clipboard); null copies nothing.
  std::function<void(const std::string&)> copy_text;

  // What a tile says on its second line, fitted to `width` pixels with an ellipsis.
  static std::string fit_text(display::TextField& field, const std::string& text, double width);

 protected:
  LumoraClientGUI() = default;

 private:
  void init();
  void place_hint();
  void draw_timing_bars(int i, const store::FrameFigures& f);
  void draw_memory_bars(int i, const store::FrameFigures& f);
  void draw_new_frames(bool timing, std::size_t from, std::size_t to);
  void rebuild_strip(std::size_t k, bool timing);
  void attach_strips(Pane& pane, bool timing, double scaley, double scroll_x);
  void drop_strips(bool timing);
  void follow_memory_scale(const store::FLMSession& s);
  void update_overview(const store::FLMSession& s, std::size_t from, std::size_t to);
  void draw_overview(const store::FLMSession& s, std::size_t from, std::size_t to);
  void hover(Pane& pane, const display::MouseEvent& e);
  void update_live_mark();
  void place_live_mark();
  void update_tiles();
  void update_tile(const store::FLMSession& s, SessionView& v);
  void place_attach_control();
  void show_tile_tip(const std::shared_ptr<display::Sprite>& tile, const display::MouseEvent& e);
  void make_capture_controls(const store::FLMSession& s, SessionView& v);
  void make_close_control(const store::FLMSession& s, SessionView& v);
  void draw_keep_toggle(SessionView& v);
  void place_capture_line(const store::FLMSession& s, SessionView& v);
  const store::FLMSession* session_of(const display::Sprite* tile) const;
  std::shared_ptr<display::BitmapData> nav_bitmap() const;

  std::unordered_map<const store::FLMSession*, SessionView> _views;
  std::unordered_map<const store::FLMSession*, bool> _offers;  // offered sessions not shown yet
  void insert_session(const std::shared_ptr<store::FLMSession>& session, bool offer);
  std::vector<std::size_t> _live_timing, _live_memory;  // strips that hold their bars now
  std::shared_ptr<display::TextField> _hint;
  // Over the timing pane's corner but not inside it: a click on it is not a click on the graph.
  std::shared_ptr<display::Sprite> _live_mark;
  std::shared_ptr<display::TextField> _live_label;
  enum class LiveShown { HIDDEN, FOLLOWING, LEFT };
  LiveShown _live_shown = LiveShown::HIDDEN;
  std::shared_ptr<display::Sprite> _attach;
  std::shared_ptr<display::TextField> _attach_note;
  std::shared_ptr<display::TextField> _usage;
  std::function<void()> _on_attach;
  std::shared_ptr<display::Shape> _nav_columns;  // scratch for drawing overview columns
  bool _overview_stale = true;  // the overview must be drawn again from the whole session
  std::uint64_t _frames_seen = 0;
};
