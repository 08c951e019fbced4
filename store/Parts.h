// Long ranges read in parts side by side: an hour of frames holds millions of samples,
// allocations and spans, and each frame's figures are its own, so a range's tally can be split by
// frames across cores and added up after. Short ranges stay on the calling thread.
#pragma once
#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "store/FrameRange.h"

namespace store {

inline constexpr std::size_t MOST_PARTS = 8;

// The range cut into consecutive parts of at least `part_frames` frames each, one per core up to
// MOST_PARTS (a single part when the range is shorter than twice that).
inline std::vector<FrameRange> parts_of(FrameRange r, std::size_t part_frames) {
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, MOST_PARTS);
  const std::size_t parts = std::clamp<std::size_t>(r.count() / std::max<std::size_t>(1, part_frames), 1, cores);
  std::vector<FrameRange> out;
  out.reserve(parts);
  for (std::size_t k = 0; k < parts; ++k)
    out.push_back({r.first + r.count() * k / parts, r.first + r.count() * (k + 1) / parts - 1});
  return out;
}

// f(part) for every part, in the parts' order, the first on this thread. The session's queries
// are const and keep no state between calls, and nothing appends meanwhile: the thread that asks
// is the one that would. What a part throws is thrown here once every part has ended.
template <class T, class F>
std::vector<T> each_part(const std::vector<FrameRange>& parts, F f) {
  std::vector<T> out(parts.size());
  std::vector<std::exception_ptr> failed(parts.size());
  auto run = [&](std::size_t k) {
    try {
      out[k] = f(parts[k]);
    } catch (...) {
      failed[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts.size() > 1 ? parts.size() - 1 : 0);
  for (std::size_t k = 1; k < parts.size(); ++k) threads.emplace_back(run, k);
  if (!parts.empty()) run(0);
  for (std::thread& t : threads) t.join();
  for (auto& e : failed)
    if (e) std::rethrow_exception(e);
  return out;
}

}  // namespace store
