// How much work a synthetic player puts into each frame, and at which frame rate.
#pragma once
#include <cstdint>
#include <string>

namespace feed {

struct FeedProfile {
  double fps = 60.0;
  int spans = 8;           // timed spans per frame, besides .exit and the after-frame items
  // Sampler samples per frame at most. The sampler ticks once per millisecond of ActionScript
  // time, as a player's does, so a frame with little script sends fewer (and one without none).
  int samples = 4;
  int allocs = 10;         // newObject records per frame
  int depth_min = 3;       // call depth of a sample
  int depth_max = 12;
  bool all_mem = false;    // every .mem.* key in every frame instead of a varying subset
  // Call stacks drawn anew at every level (three methods to choose from at each) instead of
  // walked down a program's call graph: nearly every sample is a new path, the worst case for
  // the profiler's call trees.
  bool branchy = false;
  // About every this many frames, one frame runs long for a cause of its own (a garbage
  // collection pause, a burst of allocations in one function, a long event handler, a large SWF
  // parse), so that there is something to find; 0 for none.
  int slow_every = 240;
  // A sample whose call stack was sent before sends it as a reference to that earlier vector,
  // as a player does that sends the same stack object twice.
  bool stack_references = false;
  std::string swf_name = "Demo.swf";

  // 60 fps, 30 spans, up to 20 samples 10 to 30 calls deep, 50 allocations, all memory keys.
  static FeedProfile heavy() {
    FeedProfile p;
    p.spans = 30;
    p.samples = 20;
    p.allocs = 50;
    p.depth_min = 10;
    p.depth_max = 30;
    p.all_mem = true;
    return p;
  }
};

}  // namespace feed
