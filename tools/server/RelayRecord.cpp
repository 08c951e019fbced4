/*
 * Builds the records the relay passes on: parsed from a reader's JSON text, written by the relay
 * itself, or copied from another record with new text. Each factory fills a fresh object and calls
 * set_length as its last step, so the stored length fits the text before the object is handed out
 * as const.
 */
#include "tools/server/RelayRecord.h"

#include <charconv>
#include <cstdio>

#include "tools/server/RecordText.h"

namespace relay {
namespace {

// Must run after the last change to text. A text of 300 bytes (0x12C) gives the bytes 2C 01 00 00.
void set_length(RelayRecord& r) {
  auto n = static_cast<std::uint32_t>(r.text.size());
  r.length = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16), std::uint8_t(n >> 24)};
}

}  // namespace

RecordPtr RelayRecord::make(std::string text) {
  auto record = std::make_shared<RelayRecord>();
  // A frame record starts with id and inst_id, a session-name record with session_name and
  // inst_id: the scan stops after those, before the frame's large members.
  bool has_id = false, is_frame = false, is_name = false;
  std::string_view name;
  bool ok = RecordText::for_each_member(text, [&](std::string_view key, std::string_view value) {
    if (key == "inst_id") {
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), record->inst_id);
      // The number must fill the whole value: 12 passes, while 12.5 leaves has_id false, and the
      // text is refused below.
      has_id = err == std::errc() && end == value.data() + value.size();
    } else if (key == "session_name") {
      is_name = true;
      name = value;
    } else if (key == "id") {
      is_frame = true;
    }
    return !(has_id && (is_frame || is_name));
  });
  if (!ok || !has_id) return nullptr;
  if (is_name) {
    record->kind = Kind::SessionName;
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    record->name = std::string(name);
  }
  // Moved only after name has been copied, since the view may point into text.
  record->text = std::move(text);
  set_length(*record);
  return record;
}

RecordPtr RelayRecord::session_ended(std::int32_t inst_id, std::uint64_t frames) {
  auto record = std::make_shared<RelayRecord>();
  record->inst_id = inst_id;
  record->kind = Kind::SessionEnded;
  record->text = "{\"session_ended\":true,\"inst_id\":" + std::to_string(inst_id) +
                 ",\"frames\":" + std::to_string(frames) + "}";
  set_length(*record);
  return record;
}

RecordPtr RelayRecord::server_closing(std::string_view reason) {
  auto record = std::make_shared<RelayRecord>();
  record->kind = Kind::ServerClosing;
  record->text = "{\"server_closing\":\"";
  for (char c : reason) {
    if (c == '"' || c == '\\') {
      record->text += '\\';
      record->text += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
      record->text += escaped;
    } else {
      record->text += c;
    }
  }
  record->text += "\"}";
  set_length(*record);
  return record;
}

RecordPtr RelayRecord::with_text(const RelayRecord& record, std::string text) {
  auto copy = std::make_shared<RelayRecord>();
  copy->inst_id = record.inst_id;
  copy->kind = record.kind;
  copy->name = record.name;
  copy->text = std::move(text);
  set_length(*copy);
  return copy;
}

}  // namespace relay
