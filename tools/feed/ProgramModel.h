// A made-up program for the synthetic player: a fixed call graph of named methods, walked to make call stacks.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/feed/SplitMix.h"

namespace feed {

// A real program's sampler hits a few thousand call paths again and again. The model builds such
// a program from a seed: a thousand methods or so in packages and classes, a few event handlers at
// the top, each method calling a few others, most of the time the same one, down to small helpers
// and the player's own classes. Rarely a method calls itself or an event dispatch calls a listener
// back; stacks that must be deeper than the program's chains go that way, as in real code.
class ProgramModel {
 public:
  // The deepest stack a walk makes.
  static constexpr int MAX_DEPTH = 64;

  // The graph is laid out for stacks of depth_min to depth_max calls (1 to MAX_DEPTH): the hot
  // chains run into the lower part of that range, recursion and rare calls go further.
  ProgramModel(std::uint64_t seed, int depth_min, int depth_max);

  // Methods are numbered from 0 in the order of the graph; `name` is as a player names it,
  // e.g. com.demo.world::Entity/update().
  std::uint32_t method_count() const { return std::uint32_t(_methods.size()) - 1; }
  const std::string& name(std::uint32_t method) const { return _methods[method].name; }

  // A call stack into `path`, outermost first: from an event handler down the graph, taking
  // the hot call at most steps, until it stops in a method that does work of its own (always in
  // one that calls nothing), within depth_min..depth_max calls.
  void walk(SplitMix& random, std::vector<std::uint32_t>& path) const;

 private:
  struct Method {
    std::string name;
    std::uint32_t first_callee = 0;  // into _callees and _weights
    std::uint32_t callee_count = 0;
    int height = 0;  // the longest chain of calls below, up to MAX_DEPTH (recursion reaches it)
    std::uint64_t stay = 0;  // chance that a sample stops here once deep enough, of STAY_ALWAYS
  };

  struct Draft;  // a method while the graph is being drawn
  // Lays the drafted graph out flat and works out how deep each method can go.
  void flatten(const std::vector<Draft>& drafts, std::uint32_t entries);
  void compute_heights();

  static constexpr std::uint64_t STAY_ALWAYS = std::uint64_t(1) << 32;

  int _depth_min, _depth_max;
  // The methods, then one nameless root whose callees are the entry points.
  std::vector<Method> _methods;
  std::vector<std::uint32_t> _callees;
  std::vector<std::uint32_t> _weights;
};

}  // namespace feed
