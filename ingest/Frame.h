// What a reader learns about one player frame, and its JSON frame record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/AmfJson.h"
#include "ingest/Duration.h"
#include "ingest/JsonText.h"
#include "ingest/TimingRecord.h"
#include "ingest/amf/Value.h"

namespace ingest {

// A list of player payloads kept as JSON text from the moment they arrive: they are passed
// through to the record unchanged, and the decoded values they came from do not outlive the
// message. Absent (null in the record) until the first payload.
struct PayloadList {
  bool present = false;
  std::uint32_t count = 0;
  JsonText json;  // the elements, separated by commas (no brackets)
};

// A line of the content's trace() output, with when it came: microseconds since the first frame
// of the connection (the frame's offset plus the time of the frame so far).
struct TraceLine {
  std::string text;
  std::int64_t time = 0;
};

class Frame {
 public:
  Frame(std::int32_t id, std::int32_t inst_id, std::int64_t offset = 0);
  virtual ~Frame() = default;

  std::int32_t inst_id;
  std::int32_t id;
  std::int64_t offset;  // microseconds since the first frame of the connection
  Duration duration;
  std::vector<std::pair<std::string, std::int64_t>> mem;
  PayloadList samples;
  std::optional<std::vector<std::string>> push_stack_strings;
  std::optional<std::vector<std::vector<std::int32_t>>> push_stack_maps;
  double cpu = 0;
  // The content's frame time (.swf.rate, microseconds per frame) when this frame received one.
  std::optional<std::int64_t> swf_rate;
  std::vector<TraceLine> traces;  // the trace lines that came during this frame, in order
  std::vector<std::pair<std::string, PayloadList>> alloc;
  std::vector<TimingRecord> timing;  // working state of the reader; never written
  // The frame's activity spans in arrival order (children before their parent), each as the
  // JSON array the record holds, written as it arrives: [name, end, span] or [name, end, span,
  // value], comma-separated. `end` is the sum of the frame's deltas through the span's message
  // (microseconds from the frame's start); the span began `span` before it. Written as the
  // optional "activities" member, absent while the frame had none.
  JsonText activities;
  std::size_t activity_count = 0;
  // `name` is a text value (a table's framed text is copied as it is stored); `value` the
  // message's value when it is a text or a number (the event type of .as.event, the bytes of
  // .swf.parse): other kinds of value say nothing a span shows.
  void add_activity(const amf::Value& name, std::int64_t end, std::int64_t span, const amf::Value* value);

  void set_mem(std::string_view key, std::int64_t value);
  void add_trace(std::string_view text) { traces.push_back({std::string(text), offset + duration.total}); }
  void add_sample(const amf::Value& payload);
  void add_alloc(std::string_view key, const amf::Value& payload);
  // Where the list of allocation records of one kind stands in `alloc` (made when missing).
  std::size_t alloc_index(std::string_view key);

  virtual std::string to_json() const;
  // Appends the record (what to_json returns) to `out`.
  void write_json_to(JsonText& out) const;

  // Makes this the next frame (id, offset) while keeping the storage it has grown.
  void restart(std::int32_t next_id, std::int64_t next_offset);

 private:
  void append(PayloadList& list, const amf::Value& payload);

};

}  // namespace ingest
