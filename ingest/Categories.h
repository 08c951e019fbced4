// The activity categories and memory figures of a frame, with the names and colours they are shown in everywhere.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ingest/Duration.h"

namespace ingest {

// A timing category: the key of a frame record's "duration" member, its name and its colour.
struct TimingCategory {
  std::string_view key;
  std::string_view name;
  std::uint32_t color;
  std::int64_t Duration::*field;
};

// In the order the summary lists them.
inline constexpr std::array<TimingCategory, 5> TIMING_CATEGORIES = {{
    {"as", "ActionScript", 0x2288CC, &Duration::as},
    {"rend", "Rendering", 0x66AA66, &Duration::rend},
    {"net", "Network", 0xCCCC66, &Duration::net},
    {"gc", "Garbage Collection", 0xDD5522, &Duration::gc},
    {"other", "Other", 0xAA4488, &Duration::other},
}};

// The timing categories' places in TIMING_CATEGORIES, in the order the graphs stack them on the
// grey total, bottom to top.
inline constexpr std::array<std::size_t, 5> TIMING_STACK = {3, 2, 4, 0, 1};  // gc, net, other, as, rend

// The memory figures a player reports (the names after ".mem."), in the order they are kept and shown.
inline constexpr std::array<std::string_view, 11> MEM_KEYS = {
    "total",   "used",    "managed.used", "bitmap",         "bytearray",  "script",
    "network", "telemetry.overhead", "managed", "bitmap.display", "bitmap.data"};
inline constexpr std::size_t MEM_KEY_COUNT = MEM_KEYS.size();

// -1 when the key is not one of MEM_KEYS.
constexpr int mem_key_index(std::string_view key) {
  for (std::size_t k = 0; k < MEM_KEYS.size(); ++k)
    if (MEM_KEYS[k] == key) return static_cast<int>(k);
  return -1;
}

// A memory figure that has a row of its own (in the summary) and a bar (in the graph), or one whose
// amounts are shown in another's row (`redirect`). Figures without an entry have no row.
struct MemCategory {
  std::string_view key;
  std::string_view name;
  std::uint32_t color;        // of its row
  std::uint32_t graph_color;  // of its bar: the graph draws ByteArrays a shade lighter
  std::string_view redirect;
};

inline constexpr std::array<MemCategory, 6> MEM_CATEGORIES = {{
    {"managed.used", "ActionScript Objects", 0x227788, 0x227788, ""},
    {"bitmap", "Bitmap", 0x22AA99, 0x22AA99, ""},
    {"telemetry.overhead", "Other", 0x667755, 0x667755, ""},
    {"network", "", 0, 0, "telemetry.overhead"},  // network memory is shown inside "Other"
    {"script", "SWF Files", 0x119944, 0x119944, ""},
    {"bytearray", "ByteArrays", 0x11BB66, 0x11CC77, ""},
}};

// The memory bars stacked on the grey total, bottom to top: keys of MEM_CATEGORIES.
inline constexpr std::array<std::string_view, 5> MEM_STACK = {"telemetry.overhead", "script", "bytearray", "bitmap",
                                                              "managed.used"};

// The entry of a memory figure, null for one without.
constexpr const MemCategory* mem_category(std::string_view key) {
  for (const MemCategory& c : MEM_CATEGORIES)
    if (c.key == key) return &c;
  return nullptr;
}

}  // namespace ingest
