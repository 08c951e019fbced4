// Makes a deterministic telemetry stream shaped like a real player's, frame by frame.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/feed/Amf3Writer.h"
#include "tools/feed/FeedProfile.h"
#include "tools/feed/FrameExpectation.h"
#include "tools/feed/ProgramModel.h"
#include "tools/feed/SplitMix.h"

namespace feed {

class StreamGenerator {
 public:
  StreamGenerator(FeedProfile profile, std::uint64_t seed);

  // The bytes of the next frame, closed by its .enter (the first frame also carries the
  // stream's opening messages). The encoder's tables carry over from frame to frame.
  std::vector<std::uint8_t> next_frame();

  // One whole stream of `frames` frames in memory.
  static std::vector<std::uint8_t> generate(const FeedProfile& profile, std::uint64_t seed, int frames,
                                            std::vector<FrameExpectation>* sent = nullptr);

  // Every frame closed so far, as the profiler should record it.
  const std::vector<FrameExpectation>& sent() const { return _sent; }
  const FeedProfile& profile() const { return _profile; }

 private:
  using ValueWriter = std::function<void(Amf3Writer&)>;

  // The four message shapes of the stream.
  void send_value(std::string_view name, const ValueWriter& value);
  void send_time(std::string_view name, std::int64_t at);
  void send_span(std::string_view name, std::int64_t begin, std::int64_t end);
  void send_span_value(std::string_view name, std::int64_t begin, std::int64_t end, const ValueWriter& value);
  std::int64_t delta_to(std::int64_t at);
  // Keeps the self time of a timed metric the way the profiler works it out, for the frame's
  // ActionScript time that the sampler follows.
  void account(std::string_view name, std::int64_t delta, std::int64_t span);

  void send_preamble();
  // Spans that nest cleanly within [begin, end], children before their parent.
  void send_span_group(int count, std::int64_t begin, std::int64_t end, int depth);
  // The frame's slow work from `begin` on, for its cause; returns where it ends.
  std::int64_t send_slow_work(SlowCause cause, std::int64_t begin, double period);
  SlowCause next_slow_cause();
  void send_memory_figures();
  void send_samples(std::int64_t begin, std::int64_t end);
  void send_allocations(std::int64_t at);
  // A .memory.newObject whose object lives for `frames` frames (0: for as long as the stream).
  void send_new_object(std::int64_t at, std::uint32_t stack_id, std::int64_t size, std::string_view type,
                       std::int64_t frames);
  // An ordinary object's life in frames: most die within a few frames, a few live long.
  std::int64_t young_lifetime();
  // A stack of its own for one method of the demo's story (a leak, a burst, a slow handler): a
  // walk down the program whose innermost call is `method`, made once; shaped as a sample's
  // stack unless `allocation`.
  void make_story_stack(std::vector<std::uint32_t>& path, std::uint32_t& method_id, const char* method,
                        bool allocation);
  // The stack id under which `path` (outermost first) is defined, once.
  std::uint32_t define_stack(std::uint32_t& stack_id, const std::vector<std::uint32_t>& path);
  void send_method_names(std::vector<std::uint32_t>& ids);
  // A sample's call stack: as a reference to the same stack sent before, when so profiled.
  void write_stack(const std::vector<std::uint32_t>& path);
  void close_frame(std::int64_t at);

  // Method ids on a call stack, outermost first, into `path`; new names are queued for
  // announcing. `allocation` asks for the stack of an allocation rather than of a sample.
  void make_stack(std::vector<std::uint32_t>& path, bool allocation);
  // The branchy shape: every level drawn on its own.
  void make_call_path(int depth, std::vector<std::uint32_t>& path);
  std::uint32_t method_at(int level, int choice);
  std::string method_name(int level, int choice);
  // The id under which a method of the program model is announced.
  std::uint32_t model_method_id(std::uint32_t method);
  std::uint32_t name_method(std::string name);

  FeedProfile _profile;
  SplitMix _random;
  Amf3Writer _writer;
  std::vector<FrameExpectation> _sent;
  FrameExpectation _current;

  std::int64_t _now = 0;        // time of the last timed message, microseconds
  std::int64_t _frame_start = 0;
  std::int64_t _frame_index = 0;
  // Frames are due at the frame rate counted from here; a late frame moves it, as a player
  // starts its next frame from where the late one ended rather than catching up.
  std::int64_t _origin_time = 0;
  std::int64_t _origin_frame = 0;

  // The profiler's view of the frame's timed metrics: (delta, span) in arrival order.
  std::vector<std::pair<std::int64_t, std::int64_t>> _timed;
  bool _after_event = false;
  std::int64_t _as_carry = 0;    // ActionScript microseconds the sampler has not ticked for yet
  std::int64_t _story_as = 0;    // of the frame's ActionScript time, the slow work's

  std::int64_t _next_slow = 0;   // frame index of the next slow frame
  std::vector<SlowCause> _slow_turns;  // the causes still to come in this round
  SlowCause _slow = SlowCause::NONE;

  std::unique_ptr<const ProgramModel> _model;          // null for branchy stacks
  std::vector<std::uint32_t> _model_path;
  std::vector<std::uint32_t> _model_ids;                // model method -> id, 0 = not yet named
  std::vector<std::vector<std::uint32_t>> _method_ids;  // [level][choice] -> id, 0 = not yet named
  std::vector<std::string> _method_names;               // id - 1 -> name
  std::vector<std::uint32_t> _unannounced;              // ids used but not yet announced
  bool _held_back_names = false;
  std::uint32_t _stack_count = 0;                       // stacks defined or promised so far
  std::vector<std::vector<std::uint32_t>> _pending_stacks;
  std::vector<std::vector<std::uint32_t>> _sample_stacks;  // kept for their buffers
  // Object ids are addresses, as a player's are: they pass 2^31 early on.
  std::int64_t _next_address = 0x7FFF0000;
  // Objects by the frame they die in, a ring of frames.
  std::vector<std::vector<std::int64_t>> _dying;
  std::vector<std::int64_t> _born;   // ordinary objects allocated in this frame
  std::int64_t _leaked_bytes = 0;
  std::map<std::vector<std::uint32_t>, std::uint32_t> _sent_stacks;  // -> object index
  std::int64_t _heap_kb = 24000;

  // The demo's story: methods and stacks of their own.
  std::uint32_t _cache_method = 0, _cache_stack = 0;
  std::uint32_t _listener_method = 0, _listener_stack = 0;
  std::uint32_t _burst_method = 0, _burst_stack = 0;
  std::uint32_t _handler_method = 0;
  std::vector<std::uint32_t> _cache_path, _listener_path, _burst_path, _handler_path;
  const std::vector<std::uint32_t>* _story_path = nullptr;  // where the slow work's samples land
};

}  // namespace feed
