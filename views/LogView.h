// The Log tab's list: the content's trace lines of a range, one row each, with display objects only for the rows in view.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "display/Shape.h"
#include "display/Sprite.h"
#include "display/TextField.h"
#include "store/FLMSession.h"
#include "store/TraceLog.h"
#include "views/Pane.h"

// Each row shows a line's frame number (from 1), its time since the session's first frame and
// its text. A long session's log holds up to a hundred thousand lines: only the rows in the pane's
// visible area get a sprite, and an invisible spacer as tall as all rows keeps the scroll range.
class LogView : public display::Sprite {
 public:
  static constexpr double FRAME_RIGHT = 56;  // the frame numbers end here
  static constexpr double TIME_X = 70, TEXT_X = 150;
  static constexpr std::size_t MARGIN = 8;  // rows kept above and below the visible area

  static std::shared_ptr<LogView> create(std::shared_ptr<Pane> pane);

  // Shows the lines of the session's frames in `range` (none without a session or a range). The
  // scroll position stays (within the new height) unless `to_top`.
  void show(const store::FLMSession* session, std::optional<store::FrameRange> range, bool to_top);
  void clear() { show(nullptr, std::nullopt, true); }

  std::size_t line_count() const { return _end - _begin; }
  // The log line of row `index` (null once the log has let go of it).
  const store::TraceLog::Line* line(std::size_t index) const;
  double row_height() const { return _row_h; }
  // The sprite of the row at `index` while it is in view, else null; its children are the frame,
  // time and text fields.
  std::shared_ptr<display::Sprite> row_sprite(std::size_t index) const;
  // Hears a click on a row: the frame (from 0) of its line.
  std::function<void(std::size_t frame)> on_select;

  // Lays the rows in view out again when the scroll position or the pane's size has changed;
  // runs on every rendered frame, and costs nothing when nothing changed.
  void update();

 protected:
  explicit LogView(std::shared_ptr<Pane> pane) : _pane(std::move(pane)) {}

 private:
  void init();
  void layout();
  void handle_click();

  struct Slot {
    std::shared_ptr<display::Sprite> row;
    std::shared_ptr<display::TextField> frame, time, text;
    std::size_t index = 0;
  };
  std::weak_ptr<Pane> _pane;
  const store::TraceLog* _log = nullptr;
  // The lines shown, by number since the session began (a line's position in the log plus the
  // lines dropped before it), so that lines the log lets go of meanwhile are not mistaken for others.
  std::uint64_t _begin = 0, _end = 0;
  std::uint64_t _version = 0;
  double _row_h = 0;
  std::shared_ptr<display::Shape> _spacer;
  std::vector<Slot> _slots;
  double _laid_y = -1, _laid_w = -1, _laid_h = -1;
  std::uint64_t _laid_version = 0;
};
