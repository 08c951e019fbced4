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
// Script does most of a frame's work in a typical game, so its leaves come up more often.
const std::array<const char*, 4> SCRIPT_LEAF_NAMES = {".as.method", ".as.lazyinit", ".as.verify", ".as.jit"};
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

// The demo's story, each part with a method and an allocation type of its own. The two leaks:
// a cache that is filled and never cleared, and listeners that are added and never removed.
constexpr const char* CACHE_METHOD = "com.demo.util::AssetCache/store()";
constexpr const char* CACHE_TYPE = "[object CacheEntry]";
constexpr const char* LISTENER_METHOD = "com.demo.ui::ScorePanel/watchEnemy()";
constexpr const char* LISTENER_TYPE = "[object ScoreListener]";
// The slow frames that happen in script: a burst of allocations in one function, and an event
// handler that takes long.
constexpr const char* BURST_METHOD = "com.demo.world::Level/buildNavMesh()";
constexpr const char* BURST_TYPE = "[object NavNode]";
constexpr const char* HANDLER_METHOD = "com.demo.ui::InventoryPanel/sortItems()";
constexpr const char* HANDLER_EVENT = "mouseDown";

// The heap's size without what leaks, KB.
constexpr std::int64_t USUAL_HEAP_KB = 24000;

// Objects die within this many frames at most (but the leaking ones, which never do).
constexpr std::int64_t LONGEST_LIFE = 4096;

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
  _profile.slow_every = std::max(0, _profile.slow_every);
  if (!_profile.branchy) {
    _model = std::make_unique<const ProgramModel>(seed, _profile.depth_min, _profile.depth_max);
    _model_ids.assign(_model->method_count(), 0);
  }
  _dying.resize(std::size_t(LONGEST_LIFE) + 1);
  // A short demo shows a slow frame too: the first comes after a second or two.
  if (_profile.slow_every > 0) _next_slow = _random.between(_profile.slow_every / 4, _profile.slow_every / 2) + 1;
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

void StreamGenerator::account(std::string_view name, std::int64_t delta, std::int64_t span) {
  // Earlier metrics that ended inside this one's span are its children: whole intervals count
  // with their delta, partly covered ones with their span.
  std::int64_t self = span, remaining = span - delta;
  for (auto p = _timed.rbegin(); p != _timed.rend() && remaining > 0; ++p) {
    if (remaining >= p->first) self -= p->first;
    else if (remaining >= p->second) self -= p->second;
    remaining -= p->first;
  }
  _timed.emplace_back(delta, span);
  // The metric after an event handler is script time as well.
  if (_after_event || name.starts_with(".as.")) _current.as_time += self;
  _after_event = name == ".as.event";
}

void StreamGenerator::send_time(std::string_view name, std::int64_t at) {
  std::int64_t delta = delta_to(at);
  account(name, delta, 0);
  _writer.begin_object(".time", TIME_MEMBERS);
  _writer.write_string(name);
  _writer.write_int(delta);
}

void StreamGenerator::send_span(std::string_view name, std::int64_t begin, std::int64_t end) {
  std::int64_t delta = delta_to(end);
  const std::int64_t span = std::max<std::int64_t>(0, _now - begin);
  account(name, delta, span);
  _writer.begin_object(".span", SPAN_MEMBERS);
  _writer.write_string(name);
  _writer.write_int(span);
  _writer.write_int(delta);
}

void StreamGenerator::send_span_value(std::string_view name, std::int64_t begin, std::int64_t end,
                                      const ValueWriter& value) {
  std::int64_t delta = delta_to(end);
  const std::int64_t span = std::max<std::int64_t>(0, _now - begin);
  account(name, delta, span);
  _writer.begin_object(".spanValue", SPAN_VALUE_MEMBERS);
  _writer.write_string(name);
  _writer.write_int(span);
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
  const std::int64_t frame_end = _origin_time + std::llround(double(_frame_index + 1 - _origin_frame) * period);
  const std::int64_t length = std::max<std::int64_t>(1, frame_end - _frame_start);
  _slow = SlowCause::NONE;
  if (_profile.slow_every > 0 && _frame_index == _next_slow) {
    _slow = next_slow_cause();
    _next_slow += _random.between(_profile.slow_every / 2, _profile.slow_every * 3 / 2) + 1;
  }

  if (_random.chance(0.1)) {
    ++_current.traces;
    std::string_view text = TRACES[_random.between(0, TRACES.size() - 1)];
    send_value(".trace", [&](Amf3Writer& w) { w.write_string(text); });
  }

  // The frame's own work takes a varying share of the frame; the rest is idle time that
  // the closing .enter's delta covers. A slow frame's work runs on past its time.
  std::int64_t work_end = _frame_start + std::int64_t(double(length) * (0.35 + 0.35 * _random.fraction()));
  send_span_group(_profile.spans, _frame_start + 1, work_end, 0);
  _story_as = 0;
  _story_path = nullptr;
  if (_slow != SlowCause::NONE) work_end = send_slow_work(_slow, std::max(_now, work_end) + 1, period);

  std::int64_t t = std::max(_now, work_end);
  send_span(".exit", t, t + _random.between(10, 60));
  t = _now + _random.between(2, 20);
  send_span(".gc.Reap", t, t + _random.between(5, 40));
  t = _now + _random.between(2, 20);
  send_span(".tlm.doplay", t, t + _random.between(5, 30));

  send_memory_figures();
  // The share of the frame the player was busy, somewhat less than the work's share of it.
  const std::int64_t closes_at = std::max(_now + 1, frame_end);
  double cpu = std::clamp(double(work_end - _frame_start) / double(std::max<std::int64_t>(1, closes_at - _frame_start)) *
                              (0.6 + 0.4 * _random.fraction()),
                          0.0, 1.0);
  _current.has_cpu = true;
  send_value(".player.cpu", [&](Amf3Writer& w) { w.write_double(cpu); });
  send_samples(_frame_start, work_end);
  send_allocations(_now);

  const std::int64_t at = std::max(_now + 1, frame_end);
  if (at > frame_end) {
    _origin_time = at;
    _origin_frame = _frame_index + 1;
  }
  _current.slow = _slow;
  close_frame(at);
  ++_frame_index;
  return _writer.take_bytes();
}

SlowCause StreamGenerator::next_slow_cause() {
  if (_slow_turns.empty()) {
    // Each round shows every cause the profile has the work for, in an order of its own.
    if (_profile.spans > 0) {
      _slow_turns.push_back(SlowCause::GC_PAUSE);
      _slow_turns.push_back(SlowCause::LONG_HANDLER);
      _slow_turns.push_back(SlowCause::SWF_PARSE);
      if (_profile.allocs > 0) _slow_turns.push_back(SlowCause::ALLOCATION_BURST);
    }
    if (_slow_turns.empty()) return SlowCause::NONE;
    for (std::size_t i = _slow_turns.size() - 1; i > 0; --i)
      std::swap(_slow_turns[i], _slow_turns[std::size_t(_random.between(0, std::int64_t(i)))]);
  }
  SlowCause cause = _slow_turns.back();
  _slow_turns.pop_back();
  return cause;
}

std::int64_t StreamGenerator::send_slow_work(SlowCause cause, std::int64_t begin, double period) {
  // One to two and a half frames' time more than the frame had.
  const std::int64_t end = begin + std::llround(period * (1.0 + 1.5 * _random.fraction()));
  const std::int64_t width = end - begin;
  const std::int64_t as_before = _current.as_time;
  switch (cause) {
    case SlowCause::GC_PAUSE:
      // A full collection: marking, then sweeping, inside the collection's span.
      send_span(".gc.Mark", begin + 2, begin + width * 6 / 10);
      send_span(".gc.Sweep", _now + 3, end - 2);
      send_span(".gc.Collect", begin, end);
      break;
    case SlowCause::ALLOCATION_BURST:
      // One function builds a large structure at once: the burst's objects follow in this
      // frame's allocations.
      make_story_stack(_burst_path, _burst_method, BURST_METHOD, false);
      _story_path = &_burst_path;
      send_span(".as.actions", begin, end);
      break;
    case SlowCause::LONG_HANDLER: {
      make_story_stack(_handler_path, _handler_method, HANDLER_METHOD, false);
      _story_path = &_handler_path;
      send_span(".rend.text", begin + width * 8 / 10, begin + width * 9 / 10);
      send_span_value(".as.event", begin, end, [&](Amf3Writer& w) { w.write_string(HANDLER_EVENT); });
      ++_current.traces;
      send_value(".trace", [&](Amf3Writer& w) { w.write_string("inventory sorted"); });
      break;
    }
    case SlowCause::SWF_PARSE: {
      // A level's SWF loaded at once: decompressed, then parsed.
      const std::int64_t bytes = _random.between(2, 12) * 1024 * 1024 + _random.between(0, 1023);
      send_span(".swf.decompress", begin + 2, begin + width / 3);
      send_span_value(".swf.parse", begin, end, [&](Amf3Writer& w) { w.write_int(bytes); });
      ++_current.traces;
      send_value(".trace", [&](Amf3Writer& w) { w.write_string("level loaded"); });
      break;
    }
    case SlowCause::NONE: break;
  }
  _story_as = _current.as_time - as_before;
  return std::max(_now, end);
}

void StreamGenerator::close_frame(std::int64_t at) {
  send_time(".enter", at);
  _sent.push_back(_current);
  FrameExpectation next;
  next.id = _current.id + 1;
  next.offset = _current.offset + _current.total;
  _current = next;
  _frame_start = _now;
  _timed.clear();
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
      send_span(_random.chance(0.55) ? SCRIPT_LEAF_NAMES[_random.between(0, SCRIPT_LEAF_NAMES.size() - 1)]
                                    : LEAF_NAMES[_random.between(0, LEAF_NAMES.size() - 1)],
                start, stop);
    }
    slot_begin = slot_end;
  }
}

void StreamGenerator::send_memory_figures() {
  // The heap wanders about its usual size as objects come and go; only what leaks makes it grow.
  _heap_kb = std::clamp<std::int64_t>(_heap_kb + _random.between(-200, 200) + (USUAL_HEAP_KB - _heap_kb) / 50, 8000,
                                      400000);
  const std::int64_t heap_kb = _heap_kb + _leaked_bytes / 1024;
  for (std::size_t k = 0; k < MEM_KEYS.size(); ++k) {
    if (!_profile.all_mem && !_random.chance(0.45)) continue;
    std::int64_t kb;
    switch (k) {
      case 0: kb = heap_kb + 6000; break;
      case 1: kb = heap_kb; break;
      case 2: kb = heap_kb * 6 / 10; break;
      case 7: kb = _random.between(300, 900); break;
      case 8: kb = heap_kb * 7 / 10; break;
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
  // The sampler ticks once per millisecond of script; a frame's remainder carries into the next.
  _as_carry += _current.as_time;
  const std::int64_t ticks = _as_carry / 1000;
  _as_carry -= ticks * 1000;
  const int count = int(std::min<std::int64_t>(_profile.samples, ticks));
  if (count == 0) return;
  // The slow work's share of the samples lands in the one stack that did it.
  int story = 0;
  std::int64_t story_ticks = 0;
  if (_story_path && _current.as_time > 0) {
    const double share = double(_story_as) / double(_current.as_time);
    story = std::clamp(int(std::lround(double(count) * share)), 0, count);
    story_ticks = std::clamp<std::int64_t>(std::llround(double(ticks) * share), story, ticks - (count - story));
    if (story == 0) story_ticks = 0;
    if (story == count) story_ticks = ticks;
  }
  std::vector<std::int64_t> sample_ticks(std::size_t(count), 1);
  auto spread = [&](int from, int to, std::int64_t extra) {
    for (; extra > 0 && to > from; --extra) ++sample_ticks[std::size_t(_random.between(from, to - 1))];
  };
  spread(0, story, story_ticks - story);
  spread(story, count, (ticks - story_ticks) - (count - story));

  auto& stacks = _sample_stacks;
  stacks.resize(std::size_t(count));
  for (int i = 0; i < count; ++i) {
    if (i < story) stacks[std::size_t(i)] = *_story_path;
    else make_stack(stacks[std::size_t(i)], false);
  }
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
  for (int i = 0; i < count; ++i) times.push_back(_random.between(begin, std::max(begin, end)));
  std::sort(times.begin(), times.end());
  for (int i = 0; i < count; ++i) {
    auto& path = stacks[i];
    std::reverse(path.begin(), path.end());  // innermost call first
    std::int64_t ticks = sample_ticks[std::size_t(i)];
    _writer.begin_object(".value", VALUE_MEMBERS);
    _writer.write_string(".sampler.sample");
    _writer.begin_object("", SAMPLE_MEMBERS);
    _writer.write_int(times[i]);
    _writer.write_int(ticks);
    write_stack(path);
    ++_current.samples;
    _current.ticks += ticks;
  }
  send_method_names(after);
}

void StreamGenerator::make_story_stack(std::vector<std::uint32_t>& path, std::uint32_t& method_id,
                                       const char* method, bool allocation) {
  if (!path.empty()) return;
  if (method_id == 0) method_id = name_method(method);
  // Of the program's shape, so that it reads as a stack of the same program.
  make_stack(path, allocation);
  if (path.empty()) path.push_back(method_id);
  else path.back() = method_id;
}

std::uint32_t StreamGenerator::define_stack(std::uint32_t& stack_id, const std::vector<std::uint32_t>& path) {
  if (stack_id == 0) {
    _pending_stacks.push_back(path);
    stack_id = ++_stack_count;
  }
  return stack_id;
}

std::int64_t StreamGenerator::young_lifetime() {
  const double roll = _random.fraction();
  if (roll < 0.70) return _random.between(1, 3);     // gone by the next collection or two
  if (roll < 0.92) return _random.between(4, 60);    // within a second
  if (roll < 0.99) return _random.between(61, 1200);
  return _random.between(1201, LONGEST_LIFE);       // a level's worth
}

void StreamGenerator::send_new_object(std::int64_t at, std::uint32_t stack_id, std::int64_t size,
                                      std::string_view type, std::int64_t frames) {
  const std::int64_t id = _next_address;
  // Addresses of a heap: each object after the one before, 16-byte aligned.
  _next_address += (size + 15) / 16 * 16;
  if (frames > 0) {
    _dying[std::size_t((_frame_index + frames) % (LONGEST_LIFE + 1))].push_back(id);
    _born.push_back(id);
  } else {
    ++_current.leaked_objects;
    _leaked_bytes += size;
  }
  send_value(".memory.newObject", [&](Amf3Writer& w) {
    w.begin_object("", NEW_OBJECT_MEMBERS);
    w.write_int(at);
    w.write_double(double(id));  // a player sends ids as numbers, whatever their size
    w.write_int(size);
    w.write_int(stack_id);
    w.write_string(type);
  });
  ++_current.new_objects;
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
  _born.clear();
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
    std::int64_t size = _random.between(2, 256) * 8;
    std::string_view type = ALLOC_TYPES[_random.between(0, ALLOC_TYPES.size() - 1)];
    send_new_object(at + i, stack_id, size, type, young_lifetime());
  }
  at += _profile.allocs;
  if (_profile.allocs > 0) {
    // The leaks: an entry for the cache now and then, a listener per wave of enemies.
    if (_random.chance(0.5)) {
      make_story_stack(_cache_path, _cache_method, CACHE_METHOD, true);
      send_new_object(at++, define_stack(_cache_stack, _cache_path), _random.between(32, 128) * 8, CACHE_TYPE, 0);
    }
    if (_random.chance(0.125)) {
      make_story_stack(_listener_path, _listener_method, LISTENER_METHOD, true);
      send_new_object(at++, define_stack(_listener_stack, _listener_path), 64, LISTENER_TYPE, 0);
    }
  }
  if (_slow == SlowCause::ALLOCATION_BURST) {
    // Built in one go and soon dropped again.
    const std::uint32_t stack_id = define_stack(_burst_stack, _burst_path);
    for (std::int64_t i = 0, n = std::int64_t(_profile.allocs) * _random.between(15, 30); i < n; ++i)
      send_new_object(at++, stack_id, _random.between(4, 12) * 8, BURST_TYPE, _random.between(1, 30));
  }
  // Objects die as the collector reaches them: those whose time has come.
  auto& dying = _dying[std::size_t(_frame_index % (LONGEST_LIFE + 1))];
  for (std::int64_t id : dying) {
    send_value(".memory.deleteObject", [&](Amf3Writer& w) {
      w.begin_object("", DELETE_OBJECT_MEMBERS);
      w.write_int(at++);
      w.write_double(double(id));
    });
    ++_current.deleted_objects;
  }
  dying.clear();
  // Now and then an object just made grows (an array filled after it was made).
  if (!_born.empty() && _random.chance(0.2)) {
    std::int64_t id = _born[std::size_t(_random.between(0, std::int64_t(_born.size()) - 1))];
    std::int64_t size = _random.between(2, 512) * 8;
    std::uint32_t stack_id = _stack_count > 0 ? std::uint32_t(_random.between(1, _stack_count)) : 0;
    send_value(".memory.updateObject", [&](Amf3Writer& w) {
      w.begin_object("", UPDATE_OBJECT_MEMBERS);
      w.write_int(at);
      w.write_double(double(id));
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
