/*
 * Gathers the figures of one player frame and writes them as a JSON record. Payloads and activity
 * spans become JSON text on arrival, so write_json_to only has to put brackets and member names
 * around text already made. Numbers, stack tables and traces stay as values until then. Between
 * frames, restart resets the contents but keeps grown buffers where it can, and the writing code
 * skips allocation kinds left from earlier frames without a new payload.
 */
#include "ingest/Frame.h"


namespace ingest {

Frame::Frame(std::int32_t id_, std::int32_t inst_id_, std::int64_t offset_)
    : inst_id(inst_id_), id(id_), offset(offset_) {}

// A repeated key overwrites its value in place, so set_mem never adds the same key twice.
void Frame::set_mem(std::string_view key, std::int64_t value) {
  for (auto& kv : mem)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  mem.emplace_back(std::string(key), value);
}

void Frame::append(PayloadList& list, const amf::Value& payload) {
  // The comma goes before each element but the first: payloads 1 and 2 leave 1,2 in the text, to
  // which write_list adds the brackets.
  if (list.present) list.json.put(',');
  list.present = true;
  list.json.value(payload);
  ++list.count;
}

void Frame::add_activity(const amf::Value& name, std::int64_t end, std::int64_t span, const amf::Value* value) {
  JsonText& out = activities;
  // Tests the count before the increment, so the first span gets no comma.
  if (activity_count++) out.put(',');
  out.put('[');
  out.table_text(name.as_text(), name.framed & amf::Value::FRAMED_TEXT);
  out.put(',');
  out.integer(end);
  out.put(',');
  out.integer(span);
  if (value && (value->is_text() || value->is_number())) {
    out.put(',');
    out.value(*value);
  }
  out.put(']');
}

void Frame::add_sample(const amf::Value& payload) { append(samples, payload); }

// Returns a position, not a reference, because adding another kind may move the elements of alloc.
std::size_t Frame::alloc_index(std::string_view key) {
  for (std::size_t k = 0; k < alloc.size(); ++k)
    if (alloc[k].first == key) return k;
  alloc.emplace_back(std::string(key), PayloadList{});
  return alloc.size() - 1;
}

void Frame::add_alloc(std::string_view key, const amf::Value& payload) {
  append(alloc[alloc_index(key)].second, payload);
}

namespace {
void write_list(JsonText& out, const PayloadList& list) {
  if (!list.present) {
    out.raw("null");
    return;
  }
  out.put('[');
  out.raw(list.json.view());
  out.put(']');
}
}  // namespace

std::string Frame::to_json() const {
  JsonText out;
  write_json_to(out);
  return out.str();
}

void Frame::write_json_to(JsonText& out) const {
  out.raw("{\"id\":");
  out.integer(id);
  out.raw(",\"inst_id\":");
  out.integer(inst_id);
  out.raw(",\"offset\":");
  out.integer(offset);
  // The first entry's text opens the duration object; the brace that closes it starts the text
  // after the loop.
  const std::pair<std::string_view, std::int64_t> durations[] = {
      {",\"duration\":{\"total\":", duration.total}, {",\"as\":", duration.as},   {",\"gc\":", duration.gc},
      {",\"other\":", duration.other},                 {",\"net\":", duration.net}, {",\"rend\":", duration.rend},
      {",\"swf\":", duration.swf},                     {",\"unknown\":", duration.unknown}};
  for (const auto& [key, value] : durations) {
    out.raw(key);
    out.integer(value);
  }
  out.raw("},\"push_stack_strings\":");
  // An unset list is written as null, an empty one as [].
  if (push_stack_strings) {
    out.put('[');
    bool first = true;
    for (auto& s : *push_stack_strings) {
      if (!first) out.put(',');
      first = false;
      out.text(s);
    }
    out.put(']');
  } else {
    out.raw("null");
  }
  out.raw(",\"push_stack_maps\":");
  if (push_stack_maps) {
    out.put('[');
    bool first_stack = true;
    for (auto& stack : *push_stack_maps) {
      if (!first_stack) out.put(',');
      first_stack = false;
      out.put('[');
      bool first = true;
      for (auto method : stack) {
        if (!first) out.put(',');
        first = false;
        out.integer(method);
      }
      out.put(']');
    }
    out.put(']');
  } else {
    out.raw("null");
  }
  out.raw(",\"samples\":");
  write_list(out, samples);
  out.raw(",\"alloc\":{");
  bool first = true;
  for (auto& kv : alloc) {
    // Tested before the comma is written, so a skipped kind leaves no stray separator.
    if (!kv.second.present) continue;
    if (!first) out.put(',');
    first = false;
    out.text(kv.first);
    out.put(':');
    write_list(out, kv.second);
  }
  out.raw("},\"cpu\":");
  out.number(cpu);
  out.raw(",\"mem\":{");
  first = true;
  for (auto& kv : mem) {
    if (!first) out.put(',');
    first = false;
    out.text(kv.first);
    out.put(':');
    out.integer(kv.second);
  }
  out.put('}');
  // Only in the frames that received one, so that every other record stays as it was.
  if (swf_rate) {
    out.raw(",\"swf_rate\":");
    out.integer(*swf_rate);
  }
  if (!traces.empty()) {
    out.raw(",\"trace\":[");
    for (std::size_t k = 0; k < traces.size(); ++k) {
      if (k) out.put(',');
      out.raw("{\"text\":");
      out.text(traces[k].text);
      out.raw(",\"time\":");
      out.integer(traces[k].time);
      out.put('}');
    }
    out.put(']');
  }
  // [name, end, span] or [name, end, span, value] per span, in arrival order; only in frames
  // that had spans, so that readers which do not know the member see the record as before.
  if (activity_count) {
    out.raw(",\"activities\":[");
    out.raw(activities.view());
    out.put(']');
  }
  out.put('}');
}

void Frame::restart(std::int32_t next_id, std::int64_t next_offset) {
  // inst_id is not touched, so the restarted frame keeps it.
  id = next_id;
  offset = next_offset;
  duration = Duration{};
  mem.clear();
  // Lists are emptied, not freed: the next frame fills them again.
  auto empty = [](PayloadList& list) {
    list.present = false;
    list.count = 0;
    list.json.clear();
  };
  empty(samples);
  for (auto& kv : alloc) empty(kv.second);
  // With up to 16 kinds, positions from alloc_index stay good for the next frame; past that the
  // list is emptied, so a kept position must be looked up again.
  if (alloc.size() > 16) alloc.clear();
  push_stack_strings.reset();
  push_stack_maps.reset();
  cpu = 0;
  swf_rate.reset();
  traces.clear();
  timing.clear();
  // Must be reset together with the text, or the next frame's first span would begin with a comma.
  activity_count = 0;
  // Emptied, not freed, unless one frame made it unusually large.
  if (activities.size() > (std::size_t(1) << 20)) activities = JsonText();
  activities.clear();
}

}  // namespace ingest
