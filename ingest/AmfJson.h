// Escaping texts for JSON (always valid UTF-8), and the text form of values used in log lines.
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
// The text form of a value, as log lines print it: "{name => .enter, delta => 12}".
std::string to_text(const amf::Value& v);

}  // namespace ingest
