// One player record as the relay holds and serves it: the reader's JSON text behind its 4-byte length.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace relay {

class RelayRecord;
// Records are never changed once made, so the history and every profiler's queue share them.
using RecordPtr = std::shared_ptr<const RelayRecord>;

class RelayRecord {
 public:
  enum class Kind { Frame, SessionName };

  // Reads the kind and inst_id from the text; nothing (a null pointer) when it has no integer
  // inst_id, which no reader writes.
  static RecordPtr make(std::string text);
  // The same record with other text (a frame with method names and stacks folded into it).
  static RecordPtr with_text(const RelayRecord& record, std::string text);

  std::int32_t inst_id = 0;
  Kind kind = Kind::Frame;
  std::string name;  // for a session-name record: the name for log lines (escapes as in the JSON)
  std::string text;  // the JSON text, exactly as the reader wrote it
  std::array<std::uint8_t, 4> length{};  // text's size, little-endian, as it goes on the wire

  std::size_t wire_size() const { return 4 + text.size(); }
};

}  // namespace relay
