// What the decode benchmark measures the reader against, and the streams it measures it on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

// Skips every value of an AMF3 stream, checking each length and count against the bytes left
// and each reference against its table, and keeping only what skipping needs: the sealed member
// count and dynamic flag of every traits definition. Nothing is decoded or built, so it runs at
// about the speed any reader of the format could reach; the reader's figures are given as a
// share of its speed.
class Walker {
 public:
  // Walks the whole stream; returns the number of top-level values, or throws
  // std::runtime_error at the first thing that is not valid.
  std::size_t walk(const std::uint8_t* data, std::size_t size);

  std::uint64_t objects() const { return _objects; }

 private:
  struct Traits {
    std::uint32_t members;
    bool dyn;
  };
  void value(int depth);
  void value_marked(std::uint8_t marker, int depth);
  std::uint32_t u29();
  void string();
  void need(std::size_t n) const;
  [[noreturn]] static void bad(const char* what);

  const std::uint8_t* _p = nullptr;
  const std::uint8_t* _end = nullptr;
  std::uint64_t _strings = 0;
  std::uint64_t _objects = 0;
  std::vector<Traits> _traits;
};

// The stream's messages as a player would write them again with envelopes of either kind
// (objects of sealed members, or anonymous dynamic objects whose members follow by name), and
// with every call stack that was sent before sent as a reference to that earlier vector, as a
// player does that sends the same stack object twice. Lists of integers become Vector.<uint>.
struct Rewritten {
  std::vector<std::uint8_t> bytes;
  std::uint64_t stacks = 0;      // call stacks written
  std::uint64_t references = 0;  // of them, sent by reference
};
Rewritten rewrite(const std::vector<std::uint8_t>& stream, bool dynamic_envelope, bool references);

}  // namespace bench
