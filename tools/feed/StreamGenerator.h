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

  void send_preamble();
  // Spans that nest cleanly within [begin, end], children before their parent.
  void send_span_group(int count, std::int64_t begin, std::int64_t end, int depth);
  void send_memory_figures();
  void send_samples(std::int64_t begin, std::int64_t end);
  void send_allocations(std::int64_t at);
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
  std::map<std::vector<std::uint32_t>, std::uint32_t> _sent_stacks;  // -> object index
  std::int64_t _next_object_id = 1;
  std::vector<std::int64_t> _live_objects;
  std::int64_t _heap_kb = 24000;
};

}  // namespace feed
