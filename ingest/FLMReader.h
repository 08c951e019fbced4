// Reads one connection's metric stream and turns it into frame and session-name records.
#pragma once
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/Amf3Reader.h"
#include "ingest/Frame.h"
#include "sys/ByteSource.h"

namespace ingest {

// A message the reader cannot make sense of: it ends that reader only.
class MessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FLMReader : private JsonMemberSink {
 public:
  using Emit = std::function<void(std::string&&)>;
  enum class End { Closed, PolicyRequest, Failed };

  // With pass_payloads false, every payload is decoded before it is written: the plain way,
  // which the records must match, kept so that the fast way can be checked against it.
  // With a capture (empty, from CaptureFile::create), every byte received is recorded in it and
  // the decoder reads earlier values back from it (see Amf3Reader).
  FLMReader(sys::ByteSource& input, std::int32_t inst_id, Emit emit, bool pass_payloads = true,
            CaptureFile* capture = nullptr, Amf3Limits limits = {});
  // Reads a capture (from CaptureFile::open) straight from its mapping; it must outlive the reader.
  FLMReader(const CaptureFile& opened, std::int32_t inst_id, Emit emit, bool pass_payloads = true,
            Amf3Limits limits = {});

  // What of a reader outlives a frame, besides its decoder's tables and the next frame's id and
  // offset: a reader resumed between two frames with the state the reader before it had there
  // gives the records that reader would have given (ids and times then counted from 0).
  struct State {
    bool after_event = false;        // the last timed message was an .as.event
    std::vector<std::string> alloc;  // the kinds of allocation record, in the order first met
    bool operator==(const State&) const = default;
  };
  // The member of messages that holds their payload, handed through as JSON.
  static constexpr std::string_view PAYLOAD_MEMBER = "value";

  // Reads a capture from between two frames at `from` (a scan of the same capture made it,
  // with the pass-through member above), starting in `state`; frames are numbered from 0 and
  // their times count from the first of them.
  FLMReader(const CaptureFile& opened, const Amf3Reader::Resume& from, const State& state, std::int32_t inst_id,
            Emit emit, Amf3Limits limits = {});

  // Reads until the stream ends, a policy-file request is recognised (its text has then been
  // consumed through its zero byte; the caller answers it) or an error ends the reader. Every
  // ending is logged. The unfinished last frame is never sent.
  End run();
  // The same, but returns (Closed, not logged) before the first value at or past `until` that
  // begins a frame.
  End run(std::uint64_t until);
  // The state as it stands, and whether the reader is between two frames (no message taken
  // since the last frame ended).
  State state() const;
  bool between_frames() const { return _messages_in_frame == 0; }

  // Takes one top-level value of the stream (throws MessageError for a bad message).
  void handle(const amf::Value& message);

  const Frame& frame() const { return _frame; }
  const Amf3Reader& decoder() const { return _decoder; }
  std::int32_t inst_id() const { return _inst_id; }

 private:
  // `value` is the message's first member of that name, if any.
  void timed(const amf::Value& name, const amf::Value& message, const amf::Value* delta, const amf::Value* span,
             const amf::Value* value);
  void payload(std::string_view name, const amf::Value* value);
  void close_frame();
  void init(bool pass_payloads);
  // Sample and allocation payloads go into the frame's lists as JSON straight from the stream.
  JsonText* json_target(const amf::Member* before, std::uint32_t count, bool* comma) override;
  PayloadList* payload_list(const amf::Value& name);

  std::int32_t _inst_id;
  Emit _emit;
  Amf3Reader _decoder;
  Frame _frame;
  bool _after_event = false;
  std::uint64_t _messages_in_frame = 0;
  JsonText _record;  // reused for every frame record
  PayloadList* _passed = nullptr;  // the list the last passed-through payload went to
  std::string_view _last_name;  // the last name payload_list() was asked about, and its answer:
  int _last_list = -1;          // an index into the frame's allocation lists, SAMPLES or -1
  static constexpr int SAMPLES = -2;
};

}  // namespace ingest
