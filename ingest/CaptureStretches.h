// Cuts a capture file into stretches of whole frames that readers can decode side by side.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>

#include "ingest/Amf3Reader.h"
#include "ingest/FLMReader.h"

namespace ingest {

class CaptureFile;

// AMF3 cannot be read from the middle: a value may refer to any string, traits or value that
// came before it. One pass over the capture (walking every value for the tables only, at about
// half the speed of a walk that skips every value and over twice that of decoding it) makes the
// tables exactly as a reader makes them, and where a frame ends after enough bytes, hands out the
// stretch behind it: a reader resumed at its start (FLMReader's Resume constructor) decodes it
// exactly as the reader of the whole file would have, while the pass goes on.
//
// The reader's own state at a stretch's start (see FLMReader::State) is made out from the
// messages' names; a message the pass cannot name (one sent as a reference to an earlier value)
// lets no stretch end before a frame that it can. The state is a guess all the same: whoever
// decodes a stretch compares the state it ends in with `until_state` (see CaptureLoader).
struct CaptureStretch {
  std::uint64_t index = 0;
  Amf3Reader::Resume from;  // where it starts (at 0, with nothing in the tables, for the first)
  FLMReader::State state;   // the reader's state there
  std::uint64_t until = 0;  // where the next stretch starts, or the file's size for the last
  FLMReader::State until_state;
  bool last = false;
};

class CaptureStretches {
 public:
  // Stretches end at the first frame's end at least `min_bytes` after their start (and after
  // at least a few times the bytes of tables a reader copies to resume there); with `min_bytes`
  // 0 the whole file is one stretch, handed out at once. The capture must outlive this and
  // every reader resumed from its stretches.
  // The pass gives up (next() answers none) soon after `cancel` becomes true.
  // Readers resumed from its stretches must have the same `limits`.
  CaptureStretches(const CaptureFile& opened, std::uint64_t min_bytes, const std::atomic<bool>* cancel = nullptr,
                   Amf3Limits limits = {});

  // The next stretch, once the pass is past its end; none after the last. A capture that is no
  // AMF3 from some point on ends its last stretch at the file's end: its reader meets the error
  // where the reader of the whole file would.
  std::optional<CaptureStretch> next();

  // The pass's tables (for the memory they take).
  const Amf3Reader& scanner() const { return _scan; }

 private:
  void take(const Amf3Reader::Scanned& value);

  std::uint64_t _size;
  std::uint64_t _min_bytes;
  const std::atomic<bool>* _cancel;
  Amf3Reader _scan;
  std::uint64_t _index = 0;
  bool _done = false;
  CaptureStretch _open;      // the stretch being passed over
  FLMReader::State _state;   // as of the value being passed over
  bool _sure = true;         // every message since the open stretch's last frame end was named
  bool _frame_ended = false;  // by the value last taken
};

}  // namespace ingest
