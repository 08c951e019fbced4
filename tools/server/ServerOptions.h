// The command line of lumora-server, parsed and checked.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/server/AllowList.h"
#include "tools/server/History.h"

namespace relay {

struct ServerOptions {
  struct Endpoint {
    std::string host;  // a numeric IPv4 or IPv6 address
    std::uint16_t port = 0;
    std::string text() const;  // host:port, IPv6 in brackets
  };

  Endpoint players{"0.0.0.0", 7934};
  Endpoint serve{"0.0.0.0", 7933};
  AllowList allow;
  History::Limit keep;
  std::uint64_t profiler_queue = std::uint64_t(64) << 20;  // bytes of live records one profiler may have waiting
  bool help = false;
  bool version = false;

  // Throws std::invalid_argument with a message naming the bad option.
  static ServerOptions parse(const std::vector<std::string>& args);
  static std::string usage();

  // A size such as 512MB, 64KB, 1GB or a plain number of bytes (units of 1024; case is free).
  // Nothing when the text is no such size.
  static bool parse_size(const std::string& text, std::uint64_t* bytes, bool* had_unit);
};

}  // namespace relay
