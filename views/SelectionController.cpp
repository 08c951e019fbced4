#include "views/SelectionController.h"

#include "views/Util.h"

const std::vector<std::string> SelectionController::timing_keys = {"as", "rend", "net", "gc", "other"};

const std::map<std::string, SelectionController::Info> SelectionController::timing_info = {
    {"as", {"ActionScript", 0x2288CC, ""}},  {"rend", {"Rendering", 0x66AA66, ""}},
    {"net", {"Network", 0xCCCC66, ""}},      {"gc", {"Garbage Collection", 0xDD5522, ""}},
    {"other", {"Other", 0xAA4488, ""}},
};

const std::vector<std::string> SelectionController::mem_keys = {
    "total",   "used",    "managed.used",       "bitmap",  "bytearray",      "script",
    "network", "telemetry.overhead", "managed", "bitmap.display", "bitmap.data"};

const std::map<std::string, SelectionController::Info> SelectionController::mem_info = {
    {"managed.used", {"ActionScript Objects", 0x227788, ""}},
    {"bitmap", {"Bitmap", 0x22AA99, ""}},
    {"telemetry.overhead", {"Other", 0x667755, ""}},
    {"network", {"", 0, "telemetry.overhead"}},  // network memory is shown inside "Other"
    {"script", {"SWF Files", 0x119944, ""}},
    {"bytearray", {"ByteArrays", 0x11BB66, ""}},
};

std::string SelectionController::mem_row(const std::string& key) {
  auto it = mem_info.find(key);
  if (it == mem_info.end()) return "";
  if (!it->second.redirect.empty()) return mem_row(it->second.redirect);
  return key;
}

SelectionController::SelectionController(std::shared_ptr<Pane> nav_pane_, std::shared_ptr<Pane> timing_pane_,
                                         std::shared_ptr<Pane> memory_pane_, std::shared_ptr<Pane> sample_pane_,
                                         std::shared_ptr<Pane> alloc_pane_, std::shared_ptr<Pane> summary_pane_,
                                         std::shared_ptr<ViewLayout> layout_,
                                         std::function<ingest::FLMSession*()> get_active_session_)
    : nav_pane(std::move(nav_pane_)), timing_pane(std::move(timing_pane_)), memory_pane(std::move(memory_pane_)),
      sample_pane(std::move(sample_pane_)), alloc_pane(std::move(alloc_pane_)),
      summary_pane(std::move(summary_pane_)), layout(std::move(layout_)),
      get_active_session(std::move(get_active_session_)) {}

void SelectionController::redraw() { invalid = true; }

void SelectionController::handle_enter_frame(display::Event&) { invalid = false; }
