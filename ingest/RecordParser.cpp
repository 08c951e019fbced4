/*
 * Turns one JSON text into the typed fields of a caller's Record, using simdjson's DOM. Both entry
 * points clear the Record, have top_object parse the text, and hand the resulting object to
 * read_record, which copies what it finds. The strict one, parse_checked, first handles the
 * records that end a session or a connection and refuses badly typed counts, while parse leaves
 * odd values to be clamped, zeroed or skipped. Elements point into memory of the parser held in
 * Impl, so they are valid only until the next parse or release; the Record gets copies and
 * outlives both.
 */
#include "ingest/RecordParser.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ingest {

// Keeps the parser between calls, so that its buffers are reused from one record to the next.
struct RecordParser::Impl {
  simdjson::dom::parser parser;
};

RecordParser::RecordParser() : _impl(std::make_unique<Impl>()) {}
RecordParser::~RecordParser() = default;

// Every field has to be reset here, because read_record writes only the members a record has: a
// field left out would carry over from the previous record. The has_ flags go with their vectors,
// as a present but empty list differs from a missing one.
void Record::clear() {
  inst_key.clear();
  has_session_name = false;
  session_name.clear();
  nameless = false;
  id = 0;
  offset = 0;
  duration = Duration{};
  cpu = 0;
  swf_rate = 0;
  traces.clear();
  has_mem = false;
  mem.clear();
  has_stack_strings = false;
  push_stack_strings.clear();
  has_stack_maps = false;
  stack_map_ids.clear();
  stack_map_lens.clear();
  has_samples = false;
  samples.clear();
  stack_ids.clear();
  new_objects.clear();
  deleted_objects.clear();
  updated_objects.clear();
  other_alloc_records = 0;
  activities.clear();
  session_ended = false;
  ended_frames = 0;
  server_closing = false;
  closing_reason.clear();
}

namespace {
using simdjson::dom::element;
using simdjson::dom::element_type;

// An object id: a whole number from 0 up, sent as an integer or (past 2^31) as a double.
bool object_id(element e, std::uint64_t* id) {
  // The cases that return false may still have written to *id, so callers go by the result (kept
  // as has_id) and not by the number.
  switch (e.type()) {
    case element_type::INT64: {
      std::int64_t v = e.get_int64().value_unsafe();
      if (v < 0) return false;
      *id = static_cast<std::uint64_t>(v);
      return true;
    }
    case element_type::UINT64: *id = e.get_uint64().value_unsafe(); return *id != ~std::uint64_t(0);
    case element_type::DOUBLE: {
      double d = e.get_double().value_unsafe();
      // The negated test also refuses NaN. The bound is the largest double below 2^64, so the cast
      // that follows is always in range. 3000000000.0 gives 3000000000, while 1.5 and -1.0 are
      // refused.
      if (!(d >= 0) || d >= 18446744073709549568.0 || std::floor(d) != d) return false;
      *id = static_cast<std::uint64_t>(d);
      return true;
    }
    default: return false;
  }
}

// Any JSON number as a 64-bit integer (doubles truncate and saturate; anything else is 0).
std::int64_t as_int64(element e) {
  switch (e.type()) {
    case element_type::INT64: return e.get_int64().value_unsafe();
    case element_type::UINT64: {
      std::uint64_t u = e.get_uint64().value_unsafe();
      return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                         : std::int64_t(u);
    }
    case element_type::DOUBLE: {
      double d = e.get_double().value_unsafe();
      if (!std::isfinite(d)) return 0;
      // The limit lies a little under 2^63 (about 9.223e18), so the cast below cannot overflow.
      // Doubles between the two saturate as well: 9.21e18 becomes 9223372036854775807.
      if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
      if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
      return static_cast<std::int64_t>(d);
    }
    case element_type::BOOL: return e.get_bool().value_unsafe() ? 1 : 0;
    default: return 0;
  }
}

// Clamps where a plain cast would wrap: 3000000000 becomes 2147483647, not a negative number.
std::int32_t as_int32(element e) {
  std::int64_t v = as_int64(e);
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Null, booleans and texts give 0 here, so a caller that needs to tell null from zero must test
// for it first.
double as_double(element e) {
  switch (e.type()) {
    case element_type::INT64: return double(e.get_int64().value_unsafe());
    case element_type::UINT64: return double(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return e.get_double().value_unsafe();
    default: return 0;
  }
}

// The text form of a value: a string as it is, anything else as its JSON text.
std::string text_form(element e) {
  // A string loses its quotes, so inst_id 7 and inst_id "7" give the same session key. Null would
  // come out as the text "null", which is why the callers for inst_id, session_name and
  // closing_reason test for null beforehand.
  if (e.type() == element_type::STRING) return std::string(e.get_string().value_unsafe());
  if (e.type() == element_type::INT64) return std::to_string(e.get_int64().value_unsafe());
  if (e.type() == element_type::UINT64) return std::to_string(e.get_uint64().value_unsafe());
  return simdjson::minify(e);
}

// Arrays and objects by value: iterating the reference a temporary result hands out would dangle.
simdjson::dom::array array_of(element e) {
  // The result is taken without an error check: callers must have seen that the type is ARRAY, and
  // for object_of that it is OBJECT.
  simdjson::dom::array a = e.get_array().value_unsafe();
  return a;
}
simdjson::dom::object object_of(element e) {
  simdjson::dom::object o = e.get_object().value_unsafe();
  return o;
}

// A member whose value is null counts as present. When the key is missing, *out keeps its former
// value, so an element reused for several lookups may be read only after a true result. With
// duplicate keys the first one is found.
bool member(simdjson::dom::object o, std::string_view key, element* out) {
  auto r = o.at_key(key);
  if (r.error()) return false;
  *out = r.value_unsafe();
  return true;
}
}  // namespace

// Gives back the memory the parser has grown to after a large record. The next parse works as
// before and allocates afresh.
void RecordParser::release() { _impl = std::make_unique<Impl>(); }

namespace {
bool is_integer(element e) { return e.type() == element_type::INT64 || e.type() == element_type::UINT64; }
// Accepts integers from 0 to 2^63 - 1, which as_int64 then returns unchanged. A double is refused
// even when whole, such as 5.0.
bool is_count(element e) {
  return (e.type() == element_type::INT64 && e.get_int64().value_unsafe() >= 0) ||
         (e.type() == element_type::UINT64 &&
          e.get_uint64().value_unsafe() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
}
bool read_record(simdjson::dom::object o, Record& out, std::string* error);
// Returns false in every case, so that a check can report and leave in one statement. The error
// pointer may be null.
bool refuse(std::string* error, const char* why) {
  if (error) *error = why;
  return false;
}
// The record's text as a JSON object, or why it is none.
bool top_object(simdjson::dom::parser& parser, std::string_view json, simdjson::dom::object* o, std::string* error) {
  // The last argument has simdjson copy the text into a padded buffer of its own: it reads some
  // bytes past the end, and a string_view does not promise that those are readable.
  auto doc = parser.parse(json.data(), json.size(), true);
  if (doc.error()) {
    if (error) *error = simdjson::error_message(doc.error());
    return false;
  }
  element root = doc.value_unsafe();
  if (root.type() != element_type::OBJECT) return refuse(error, "record is not an object");
  *o = object_of(root);
  return true;
}

}  // namespace

// The order of checks matters: a closing notice needs no inst_id, and a session end needs no frame
// members, so both are dealt with before the frame checks. On false the Record may be partly
// filled and must not be used.
bool RecordParser::parse_checked(std::string_view json, Record& out, std::string* error) {
  out.clear();
  simdjson::dom::object o;
  if (!top_object(_impl->parser, json, &o, error)) return false;
  element e;
  if (member(o, "server_closing", &e)) {
    out.server_closing = true;
    out.closing_reason = e.is_null() ? std::string() : text_form(e);
    return true;
  }
  if (!member(o, "inst_id", &e) || e.is_null()) return refuse(error, "record without inst_id");
  if (!is_count(e)) return refuse(error, "inst_id is not a non-negative integer");
  // The member's presence alone marks a session end; its value is not looked at.
  if (member(o, "session_ended", &e)) {
    element frames;
    if (!member(o, "frames", &frames) || !is_count(frames))
      return refuse(error, "session end without a non-negative integer frame count");
    // Looked up again because e now holds session_ended. The lookup cannot fail, as inst_id was
    // found above.
    out.inst_key = text_form(o.at_key("inst_id").value_unsafe());
    out.session_ended = true;
    out.ended_frames = as_int64(frames);
    return true;
  }
  // A missing id passes and stays 0. 2147483647 is accepted and 2147483648 refused, so
  // read_record's clamping never changes an id that came this way.
  if (member(o, "id", &e) &&
      (!is_count(e) || as_int64(e) > std::numeric_limits<std::int32_t>::max()))
    return refuse(error, "id is not a non-negative 32-bit integer");
  if (member(o, "duration", &e)) {
    if (e.type() != element_type::OBJECT) return refuse(error, "duration is not an object");
    // Covers keys that read_record ignores too; negative integers pass.
    for (auto [key, value] : object_of(e))
      if (!is_integer(value)) return refuse(error, "a duration is not an integer");
  }
  return read_record(o, out, error);
}

// Fails only for text that is not a JSON object or has no inst_id. The session_ended and
// server_closing members are not looked at here.
bool RecordParser::parse(std::string_view json, Record& out, std::string* error) {
  out.clear();
  simdjson::dom::object o;
  return top_object(_impl->parser, json, &o, error) && read_record(o, out, error);
}

namespace {
// Expects a cleared Record, since absent members are left alone and lists are appended to. Once
// inst_id is found nothing fails: members of an unexpected type are skipped or converted.
bool read_record(simdjson::dom::object o, Record& out, std::string* error) {
  element e;
  if (!member(o, "inst_id", &e) || e.is_null()) {
    if (error) *error = "record without inst_id";
    return false;
  }
  out.inst_key = text_form(e);

  // A naming record ends here: frame members beside session_name are not read.
  if (member(o, "session_name", &e)) {
    if (e.is_null()) {
      out.nameless = true;
    } else {
      out.has_session_name = true;
      out.session_name = text_form(e);
    }
    return true;
  }

  if (member(o, "id", &e)) out.id = as_int32(e);
  if (member(o, "offset", &e)) out.offset = as_int64(e);
  // Null becomes NaN, which keeps an unknown value apart from a real 0; a missing member leaves 0.
  if (member(o, "cpu", &e)) out.cpu = e.is_null() ? std::nan("") : as_double(e);
  if (member(o, "swf_rate", &e)) out.swf_rate = std::max<std::int64_t>(0, as_int64(e));
  if (member(o, "trace", &e) && e.type() == element_type::ARRAY) {
    for (element t : array_of(e)) {
      if (t.type() != element_type::OBJECT) continue;
      simdjson::dom::object to = object_of(t);
      TraceLine line;
      element v;
      if (member(to, "text", &v)) line.text = text_form(v);
      if (member(to, "time", &v)) line.time = as_int64(v);
      out.traces.push_back(std::move(line));
    }
  }
  if (member(o, "duration", &e) && e.type() == element_type::OBJECT) {
    simdjson::dom::object d = object_of(e);
    // One pass over the members instead of a search for each name. Unknown keys are ignored, and a
    // repeated key takes its last value.
    for (auto [key, value] : d) {
      std::int64_t v = as_int64(value);
      if (key == "total") out.duration.total = v;
      else if (key == "as") out.duration.as = v;
      else if (key == "gc") out.duration.gc = v;
      else if (key == "other") out.duration.other = v;
      else if (key == "net") out.duration.net = v;
      else if (key == "rend") out.duration.rend = v;
      else if (key == "swf") out.duration.swf = v;
      else if (key == "unknown") out.duration.unknown = v;
    }
  }
  if (member(o, "mem", &e) && e.type() == element_type::OBJECT) {
    out.has_mem = true;
    for (auto [key, value] : object_of(e)) out.mem.emplace_back(std::string(key), as_int64(value));
  }
  if (member(o, "push_stack_strings", &e) && e.type() == element_type::ARRAY) {
    out.has_stack_strings = true;
    // Entries that are not strings are kept in text form, not skipped, so each later string keeps
    // its position.
    for (element s : array_of(e)) out.push_stack_strings.push_back(text_form(s));
  }
  if (member(o, "push_stack_maps", &e) && e.type() == element_type::ARRAY) {
    out.has_stack_maps = true;
    // The stacks are laid end to end: [[1,2],[],[3]] gives ids 1,2,3 and lengths 2,0,1. An entry
    // that is not an array still adds a length of 0, so the following stacks keep their index.
    for (element stack : array_of(e)) {
      std::uint32_t n = 0;
      if (stack.type() == element_type::ARRAY)
        for (element id : array_of(stack)) {
          out.stack_map_ids.push_back(as_int32(id));
          ++n;
        }
      out.stack_map_lens.push_back(n);
    }
  }
  if (member(o, "samples", &e) && e.type() == element_type::ARRAY) {
    out.has_samples = true;
    for (element s : array_of(e)) {
      Record::Sample sample;
      // The start is noted before this sample's ids are appended, and the count is what was added
      // since. Call stacks [5,3] and [7] give first 0, count 2 and then first 2, count 1.
      sample.first = static_cast<std::uint32_t>(out.stack_ids.size());
      if (s.type() == element_type::OBJECT) {
        simdjson::dom::object so = object_of(s);
        element v;
        if (member(so, "numticks", &v)) sample.ticks = as_int64(v);
        if (member(so, "callstack", &v) && v.type() == element_type::ARRAY)
          for (element id : array_of(v)) out.stack_ids.push_back(as_int32(id));
      }
      sample.count = static_cast<std::uint32_t>(out.stack_ids.size()) - sample.first;
      // Pushed even when the entry is no object, then with 0 ticks and an empty stack.
      out.samples.push_back(sample);
    }
  }
  if (member(o, "activities", &e) && e.type() == element_type::ARRAY) {
    // [name, end, span] or [name, end, span, value]; an entry of another shape is skipped.
    for (element a : array_of(e)) {
      if (a.type() != element_type::ARRAY) continue;
      simdjson::dom::array fields = array_of(a);
      const std::size_t n = fields.size();
      if (n < 3 || fields.at(0).type() != element_type::STRING) continue;
      Record::Activity act;
      act.name = text_form(fields.at(0).value_unsafe());
      // Held to 2^50 us (35 years) either way, so that starts and steps between them never overflow.
      constexpr std::int64_t LIMIT = std::int64_t(1) << 50;
      act.end = std::clamp<std::int64_t>(as_int64(fields.at(1).value_unsafe()), -LIMIT, LIMIT);
      // A negative length becomes 0. The earliest possible start, end minus span, is then -2^51,
      // well within 64 bits.
      act.span = std::clamp<std::int64_t>(as_int64(fields.at(2).value_unsafe()), 0, LIMIT);
      if (n >= 4) {
        // A value that is neither text nor number, such as null or true, leaves the kind at None;
        // the activity itself is kept.
        element v = fields.at(3).value_unsafe();
        if (v.type() == element_type::STRING) act.kind = Record::Activity::Value::Text;
        else if (v.is_number()) act.kind = Record::Activity::Value::Number;
        if (act.kind != Record::Activity::Value::None) act.value = text_form(v);
      }
      out.activities.push_back(std::move(act));
    }
  }
  if (member(o, "alloc", &e) && e.type() == element_type::OBJECT) {
    for (auto [key, list] : object_of(e)) {
      if (list.type() != element_type::ARRAY) continue;
      if (key != "newObject") {
        // Counts the whole list before entries are filtered, deletions and updates included: a
        // deleteObject list of two objects and a null adds 3 here but 2 to deleted_objects. Lists
        // under unknown keys are only counted.
        out.other_alloc_records += static_cast<std::uint32_t>(array_of(list).size());
        const bool deleted = key == "deleteObject";
        if (!deleted && key != "updateObject") continue;
        auto& changes = deleted ? out.deleted_objects : out.updated_objects;
        for (element a : array_of(list)) {
          if (a.type() != element_type::OBJECT) continue;
          simdjson::dom::object ao = object_of(a);
          Record::ObjectChange change;
          element v;
          if (member(ao, "time", &v)) change.time = as_int64(v);
          if (member(ao, "id", &v)) change.has_id = object_id(v, &change.id);
          // For a deletion, size and stackid stay 0 even if the record has them.
          if (!deleted) {
            if (member(ao, "size", &v)) change.size = as_int64(v);
            if (member(ao, "stackid", &v)) change.stackid = as_int64(v);
          }
          changes.push_back(change);
        }
        continue;
      }
      for (element a : array_of(list)) {
        if (a.type() != element_type::OBJECT) continue;
        simdjson::dom::object ao = object_of(a);
        Record::Alloc alloc;
        element v;
        if (member(ao, "type", &v)) alloc.type = text_form(v);
        if (member(ao, "stackid", &v)) alloc.stackid = as_int64(v);
        if (member(ao, "size", &v)) alloc.size = as_int64(v);
        if (member(ao, "time", &v)) alloc.time = as_int64(v);
        // Without an id, or with one that object_id refuses, the allocation is still kept, with
        // has_id false.
        if (member(ao, "id", &v)) alloc.has_id = object_id(v, &alloc.id);
        out.new_objects.push_back(std::move(alloc));
      }
    }
  }
  return true;
}
}  // namespace

}  // namespace ingest
