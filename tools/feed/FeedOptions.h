// The command line of lumora-feed, parsed and checked.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/feed/FeedProfile.h"

namespace feed {

struct FeedOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 7934;
  int frames = 600;
  bool fast = false;       // as fast as the socket takes it instead of the frame rate's pace
  std::uint64_t seed = 1;
  int sessions = 1;
  std::string write_file;   // generate into this file instead of a socket
  std::string replay_file;  // send this capture as it is
  bool policy = false;
  std::optional<std::uint64_t> cut_after;  // bytes per connection, then close mid-stream
  bool help = false;
  bool version = false;
  FeedProfile profile;

  // Throws std::invalid_argument with a message naming the bad option.
  static FeedOptions parse(const std::vector<std::string>& args);
  static std::string usage();

  // The name stream `index` (from 0) of `count` sends: with several, each its own, so that the
  // profiler's sessions tell apart (Demo.swf becomes Demo-1.swf, Demo-2.swf, ...).
  static std::string session_name(const std::string& name, int index, int count);
  // The profile of stream `index`, named as above.
  FeedProfile session_profile(int index) const;
};

}  // namespace feed
