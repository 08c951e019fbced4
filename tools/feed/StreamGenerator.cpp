#include "tools/feed/StreamGenerator.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace feed {
namespace {

const std::vector<std::string> VALUE_MEMBERS = {"name", "value"};
const std::vector<std::string> TIME_MEMBERS = {"name", "delta"};
const std::vector<std::string> SPAN_MEMBERS = {"name", "span", "delta"};
const std::vector<std::string> SPAN_VALUE_MEMBERS = {"name", "span", "delta", "value"};
const std::vector<std::string> SAMPLE_MEMBERS = {"time", "numticks", "callstack"};
const std::vector<std::string> NEW_OBJECT_MEMBERS = {"time", "id", "size", "stackid", "type"};
const std::vector<std::string> DELETE_OBJECT_MEMBERS = {"time", "id"};
const std::vector<std::string> UPDATE_OBJECT_MEMBERS = {"time", "id", "size", "stackid"};

// Work that contains other work, and work that does not.
const std::array<const char*, 6> PARENT_NAMES = {".as.doactions", ".rend.display", ".swf.frame",
                                                 ".as.actions", ".gc.Collect", ".network.urlload"};
const std::array<const char*, 16> LEAF_NAMES = {
    ".as.method", ".as.lazyinit", ".as.verify", ".as.jit", ".gc.Mark", ".gc.Sweep", ".gc.ZCT", ".rend.bitmap",
    ".rend.text", ".rend.vector", ".rend.filter", ".rend.screen", ".network.socket.read", ".network.loader",
    ".swf.parse", ".swf.decompress"};
const std::array<const char*, 5> EVENT_TYPES = {"enterFrame", "mouseMove", "timer", "exitFrame", "render"};

const std::array<const char*, 11> MEM_KEYS = {".mem.total", ".mem.used", ".mem.managed.used", ".mem.bitmap",
                                              ".mem.bytearray", ".mem.script", ".mem.network",
                                              ".mem.telemetry.overhead", ".mem.managed", ".mem.bitmap.display",
                                              ".mem.bitmap.data"};

const std::array<const char*, 10> ALLOC_TYPES = {
    "[class String]", "[object Sprite]", "[object Array]", "[object Object]", "[object Point]",
    "[object Rectangle]", "[class Function]", "[object BitmapData]", "[object Event]", "[object Vector.<int>]"};

const std::array<const char*, 6> PACKAGES = {"com.demo", "com.demo.world", "com.demo.render", "com.demo.ui",
                                             "flash.display", "flash.events"};
const std::array<const char*, 10> CLASSES = {"Main", "World", "Entity", "Renderer", "Physics",
                                             "Input", "Sound", "Net", "Panel", "Tween"};
const std::array<const char*, 10> METHODS = {"update", "render", "step", "onEnterFrame", "tick",
                                             "draw", "collide", "apply", "dispatchEvent", "layout"};

const std::array<const char*, 4> TRACES = {"level loaded", "spawned wave", "score updated", "asset cache miss"};

// The branchy shape: three alternative methods at each call level.
constexpr int CHOICES_PER_LEVEL = 3;
// Enough stacks for variety; a real player also keeps re-using its stacks.
constexpr std::uint32_t MAX_STACKS = 200;

}  // namespace

StreamGenerator::StreamGenerator(FeedProfile profile, std::uint64_t seed)
    : _profile(std::move(profile)), _random(seed ^ 0x6C756D6F7261ull) {
  if (!(_profile.fps > 0) || !std::isfinite(_profile.fps)) _profile.fps = 60.0;
  _profile.spans = std::max(0, _profile.spans);
  _profile.samples = std::max(0, _profile.samples);
  _profile.allocs = std::max(0, _profile.allocs);
  _profile.depth_min = std::clamp(_profile.depth_min, 1, 64);
  _profile.depth_max = std::clamp(_profile.depth_max, _profile.depth_min, 64);
  if (!_profile.branchy) {
    _model = std::make_unique<const ProgramModel>(seed, _profile.depth_min, _profile.depth_max);
    _model_ids.assign(_model->method_count(), 0);
  }
}

std::vector<std::uint8_t> StreamGenerator::generate(const FeedProfile& profile, std::uint64_t seed, int frames,
                                                    std::vector<FrameExpectation>* sent) {
  StreamGenerator gen(profile, seed);
  std::vector<std::uint8_t> out;
  for (int i = 0; i < frames; ++i) {
    auto bytes = gen.next_frame();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (sent) *sent = gen.sent();
  return out;
}

std::int64_t StreamGenerator::delta_to(std::int64_t at) {
  // Time never runs backwards, even when a tiny frame budget squeezes the work.
  at = std::max(at, _now);
  std::int64_t delta = at - _now;
  _now = at;
  _current.total += delta;
  ++_current.timed;
  return delta;
}

void StreamGenerator::send_value(std::string_view name, const ValueWriter& value) {
  _writer.begin_object(".value", VALUE_MEMBERS);
  _writer.write_string(name);
  value(_writer);
}

void StreamGenerator::send_time(std::string_view name, std::int64_t at) {
  std::int64_t delta = delta_to(at);
  _writer.begin_object(".time", TIME_MEMBERS);
  _writer.write_string(name);
  _writer.write_int(delta);
}

void StreamGenerator::send_span(std::string_view name, std::int64_t begin, std::int64_t end) {
  std::int64_t delta = delta_to(end);
  _writer.begin_object(".span", SPAN_MEMBERS);
  _writer.write_string(name);
  _writer.write_int(std::max<std::int64_t>(0, _now - begin));
  _writer.write_int(delta);
}

void StreamGenerator::send_span_value(std::string_view name, std::int64_t begin, std::int64_t end,
                                      const ValueWriter& value) {
  std::int64_t delta = delta_to(end);
  _writer.begin_object(".spanValue", SPAN_VALUE_MEMBERS);
  _writer.write_string(name);
  _writer.write_int(std::max<std::int64_t>(0, _now - begin));
  _writer.write_int(delta);
  value(_writer);
}

void StreamGenerator::send_preamble() {
  std::string name = _profile.swf_name;
  send_value(".swf.name", [&](Amf3Writer& w) { w.write_string(name); });
  auto rate = std::int64_t(std::llround(1e6 / _profile.fps));
  send_value(".swf.rate", [&](Amf3Writer& w) { w.write_int(rate); });
}

std::vector<std::uint8_t> StreamGenerator::next_frame() {
  if (_frame_index == 0) send_preamble();
  const double period = 1e6 / _profile.fps;
  const auto frame_end = std::int64_t(std::llround(double(_frame_index + 1) * period));
  const std::int64_t length = std::max<std::int64_t>(1, frame_end - _frame_start);

  if (_random.chance(0.1)) {
    ++_current.traces;
    std::string_view text = TRACES[_random.between(0, TRACES.size() - 1)];
    send_value(".trace", [&](Amf3Writer& w) { w.write_string(text); });
  }

  // The frame's own work takes a varying share of the frame; the rest is idle time that
  // the closing .enter's delta covers.
  const std::int64_t work_end = _frame_start + std::int64_t(double(length) * (0.35 + 0.35 * _random.fraction()));
  send_span_group(_profile.spans, _frame_start + 1, work_end, 0);

  std::int64_t t = std::max(_now, work_end);
  send_span(".exit", t, t + _random.between(10, 60));
  t = _now + _random.between(2, 20);
  send_span(".gc.Reap", t, t + _random.between(5, 40));
  t = _now + _random.between(2, 20);
  send_span(".tlm.doplay", t, t + _random.between(5, 30));

  send_memory_figures();
  double cpu = std::clamp(double(work_end - _frame_start) / double(length) * (0.6 + 0.4 * _random.fraction()), 0.0,
                          1.0);
  _current.has_cpu = true;
  send_value(".player.cpu", [&](Amf3Writer& w) { w.write_double(cpu); });
  send_samples(_frame_start, work_end);
  send_allocations(_now);

  close_frame(std::max(_now + 1, frame_end));
  ++_frame_index;
  return _writer.take_bytes();
}

void StreamGenerator::close_frame(std::int64_t at) {
  send_time(".enter", at);
  _sent.push_back(_current);
  FrameExpectation next;
  next.id = _current.id + 1;
  next.offset = _current.offset + _current.total;
  _current = next;
  _frame_start = _now;
}

void StreamGenerator::send_span_group(int count, std::int64_t begin, std::int64_t end, int depth) {
  if (count <= 0) return;
  // Split the interval into a few sibling slots, each holding a span and its children.
  int siblings = int(_random.between(1, std::min(count, depth == 0 ? 5 : 3)));
  std::vector<int> sizes(siblings, 1);
  for (int left = count - siblings; left > 0; --left) ++sizes[_random.between(0, siblings - 1)];
  const std::int64_t width = std::max<std::int64_t>(0, end - begin);
  std::int64_t slot_begin = begin;
  for (int i = 0; i < siblings; ++i) {
    std::int64_t slot_end = begin + width * (i + 1) / siblings;
    std::int64_t slot = slot_end - slot_begin;
    std::int64_t start = slot_begin + slot / 20 + _random.between(0, slot / 10);
    std::int64_t stop = slot_end - slot / 20 - _random.between(0, slot / 10);
    if (stop < start) stop = start;
    if (sizes[i] > 1) {
      std::int64_t inner = (stop - start) / 20;
      send_span_group(sizes[i] - 1, start + inner, stop - inner, depth + 1);
      send_span(PARENT_NAMES[_random.between(0, PARENT_NAMES.size() - 1)], start, stop);
    } else if (_random.chance(0.08)) {
      // An event handler; the timed metric after it is script time as well.
      if (_random.chance(0.5)) {
        std::string_view type = EVENT_TYPES[_random.between(0, EVENT_TYPES.size() - 1)];
        send_span_value(".as.event", start, stop, [&](Amf3Writer& w) { w.write_string(type); });
      } else {
        send_span(".as.event", start, stop);
      }
    } else if (_random.chance(0.05)) {
      std::int64_t bytes = _random.between(512, 65536);
      send_span_value(".swf.parse", start, stop, [&](Amf3Writer& w) { w.write_int(bytes); });
    } else {
      send_span(LEAF_NAMES[_random.between(0, LEAF_NAMES.size() - 1)], start, stop);
    }
    slot_begin = slot_end;
  }
}

void StreamGenerator::send_memory_figures() {
  _heap_kb = std::clamp<std::int64_t>(_heap_kb + _random.between(-200, 220), 8000, 400000);
  for (std::size_t k = 0; k < MEM_KEYS.size(); ++k) {
    if (!_profile.all_mem && !_random.chance(0.45)) continue;
    std::int64_t kb;
    switch (k) {
      case 0: kb = _heap_kb + 6000; break;
      case 1: kb = _heap_kb; break;
      case 2: kb = _heap_kb * 6 / 10; break;
      case 7: kb = _random.between(300, 900); break;
      case 8: kb = _heap_kb * 7 / 10; break;
      default: kb = _random.between(100, _heap_kb / 8); break;
    }
    ++_current.mem_keys;
    send_value(MEM_KEYS[k], [&](Amf3Writer& w) { w.write_int(kb); });
  }
}

std::string StreamGenerator::method_name(int level, int choice) {
  const char* package = level == 0 ? "flash.events" : PACKAGES[(level + choice) % PACKAGES.size()];
  const char* cls = CLASSES[(level * 3 + choice * 7) % CLASSES.size()];
  const char* method = METHODS[(level * 7 + choice * 3) % METHODS.size()];
  std::string name = std::string(package) + "::" + cls + "/" + method + "()";
  // Deep levels repeat the same combinations; a level tag keeps every name its own.
  if (level >= 5) name.insert(name.find("::"), "." + std::string(1, char('a' + level % 26)) + std::to_string(level));
  return name;
}

std::uint32_t StreamGenerator::name_method(std::string name) {
  _method_names.push_back(std::move(name));
  auto id = std::uint32_t(_method_names.size());
  _unannounced.push_back(id);
  return id;
}

std::uint32_t StreamGenerator::method_at(int level, int choice) {
  if (int(_method_ids.size()) <= level) _method_ids.resize(level + 1, std::vector<std::uint32_t>(CHOICES_PER_LEVEL, 0));
  auto& id = _method_ids[level][choice];
  if (id == 0) id = name_method(method_name(level, choice));
  return id;
}

std::uint32_t StreamGenerator::model_method_id(std::uint32_t method) {
  auto& id = _model_ids[method];
  if (id == 0) id = name_method(_model->name(method));
  return id;
}

void StreamGenerator::make_call_path(int depth, std::vector<std::uint32_t>& path) {
  path.clear();
  for (int level = 0; level < depth; ++level) {
    // The first choice is the hot path; the others branch off it now and then.
    int choice = _random.chance(0.7) ? 0 : int(_random.between(1, CHOICES_PER_LEVEL - 1));
    path.push_back(method_at(level, choice));
  }
}

void StreamGenerator::make_stack(std::vector<std::uint32_t>& path, bool allocation) {
  if (!_model) {
    make_call_path(int(allocation ? _random.between(2, 8) : _random.between(_profile.depth_min, _profile.depth_max)), path);
    return;
  }
  _model->walk(_random, _model_path);
  path.clear();
  for (std::uint32_t method : _model_path) path.push_back(model_method_id(method));
}

void StreamGenerator::send_method_names(std::vector<std::uint32_t>& ids) {
  if (ids.empty()) return;
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t id : ids) {
    const std::string& name = _method_names[id - 1];
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back(0);
  }
  _current.method_names += std::int32_t(ids.size());
  ids.clear();
  send_value(".sampler.methodNameMap", [&](Amf3Writer& w) { w.write_byte_array(bytes); });
}

void StreamGenerator::send_samples(std::int64_t begin, std::int64_t end) {
  if (_profile.samples == 0) return;
  auto& stacks = _sample_stacks;
  stacks.resize(std::size_t(_profile.samples));
  for (auto& stack : stacks) make_stack(stack, false);
  // Names the player has not announced yet usually go out before the samples that use them,
  // but now and then only after, as real players do.
  // Ids count in the order of announcement, so only the newest names can be held back.
  std::size_t cut = _unannounced.size();
  // Every stream shows this early on, so that short captures carry it too.
  if (cut > 1 && (!_held_back_names || _random.chance(0.3))) {
    cut = std::size_t(_random.between(1, std::int64_t(cut) - 1));
    _held_back_names = true;
  }
  std::vector<std::uint32_t> before(_unannounced.begin(), _unannounced.begin() + std::ptrdiff_t(cut));
  std::vector<std::uint32_t> after(_unannounced.begin() + std::ptrdiff_t(cut), _unannounced.end());
  _unannounced.clear();
  send_method_names(before);
  std::vector<std::int64_t> times;
  for (int i = 0; i < _profile.samples; ++i) times.push_back(_random.between(begin, std::max(begin, end)));
  std::sort(times.begin(), times.end());
  for (int i = 0; i < _profile.samples; ++i) {
    auto& path = stacks[i];
    std::reverse(path.begin(), path.end());  // innermost call first
    std::int64_t ticks = _random.between(1, 4);
    _writer.begin_object(".value", VALUE_MEMBERS);
    _writer.write_string(".sampler.sample");
    _writer.begin_object("", SAMPLE_MEMBERS);
    _writer.write_int(times[i]);
    _writer.write_int(ticks);
    write_stack(path);
    ++_current.samples;
  }
  send_method_names(after);
}

void StreamGenerator::write_stack(const std::vector<std::uint32_t>& path) {
  if (_profile.stack_references) {
    auto [it, added] = _sent_stacks.try_emplace(path, std::uint32_t(_writer.object_count()));
    if (!added) {
      _writer.write_object_reference(Amf3Writer::VECTOR_UINT_MARKER, it->second);
      return;
    }
  }
  _writer.write_vector_uint(path);
}

void StreamGenerator::send_allocations(std::int64_t at) {
  for (int i = 0; i < _profile.allocs; ++i) {
    std::uint32_t stack_id = 0;
    double roll = _random.fraction();
    if (roll < 0.1 || (_stack_count == 0 && roll < 0.3)) {
      stack_id = 0;  // allocated where the player recorded no stack
    } else if (_stack_count < MAX_STACKS && (roll < 0.3 || _stack_count == 0)) {
      // A stack the player defines only after this allocation, later in the frame.
      make_stack(_pending_stacks.emplace_back(), true);
      stack_id = ++_stack_count;
    } else if (_stack_count > 0) {
      stack_id = std::uint32_t(_random.between(1, _stack_count));
    }
    std::int64_t id = _next_object_id++;
    std::int64_t size = _random.between(2, 256) * 8;
    std::string_view type = ALLOC_TYPES[_random.between(0, ALLOC_TYPES.size() - 1)];
    _live_objects.push_back(id);
    send_value(".memory.newObject", [&](Amf3Writer& w) {
      w.begin_object("", NEW_OBJECT_MEMBERS);
      w.write_int(at + i);
      w.write_int(id);
      w.write_int(size);
      w.write_int(stack_id);
      w.write_string(type);
    });
    ++_current.new_objects;
  }
  // Most objects die young; keep a slowly growing live set.
  int deletes = int(_random.between(0, _profile.allocs));
  for (int i = 0; i < deletes && _live_objects.size() > 8; ++i) {
    std::size_t pick = std::size_t(_random.between(0, std::int64_t(_live_objects.size()) - 1));
    std::int64_t id = _live_objects[pick];
    _live_objects[pick] = _live_objects.back();
    _live_objects.pop_back();
    send_value(".memory.deleteObject", [&](Amf3Writer& w) {
      w.begin_object("", DELETE_OBJECT_MEMBERS);
      w.write_int(at + _profile.allocs + i);
      w.write_int(id);
    });
    ++_current.deleted_objects;
  }
  if (!_live_objects.empty() && _random.chance(0.2)) {
    std::int64_t id = _live_objects[_random.between(0, std::int64_t(_live_objects.size()) - 1)];
    std::int64_t size = _random.between(2, 512) * 8;
    std::uint32_t stack_id = _stack_count > 0 ? std::uint32_t(_random.between(1, _stack_count)) : 0;
    send_value(".memory.updateObject", [&](Amf3Writer& w) {
      w.begin_object("", UPDATE_OBJECT_MEMBERS);
      w.write_int(at);
      w.write_int(id);
      w.write_int(size);
      w.write_int(stack_id);
    });
    ++_current.updated_objects;
  }
  if (!_pending_stacks.empty()) {
    std::vector<std::uint32_t> flat;
    for (auto& stack : _pending_stacks) {
      std::reverse(stack.begin(), stack.end());
      flat.push_back(std::uint32_t(stack.size()));
      flat.insert(flat.end(), stack.begin(), stack.end());
    }
    _current.stacks += std::int32_t(_pending_stacks.size());
    _pending_stacks.clear();
    send_value(".memory.stackIdMap", [&](Amf3Writer& w) { w.write_vector_uint(flat); });
  }
  // Stacks of allocations may name methods no sample used yet.
  send_method_names(_unannounced);
}

}  // namespace feed
