#include "ingest/FLMReader.h"

#include <cstring>
#include <string>

#include "sys/Log.h"

namespace ingest {
namespace {
// A prefix test the compiler can unroll: the literal's length is known.
template <std::size_t N>
inline bool has_prefix(std::string_view s, const char (&prefix)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), prefix, N - 1) == 0;
}
template <std::size_t N>
inline bool is(std::string_view s, const char (&word)[N]) {
  return s.size() == N - 1 && std::memcmp(s.data(), word, N - 1) == 0;
}
}  // namespace

FLMReader::FLMReader(sys::ByteSource& input, std::int32_t inst_id, Emit emit, bool pass_payloads,
                     CaptureFile* capture, Amf3Limits limits)
    : _inst_id(inst_id), _emit(std::move(emit)), _decoder(input, capture, limits), _frame(0, inst_id, 0) {
  init(pass_payloads);
}

FLMReader::FLMReader(const CaptureFile& opened, std::int32_t inst_id, Emit emit, bool pass_payloads,
                     Amf3Limits limits)
    : _inst_id(inst_id), _emit(std::move(emit)), _decoder(opened, limits), _frame(0, inst_id, 0) {
  init(pass_payloads);
}

FLMReader::FLMReader(const CaptureFile& opened, const Amf3Reader::Resume& from, const State& state,
                     std::int32_t inst_id, Emit emit, Amf3Limits limits)
    : _inst_id(inst_id), _emit(std::move(emit)), _decoder(opened, from, limits), _frame(0, inst_id, 0) {
  init(true);
  _after_event = state.after_event;
  for (const std::string& kind : state.alloc) _frame.alloc_index(kind);
}

void FLMReader::init(bool pass_payloads) {
  if (pass_payloads) _decoder.pass_through(PAYLOAD_MEMBER, this);
}

FLMReader::State FLMReader::state() const {
  State s;
  s.after_event = _after_event;
  for (const auto& kind : _frame.alloc) s.alloc.push_back(kind.first);
  return s;
}

// The list a payload of this metric goes to as it is, if any. Names are texts of the decoder's
// string table, whose bytes stay put: the last answer is kept for the same bytes, as the place
// of the list among the frame's (which only grow until the frame is closed). A name the table
// does not keep (a stream of endless distinct texts) is looked at afresh each time.
PayloadList* FLMReader::payload_list(const amf::Value& name_value) {
  std::string_view name = name_value.as_text();
  const bool kept = name_value.framed & amf::Value::KEPT_TEXT;
  if (!kept || name.data() != _last_name.data() || name.size() != _last_name.size()) {
    _last_name = kept ? name : std::string_view();
    _last_list = -1;
    if (is(name, ".sampler.sample")) {
      _last_list = SAMPLES;
    } else if (has_prefix(name, ".memory.") && name.substr(8) != "stackIdMap") {
      _last_list = static_cast<int>(_frame.alloc_index(name.substr(8)));
    }
  }
  if (_last_list == SAMPLES) return &_frame.samples;
  if (_last_list < 0) return nullptr;
  return &_frame.alloc[static_cast<std::size_t>(_last_list)].second;
}

JsonText* FLMReader::json_target(const amf::Member* before, std::uint32_t count, bool* comma) {
  PayloadList* list = nullptr;
  for (std::uint32_t k = 0; k < count; ++k) {
    std::string_view key = before[k].key;
    // A timed message may be printed whole in a log line: its value is decoded as usual.
    if (is(key, "delta") || is(key, "span")) return nullptr;
    if (is(key, "name")) list = before[k].value.is_text() ? payload_list(before[k].value) : nullptr;
  }
  if (!list) return nullptr;
  _passed = list;
  *comma = list->present;
  return &list->json;
}

FLMReader::End FLMReader::run() { return run(~std::uint64_t(0)); }

FLMReader::End FLMReader::run(std::uint64_t until) {
  const std::string tag = "FLMReader[" + std::to_string(_inst_id) + "]";
  for (;;) {
    if (_decoder.consumed() >= until && between_frames()) return End::Closed;
    const amf::Value* message;
    try {
      message = &_decoder.read();
    } catch (const amf::EndOfStream&) {
      sys::log(tag + " closing...");
      return End::Closed;
    } catch (const amf::Error& e) {
      std::string_view text = e.what();
      auto at = text.find("type-marker: 60");
      if (at != std::string_view::npos && at > 0) {
        sys::log("Got flash policy file request, writing response...");
        _decoder.skip_through_zero();
        return End::PolicyRequest;
      }
      sys::log(tag + " stopped: what came is not telemetry (" + std::string(text) + ")");
      return End::Failed;
    }
    try {
      handle(*message);
    } catch (const std::exception& e) {
      sys::log(tag + " stopped: " + e.what());
      return End::Failed;
    }
  }
}

void FLMReader::handle(const amf::Value& message) {
  if (!message.is_map()) return;
  ++_messages_in_frame;
  // One pass over the members for the four the reader uses.
  const amf::Value* name_value = nullptr;
  const amf::Value* value = nullptr;
  const amf::Value* first_value = nullptr;  // a span keeps the first, a payload the last
  const amf::Value* delta = nullptr;
  const amf::Value* span = nullptr;
  for (std::uint32_t k = 0; k < message.size; ++k) {
    const amf::Member& m = message.members[k];
    if (m.key.size() == 4) {
      if (is(m.key, "name")) name_value = &m.value;
      else if (is(m.key, "span")) span = &m.value;
    } else if (m.key.size() == 5) {
      if (is(m.key, "delta")) delta = &m.value;
      else if (is(m.key, "value")) {
        if (!first_value) first_value = &m.value;
        value = &m.value;
      }
    }
  }
  if (!name_value || !name_value->is_text()) throw MessageError("Message without a text name: " + to_text(message));
  std::string_view name = name_value->as_text();

  if (is(name, ".swf.name")) {
    JsonText record;
    record.raw("{\"session_name\":");
    if (value) record.value(*value);
    else record.raw("null");
    record.raw(",\"inst_id\":");
    record.integer(_inst_id);
    record.put('}');
    _emit(record.str());
  }

  if (delta) timed(*name_value, message, delta, span, first_value);
  else if (span) throw MessageError("Span without a delta on: " + to_text(message));

  payload(name, value);

  if (is(name, ".enter")) close_frame();
}

void FLMReader::timed(const amf::Value& name_value, const amf::Value& message, const amf::Value* delta_value,
                      const amf::Value* span_value, const amf::Value* value) {
  const std::string_view name = name_value.as_text();
  const std::int64_t delta = delta_value->as_int();
  const std::int64_t span = span_value ? span_value->as_int() : 0;
  Duration& d = _frame.duration;
  d.total += delta;
  if (span > d.total && !is(name, ".network.localconnection.idle") && !is(name, ".rend.screen")) {
    sys::log("??? Event larger (" + std::to_string(span) + ") than current frame (" + std::to_string(d.total) +
             "): " + to_text(message));
  }

  // Walk back through this frame's earlier timed metrics for as long as they ended inside this
  // activity's span: whole intervals count with their delta, partly covered ones with their span.
  std::int64_t self = span;
  std::int64_t remaining = span - delta;
  auto& timing = _frame.timing;
  for (std::size_t k = timing.size(); remaining > 0 && k-- > 0;) {
    const TimingRecord& p = timing[k];
    if (remaining >= p.delta) self -= p.delta;
    else if (remaining >= p.span) self -= p.span;
    remaining -= p.delta;
  }
  timing.push_back({delta, span, self});
  if (self < 0) throw MessageError("Umm, can't have negative self time!!");
  // Kept for the frame record, with its value when that is a text or a number.
  if (span_value) _frame.add_activity(name_value, d.total, span, value);

  if (_after_event || has_prefix(name, ".as.")) d.as += self;
  else if (has_prefix(name, ".gc.")) d.gc += self;
  else if (has_prefix(name, ".exit")) d.other += self;
  else if (has_prefix(name, ".rend.")) d.rend += self;
  else if (has_prefix(name, ".swf.")) d.other += self;
  else if (has_prefix(name, ".network.")) d.net += self;
  else {
    d.other += self;
    d.unknown += self;
  }
  _after_event = is(name, ".as.event");
}

void FLMReader::payload(std::string_view name, const amf::Value* value) {
  if (value && (value->framed & amf::Value::PASSED)) {
    // Already written to its list while it was read.
    _passed->present = true;
    ++_passed->count;
    return;
  }
  if (is(name, ".trace")) {
    if (value && value->is_text()) _frame.add_trace(value->as_text());
    else if (value && !value->is_null()) _frame.add_trace(to_text(*value));
    return;
  }
  // Most messages are timed spans with no payload: one look at the name's start rules them out.
  if (name.size() < 5 || name[0] != '.' || (name[1] != 'm' && name[1] != 'p' && name[1] != 's')) return;
  if (has_prefix(name, ".mem.") && value && !value->is_null()) _frame.set_mem(name.substr(5), value->as_int64());
  if (has_prefix(name, ".player.cpu")) _frame.cpu = value ? value->as_double() : 0;
  if (is(name, ".swf.rate")) {
    if (value && value->is_number() && value->as_double() >= 1 && value->as_double() < 9.2e18)
      _frame.swf_rate = value->as_int64();
    else
      sys::log("Ignoring a frame rate that is not a positive number of microseconds: " +
               (value ? to_text(*value) : std::string("(no value)")));
  }
  if (has_prefix(name, ".memory.")) {
    std::string_view key = name.substr(8);
    if (key == "stackIdMap") {
      // Call stacks one after another, each a count followed by that many method-name ids.
      if (!_frame.push_stack_maps) _frame.push_stack_maps.emplace();
      auto& stacks = *_frame.push_stack_maps;
      const bool list = value && value->is_list();
      const std::uint32_t n = list ? value->size : 0;
      std::int64_t left = n ? value->items[0].as_int() : 0;
      stacks.emplace_back();
      for (std::uint32_t k = 1; k < n; ++k) {
        std::int32_t element = value->items[k].as_int();
        if (left == 0) {
          left = element;
          stacks.emplace_back();
        } else {
          stacks.back().push_back(element);
          --left;
        }
      }
    } else {
      _frame.add_alloc(key, value ? *value : amf::Value::null());
    }
  }
  if (is(name, ".sampler.methodNameMap")) {
    if (!_frame.push_stack_strings) _frame.push_stack_strings.emplace();
    if (value && value->kind == amf::Kind::Bytes) {
      const char* p = reinterpret_cast<const char*>(value->bytes);
      std::string_view bytes(p, value->size);
      std::size_t from = 0;
      for (std::size_t zero = bytes.find('\0'); zero != std::string_view::npos; zero = bytes.find('\0', from)) {
        _frame.push_stack_strings->emplace_back(bytes.substr(from, zero - from));
        from = zero + 1;
      }
    }
  }
  if (is(name, ".sampler.sample")) _frame.add_sample(value ? *value : amf::Value::null());
}

void FLMReader::close_frame() {
  std::int64_t next_offset = _frame.duration.total + _frame.offset;
  _frame.timing.clear();
  _record.clear();
  _frame.write_json_to(_record);
  _emit(_record.str());
  _frame.restart(_frame.id + 1, next_offset);
  _last_name = {};
  _messages_in_frame = 0;
}

}  // namespace ingest
