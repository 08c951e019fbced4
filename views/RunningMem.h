// The last reported value of each known memory figure while a session is drawn (carried forward).
#pragma once
#include <array>
#include <cstdint>

#include "ingest/FLMSession.h"

struct RunningMem {
  std::array<std::int32_t, ingest::MEM_KEYS.size()> value{};
  std::uint16_t present = 0;  // bit k: value[k] was reported

  bool has(int k) const { return (present >> k) & 1; }
  std::int32_t get(int k) const { return has(k) ? value[static_cast<std::size_t>(k)] : 0; }
  void set(int k, std::int32_t v) {
    value[static_cast<std::size_t>(k)] = v;
    present = static_cast<std::uint16_t>(present | (1u << k));
  }
};
