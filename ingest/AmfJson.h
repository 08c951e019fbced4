// Writing decoded values as JSON (valid UTF-8, no NaN) and as the text form used in log lines.
#pragma once
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <string_view>

#include "ingest/amf/Value.h"

namespace ingest {

using JsonBuffer = rapidjson::StringBuffer;
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Writes text as a JSON string; bytes that are not valid UTF-8 become U+FFFD, so a record always
// parses on the other side.
void write_json_text(JsonWriter& w, std::string_view s);
// Writes a number; a double that is not finite becomes null (JSON has no NaN or infinity).
void write_json_number(JsonWriter& w, double d);
// Writes any decoded value: maps as objects, lists as arrays, byte arrays as arrays of byte
// values, dates as milliseconds since the epoch.
void write_json(JsonWriter& w, const amf::Value& v);

// The text form of a value, as log lines print it: "{name => .enter, delta => 12}".
std::string to_text(const amf::Value& v);

}  // namespace ingest
