#include "ingest/Frame.h"

namespace ingest {

Frame::Frame(std::int32_t id_, std::int32_t inst_id_, std::int64_t offset_)
    : inst_id(inst_id_), id(id_), offset(offset_) {}

void Frame::set_mem(std::string_view key, std::int64_t value) {
  for (auto& kv : mem)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  mem.emplace_back(std::string(key), value);
}

void Frame::append(PayloadList& list, const amf::Value& payload) {
  _scratch.Clear();
  _writer.Reset(_scratch);
  write_json(_writer, payload);
  if (!list.present) {
    list.present = true;
    list.json.clear();
    list.json.push_back('[');
  } else {
    list.json.back() = ',';
  }
  list.json.append(_scratch.GetString(), _scratch.GetSize());
  list.json.push_back(']');
  ++list.count;
}

void Frame::add_sample(const amf::Value& payload) { append(samples, payload); }

void Frame::add_alloc(std::string_view key, const amf::Value& payload) {
  for (auto& kv : alloc)
    if (kv.first == key) {
      append(kv.second, payload);
      return;
    }
  alloc.emplace_back(std::string(key), PayloadList{});
  append(alloc.back().second, payload);
}

std::string Frame::to_json() const {
  JsonBuffer buf;
  JsonWriter w(buf);
  auto raw_list = [&w](const PayloadList& list) {
    if (list.present) w.RawValue(list.json.data(), list.json.size(), rapidjson::kArrayType);
    else w.Null();
  };
  w.StartObject();
  w.Key("id"); w.Int(id);
  w.Key("inst_id"); w.Int(inst_id);
  w.Key("offset"); w.Int64(offset);
  w.Key("duration");
  w.StartObject();
  w.Key("total"); w.Int64(duration.total);
  w.Key("as"); w.Int64(duration.as);
  w.Key("gc"); w.Int64(duration.gc);
  w.Key("other"); w.Int64(duration.other);
  w.Key("net"); w.Int64(duration.net);
  w.Key("rend"); w.Int64(duration.rend);
  w.Key("swf"); w.Int64(duration.swf);
  w.Key("unknown"); w.Int64(duration.unknown);
  w.EndObject();
  w.Key("push_stack_strings");
  if (push_stack_strings) {
    w.StartArray();
    for (auto& s : *push_stack_strings) write_json_text(w, s);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("push_stack_maps");
  if (push_stack_maps) {
    w.StartArray();
    for (auto& stack : *push_stack_maps) {
      w.StartArray();
      for (auto id_ : stack) w.Int(id_);
      w.EndArray();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("samples");
  raw_list(samples);
  w.Key("alloc");
  w.StartObject();
  for (auto& kv : alloc) {
    write_json_text(w, kv.first);
    raw_list(kv.second);
  }
  w.EndObject();
  w.Key("cpu");
  write_json_number(w, cpu);
  w.Key("mem");
  w.StartObject();
  for (auto& kv : mem) {
    write_json_text(w, kv.first);
    w.Int64(kv.second);
  }
  w.EndObject();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

void Frame::restart(std::int32_t next_id, std::int64_t next_offset) {
  id = next_id;
  offset = next_offset;
  duration = Duration{};
  mem.clear();
  samples = PayloadList{};
  push_stack_strings.reset();
  push_stack_maps.reset();
  cpu = 0;
  alloc.clear();
  timing.clear();
}

}  // namespace ingest
