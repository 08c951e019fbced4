// The selected range of frames of the shown session, and the activity category tables the views share.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "display/Event.h"
#include "ingest/FLMSession.h"
#include "ingest/FrameRange.h"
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

  SelectionController(std::shared_ptr<Pane> nav_pane, std::shared_ptr<Pane> timing_pane,
                      std::shared_ptr<Pane> memory_pane, std::shared_ptr<Pane> sample_pane,
                      std::shared_ptr<Pane> alloc_pane, std::shared_ptr<Pane> summary_pane,
                      std::shared_ptr<ViewLayout> layout, std::function<ingest::FLMSession*()> get_active_session);
  virtual ~SelectionController() = default;

  std::shared_ptr<Pane> nav_pane, timing_pane, memory_pane, sample_pane, alloc_pane, summary_pane;
  std::shared_ptr<ViewLayout> layout;
  std::function<ingest::FLMSession*()> get_active_session;
  // Fills the visible detail tree for a range of the session, or empties it (no range); the detail
  // area sets it. `selection_changed` is false when only new frames or a tab switch call for the
  // rebuild, so that the tree keeps its scroll position and collapsed rows.
  std::function<void(const ingest::FLMSession*, std::optional<ingest::FrameRange>, bool selection_changed)>
      fill_detail;
  int start_sel = 0;  // anchor frame number (from 1)
  int end_sel = 0;    // moving-end frame number
  bool invalid = false;

  // Asks for a rebuild on the next rendered frame; any number of calls cost one rebuild.
  virtual void redraw();
  // The rebuild of the summary and the detail trees; for now it only takes the request.
  virtual void handle_enter_frame(display::Event& e);
};
