#include "ingest/CaptureStretches.h"

#include <algorithm>
#include <cstring>

#include "ingest/CaptureFile.h"

namespace ingest {
namespace {
// A reader resumed at a stretch copies the kept strings and traits: a stretch is at least this
// many times longer than they are, so that a stream whose tables keep growing is not copied over
// and over (a telemetry stream's stop growing within its first frames).
constexpr std::uint64_t TABLE_FACTOR = 4;
// As Frame::restart: more kinds of allocation record than this are forgotten at a frame's end.
constexpr std::size_t KEPT_ALLOC_KINDS = 16;

bool starts(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}
}  // namespace

CaptureStretches::CaptureStretches(const CaptureFile& opened, std::uint64_t min_bytes, const std::atomic<bool>* cancel,
                                   Amf3Limits limits)
    : _size(opened.size()), _min_bytes(min_bytes), _cancel(cancel), _scan(opened, limits) {
  _scan.pass_through(FLMReader::PAYLOAD_MEMBER, nullptr);
  _open.from = _scan.resume_point();
}

std::optional<CaptureStretch> CaptureStretches::next() {
  if (_done) return std::nullopt;
  if (_min_bytes > 0) {
    Amf3Reader::Scanned value;
    for (std::uint32_t n = 0;; ++n) {
      if ((n & 1023) == 0 && _cancel && _cancel->load(std::memory_order_relaxed)) {
        _done = true;
        return std::nullopt;
      }
      try {
        if (!_scan.scan(value)) break;
      } catch (const amf::Error&) {
        break;  // the last stretch's reader meets it
      }
      take(value);
      if (!_frame_ended) continue;
      const bool was_sure = _sure;
      _sure = true;
      const std::uint64_t at = _scan.consumed();
      const std::uint64_t tables = _scan.resume_bytes();
      if (!was_sure || at >= _size || at - _open.from.at() < std::max(_min_bytes, TABLE_FACTOR * tables)) continue;
      CaptureStretch out = std::move(_open);
      out.index = _index++;
      out.until = at;
      out.until_state = _state;
      _open = CaptureStretch{};
      _open.from = _scan.resume_point();
      _open.state = _state;
      return out;
    }
  }
  _done = true;
  CaptureStretch out = std::move(_open);
  out.index = _index++;
  out.until = _size;
  out.last = true;
  return out;
}

// What FLMReader::handle does to the state with the message, as far as its name tells.
void CaptureStretches::take(const Amf3Reader::Scanned& value) {
  _frame_ended = false;
  if (value.reference) _sure = false;
  if (!value.object) return;
  if (!value.named) {
    _sure = false;  // no reader goes past it, but a guess about it is no use
    return;
  }
  const std::string_view name = value.name;
  if (value.delta) _state.after_event = name == ".as.event";
  if (starts(name, ".memory.") && name.substr(8) != "stackIdMap") {
    const std::string_view kind = name.substr(8);
    if (std::find(_state.alloc.begin(), _state.alloc.end(), kind) == _state.alloc.end())
      _state.alloc.emplace_back(kind);
  }
  if (name == ".enter") {
    if (_state.alloc.size() > KEPT_ALLOC_KINDS) _state.alloc.clear();
    _frame_ended = true;
  }
}

}  // namespace ingest
