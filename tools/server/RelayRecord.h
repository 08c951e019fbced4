// One record as the relay holds and serves it: JSON text behind its 4-byte length.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace relay {

class RelayRecord;
// Records are never changed once made, so the history and every profiler's queue share them.
using RecordPtr = std::shared_ptr<const RelayRecord>;

class RelayRecord {
 public:
  // Frames and session names come from the readers; the relay itself writes the end of a
  // session, {"session_ended":true,"inst_id":N,"frames":F}, when its player's connection ends,
  // and {"server_closing":"REASON"} as the last thing a profiler gets before the relay closes it.
  enum class Kind { Frame, SessionName, SessionEnded, ServerClosing };

  // Reads the kind and inst_id from a reader's text; nothing (a null pointer) when it has no
  // integer inst_id, which no reader writes.
  static RecordPtr make(std::string text);
  // The end of session `inst_id`, after `frames` frames from its player.
  static RecordPtr session_ended(std::int32_t inst_id, std::uint64_t frames);
  // The notice that the relay closes the profiler's connection, and why, in words for its user.
  static RecordPtr server_closing(std::string_view reason);
  // The same record with other text (a frame with method names and stacks folded into it).
  static RecordPtr with_text(const RelayRecord& record, std::string text);

  std::int32_t inst_id = 0;
  Kind kind = Kind::Frame;
  std::string name;  // for a session-name record: the name for log lines (escapes as in the JSON)
  std::string text;  // the JSON text, exactly as the reader (or the relay) wrote it
  std::array<std::uint8_t, 4> length{};  // text's size, little-endian, as it goes on the wire

  std::size_t wire_size() const { return 4 + text.size(); }
};

}  // namespace relay
