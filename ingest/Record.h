// A frame record or session-name record as parsed on the interface thread, before the session keeps it.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ingest/Frame.h"

namespace ingest {

// Parsed into typed fields, not a generic tree; one Record is reused for every parse.
struct Record {
  struct Sample {
    std::int64_t ticks = 0;
    std::uint32_t first = 0;  // into stack_ids
    std::uint32_t count = 0;
  };
  struct Alloc {
    std::string type;
    std::int64_t stackid = 0;
    std::int64_t size = 0;
    std::int64_t time = 0;
    std::uint64_t id = 0;  // the player's object id; ids pass 2^31 and come as doubles
    bool has_id = false;   // false when the record had no id that is a whole number >= 0
  };
  // A "deleteObject" (time, id) or "updateObject" (time, id, size, stackid) record.
  struct ObjectChange {
    std::int64_t time = 0;
    std::uint64_t id = 0;
    bool has_id = false;
    std::int64_t size = 0;
    std::int64_t stackid = 0;
  };

  // An activity span of the frame ("activities" member), in arrival order.
  struct Activity {
    std::string name;
    std::int64_t end = 0;   // microseconds from the frame's start to the span's end
    std::int64_t span = 0;  // its length, microseconds
    // The span's value: none, a text, or a number (`value` then its JSON text).
    enum class Value : std::uint8_t { None, Text, Number } kind = Value::None;
    std::string value;
  };

  std::string inst_key;  // the text form of inst_id: the session key
  bool has_session_name = false;
  std::string session_name;  // its text form
  // A naming record without a name (the player sent .swf.name with no value): it holds no frame
  // and is not kept, so that frame k of a session stays the record with id k.
  bool nameless = false;

  std::int32_t id = 0;
  std::int64_t offset = 0;
  Duration duration;
  double cpu = 0;
  std::int64_t swf_rate = 0;  // microseconds per frame, when the frame received .swf.rate (else 0)
  std::vector<TraceLine> traces;  // the content's trace lines of this frame
  bool has_mem = false;
  std::vector<std::pair<std::string, std::int64_t>> mem;

  bool has_stack_strings = false;
  std::vector<std::string> push_stack_strings;
  bool has_stack_maps = false;
  std::vector<std::int32_t> stack_map_ids;   // every stack's ids, one after another
  std::vector<std::uint32_t> stack_map_lens;  // the length of each stack
  bool has_samples = false;
  std::vector<Sample> samples;
  std::vector<std::int32_t> stack_ids;  // the samples' call stacks, innermost call first
  std::vector<Alloc> new_objects;       // the "newObject" allocation records
  std::vector<ObjectChange> deleted_objects;
  std::vector<ObjectChange> updated_objects;
  std::uint32_t other_alloc_records = 0;
  std::vector<Activity> activities;

  // From a server only: the session `inst_key` ended there after `ended_frames` frames, or the
  // server is closing this connection, for `closing_reason` (no session named then).
  bool session_ended = false;
  std::int64_t ended_frames = 0;
  bool server_closing = false;
  std::string closing_reason;

  void clear();
};

}  // namespace ingest
