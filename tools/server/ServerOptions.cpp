/*
 * Turns the command-line arguments into a ServerOptions, checking addresses, ports and sizes on
 * the way. parse starts from the struct's defaults, walks the arguments once and hands each value
 * to parse_endpoint, parse_size or the allow list. Bad endpoints, bad sizes and unknown options
 * end in std::invalid_argument with a message for the user. A repeated endpoint or size option
 * replaces the earlier value, while each --allow is passed on to the list.
 */
#include "tools/server/ServerOptions.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace relay {
namespace {

// inet_pton converts literal addresses and looks up no names, so a host name fails here. The
// buffer holds the larger result, the 16 bytes of IPv6; its content is not used.
bool numeric_address(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Splits text into host and port, then checks each. [::1]:7933 gives host ::1 and port 7933.
ServerOptions::Endpoint parse_endpoint(const std::string& option, const std::string& text) {
  const std::string bad = option + " needs HOST:PORT (a numeric address, IPv6 in brackets), not '" + text + "'";
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    // npos is ruled out first, because close + 1 would then wrap to 0. A bracketed address with
    // nothing after it is refused, as the port is required.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw std::invalid_argument(bad);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // Just one colon may appear here. Without brackets, ::1:7933 could be read as an address alone
    // or as address and port, so it is refused.
    if (colon == std::string::npos || text.find(':') != colon) throw std::invalid_argument(bad);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Replaced before the numeric check, which would refuse the name. It stands for the IPv4
  // loopback address only.
  if (host == "localhost") host = "127.0.0.1";
  if (host.empty() || !numeric_address(host)) throw std::invalid_argument(bad);
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The digits must reach the end of the text, so 80x fails. The range test protects the narrowing
  // below, where 65536 would turn into 0.
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || value > 65535)
    throw std::invalid_argument(option + ": the port of '" + text + "' must be 0 to 65535 (0: any free port)");
  return {host, std::uint16_t(value)};
}

}  // namespace

std::string ServerOptions::Endpoint::text() const {
  // A numeric host with a colon is IPv6, and the brackets keep its colons apart from the one
  // before the port.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(port);
}

// Reads the leading digits and takes all that follows as the unit: 512mb gives 536870912 with
// had_unit true, 512 gives 512 with had_unit false. The outputs are written only on success. Zero
// passes here, and parse refuses it.
bool ServerOptions::parse_size(const std::string& text, std::uint64_t* bytes, bool* had_unit) {
  std::uint64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end == text.data()) return false;
  std::string unit(end, text.data() + text.size());
  // The cast matters where char is signed: std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : unit) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::uint64_t scale = 1;
  if (unit == "KB" || unit == "K" || unit == "KIB") scale = 1ull << 10;
  else if (unit == "MB" || unit == "M" || unit == "MIB") scale = 1ull << 20;
  else if (unit == "GB" || unit == "G" || unit == "GIB") scale = 1ull << 30;
  else if (!unit.empty()) return false;
  // Dividing the maximum keeps the test itself from overflowing. With GB the largest value let
  // through is 2^34 - 1.
  if (value > std::numeric_limits<std::uint64_t>::max() / scale) return false;
  *bytes = value * scale;
  *had_unit = !unit.empty();
  return true;
}

// The defaults are written out in this text, so a change to the initialisers in ServerOptions
// needs the same change here.
std::string ServerOptions::usage() {
  return "usage: lumora-server [options]\n"
         "Runs beside the players (a test device, a build machine, a phone's host) so that a Lumora\n"
         "profiler elsewhere can attach: accepts Flash Player / AIR telemetry on the players' port as the\n"
         "profiler does, turns it into frame records, and serves them to every attached profiler.\n"
         "A profiler that attaches late first gets every record held, then the live ones.\n"
         "\n"
         "  --players HOST:PORT  where players connect (default 0.0.0.0:7934)\n"
         "  --serve HOST:PORT    where profilers attach (default 0.0.0.0:7933); each record goes out\n"
         "                       as a 4-byte little-endian length and its JSON text\n"
         "  --allow ADDR[/BITS]  a profiler address or network allowed to attach, IPv4 or IPv6\n"
         "                       (repeatable; default: any). Profilers from other addresses are\n"
         "                       closed at once. Without it, anyone who can reach the serve port\n"
         "                       reads every record: the method names, call stacks, allocations and\n"
         "                       timings of the profiled content\n"
         "  --keep LIMIT         what is held for profilers that attach later: a number of frames\n"
         "                       (--keep 216000) or a size (--keep 512MB; KB, MB, GB; default 1GB).\n"
         "                       Sessions share it fairly: over it, the one holding the most gives up\n"
         "                       its oldest frames; once each holds under 1/64 of it, the oldest ended\n"
         "                       sessions go whole. A session keeps at least its newest frame, and the\n"
         "                       method names and stacks of dropped frames are folded into the first\n"
         "                       frame held\n"
         "  --profiler-queue SIZE  records one profiler may have waiting without question (default\n"
         "                       64MB), as in a burst of players. One with more waiting must be\n"
         "                       catching up: it is closed when it has not for 30 s, or when more live\n"
         "                       records wait for it than 8 times SIZE and the --keep size (which holds\n"
         "                       them too). The players never wait for a profiler\n"
         "  --help               this text\n"
         "  --version            the version\n"
         "\n"
         "A profiler the server closes gets the reason first, as its last record. Log lines go to\n"
         "standard output. SIGINT or SIGTERM end the server (profilers are told). Exit status 2 for\n"
         "bad options, 1 when a port cannot be opened.\n";
}

ServerOptions ServerOptions::parse(const std::vector<std::string>& args) {
  ServerOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i past it, so that the loop doesn't read it as an option.
    // The reference a was bound before that and still names the option in messages.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      // Only a flag is set and the loop goes on, so a bad option after --help still throws.
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--players") {
      o.players = parse_endpoint(a, value());
    } else if (a == "--serve") {
      o.serve = parse_endpoint(a, value());
    } else if (a == "--allow") {
      o.allow.add(value());
    } else if (a == "--keep") {
      const std::string& v = value();
      std::uint64_t n = 0;
      bool unit = false;
      if (!parse_size(v, &n, &unit) || n == 0)
        throw std::invalid_argument("--keep needs a positive number of frames or a size such as 512MB, not '" + v + "'");
      // The unit decides what is counted: 216000 limits frames, 512MB limits bytes.
      o.keep.unit = unit ? History::Limit::Unit::Bytes : History::Limit::Unit::Frames;
      o.keep.value = n;
    } else if (a == "--profiler-queue") {
      const std::string& v = value();
      std::uint64_t n = 0;
      bool unit = false;
      if (!parse_size(v, &n, &unit) || n == 0)
        throw std::invalid_argument("--profiler-queue needs a positive size such as 64MB, not '" + v + "'");
      // A bare number means bytes here, so unit isn't looked at.
      o.profiler_queue = n;
    } else {
      throw std::invalid_argument("unknown option '" + a + "'");
    }
  }
  return o;
}

}  // namespace relay
