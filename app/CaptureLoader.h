// Opens a capture file as a session: decoded straight from its mapping on a thread of its own, the finished session handed over whole.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/FLMSession.h"
#include "sys/Thread.h"

// How CaptureLoader cuts a file: stretches of at least `stretch_bytes` (0: one stretch, the
// whole file), read by `readers` threads (0: as many as the cores make worth it).
struct CaptureLoadOptions {
  std::uint64_t stretch_bytes = std::uint64_t(1) << 20;
  unsigned readers = 0;
};

class CaptureLoader {
 public:
  // Sent to the interface thread now and then while a capture loads.
  struct Progress {
    std::string key;
    double fraction;  // of the file's bytes read, 0..1
  };
  // Sent once at the end. The session holds every whole frame the file gave; the message holds the
  // only reference to it, so whoever takes the message owns the session alone. `error` says why
  // the file did not open, or did not decode to its end (what came before is in the session).
  struct Loaded {
    std::string key;
    std::string path;
    std::shared_ptr<store::FLMSession> session;
    std::string error;
    std::string detail;  // why, for the log, where the tile has no room for it
    std::uint64_t bytes = 0;  // the file's size
    // Where the time went: seconds each stage was busy (not waiting for the others), the
    // parsing workers' added up, and how many workers parsed; `append` is all of the session
    // but its objects' lives, its allocations' sites and its activity spans, which `lives`,
    // `sites` and `activities` took beside it. `scan` is the pass that cuts the file into
    // stretches, `decode` the readers of the stretches added up (`readers` of them).
    struct Stages {
      double scan = 0, decode = 0, parse = 0, append = 0, lives = 0, sites = 0, activities = 0;
    } stages;
    unsigned workers = 0;
    unsigned readers = 0;
    std::uint64_t stretches = 0;
  };
  using Options = CaptureLoadOptions;

  // Builds the session of the capture at `path` under session key `key`, here and now;
  // `progress` (if any) is called with the fraction read about ten times a second.
  static Loaded load(const std::string& path, const std::string& key,
                     const std::function<void(double)>& progress = nullptr, const Options& options = {});
  // load() on a thread of its own; Progress and then Loaded go to `ui`.
  static void start(const std::string& path, const std::string& key, sys::ThreadHandle ui);
};
