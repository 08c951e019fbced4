// The "Activities" tab: one frame's activity spans as a flame chart, or a range's activities as
// a table by name.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/MouseEvent.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "store/Activities.h"
#include "store/FLMSession.h"
#include "store/FrameRange.h"
#include "views/Pane.h"
#include "views/Tooltip.h"

class ActivityView : public display::Sprite {
 public:
  // The table's columns, in the order they stand.
  enum Column { NAME, COUNT, TOTAL, SELF, MEAN, MAX, COLUMNS };
  static constexpr std::size_t LONGEST_FRAMES = 10;  // frames listed under an opened row
  static constexpr double ROW_H = 17;                 // a row of the table or a level of the chart

  static std::shared_ptr<ActivityView> create(std::shared_ptr<Pane> pane);

  std::shared_ptr<Tooltip> tooltip;
  // A click on one of the frames listed under a row: selects that frame (an index of the session).
  std::function<void(std::size_t)> select_frame;

  // Shows the range of the session: one frame as a flame chart, more as the table. Another
  // selection resets the chart's zoom and closes the table's rows. With a find text (folded, as
  // store::fold_case makes it) the table keeps the rows whose name holds it, their names marked,
  // and the chart outlines the spans whose name or value (as the hover writes it) holds it.
  void show(const store::FLMSession& s, store::FrameRange r, bool selection_changed, const std::string& find = {});
  void clear();
  // Draws again at the pane's width (after a resize).
  void relayout();
  bool chart_shown() const { return _chart_frame.has_value(); }

  // -- The table.
  // Sorts by a column; the same column again turns the order around. Numbers start with the
  // largest, names from A.
  void sort_by(Column c);
  Column sort_column() const { return _sort; }
  bool descending() const { return _descending; }
  // Opens (or closes) the row of one activity name: the frames where it took longest, below it.
  void toggle_row(std::size_t row);
  // The table as text, one line per row (columns separated by tabs), opened rows' frames as
  // lines starting with a tab; for tests and for reading the figures the view shows.
  std::vector<std::string> table_lines() const;
  const std::vector<store::ActivityRow>& rows() const { return _rows; }

  // -- Find.
  const std::string& find_text() const { return _find; }
  // The rows the table keeps (each matches), or the spans the chart outlines.
  std::size_t match_count() const;
  // Enter / Shift+Enter: the next / previous row of the table, framed and scrolled into view
  // (round at the ends).
  void step_match(int direction);
  std::size_t current_match() const { return _match_at; }
  bool span_matches(const store::ActivitySpan& span) const;

  // -- The flame chart (its own coordinates: x across the pane's inner width).
  // The span under a point of the chart, as the tooltip shows it; empty between boxes.
  std::vector<std::string> hover_at(double x, double y) const;
  // Zooms by `factor` (above 1 magnifies) keeping the time under x in place.
  void zoom(double factor, double x);
  // Moves the view by dx pixels (positive shows earlier time).
  void pan(double dx);
  // The microseconds from the frame's start shown at the left and right edges.
  double view_start() const { return _view0; }
  double view_end() const { return _view1; }
  const std::vector<store::ActivitySpan>& spans() const { return _spans; }

 protected:
  explicit ActivityView(std::shared_ptr<Pane> pane);

 private:
  void init();
  void draw();
  void draw_chart();
  void draw_table();
  void sort_rows();
  double width_px() const;
  double x_of(double us) const;
  std::string cell(const store::ActivityRow& r, Column c) const;
  void handle_wheel(display::MouseEvent& e);
  void handle_down(display::MouseEvent& e);
  void handle_move(display::MouseEvent& e);

  // Weak: the pane's content holds this view, so a strong reference back would keep both alive.
  std::weak_ptr<Pane> _pane;
  const store::FLMSession* _session = nullptr;
  std::string _session_key;
  store::FrameRange _range{0, 0};
  // The chart: the frame shown, its spans and the time in view.
  std::optional<std::size_t> _chart_frame;
  std::vector<store::ActivitySpan> _spans;
  std::int64_t _frame_us = 0;
  double _extent0 = 0, _extent1 = 1;  // the whole frame (and any span past its ends)
  double _view0 = 0, _view1 = 1;
  std::shared_ptr<display::Sprite> _chart;
  // The table.
  std::vector<store::ActivityRow> _rows;
  Column _sort = TOTAL;
  bool _descending = true;
  std::vector<std::uint32_t> _open;  // names of the opened rows
  std::vector<double> _row_y;        // where each row stands, as last drawn
  // Find: the text, the current row of the table.
  std::string _find;
  std::size_t _match_at = 0;
  // A drag of the chart in progress: where the pointer was (stage x).
  bool _dragging = false;
  double _drag_x = 0;
  display::Listener _stage_move, _stage_up;
  std::weak_ptr<display::EventDispatcher> _drag_stage;
  std::shared_ptr<ActivityView*> _self = std::make_shared<ActivityView*>(this);
};
