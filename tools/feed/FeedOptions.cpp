/*
 * Turns the argument list into a checked FeedOptions, and derives a name and profile for each
 * stream when several run at once. parse() starts from the defaults in the structs and applies the
 * arguments from left to right, so a later option overrides an earlier one that sets the same
 * field. Numbers go through two strict helpers that throw std::invalid_argument naming the option.
 * Conflicts between options are checked only after the last argument, which makes their order
 * irrelevant. session_profile() then copies the parsed profile, changing nothing but the name.
 */
#include "tools/feed/FeedOptions.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace feed {
namespace {

// Both bounds are inclusive. They also make the callers' casts lossless: 1 to 65535 fits the
// 16-bit port, and the limits of the int options fit a 32-bit int.
std::int64_t parse_int(const std::string& option, const std::string& text, std::int64_t lo, std::int64_t hi) {
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no leading space or plus sign and reports overflow through err. The end check
  // refuses trailing text: "12x" parses as 12 but stops one character early.
  if (err != std::errc() || end != text.data() + text.size() || value < lo || value > hi)
    throw std::invalid_argument(option + " needs a whole number from " + std::to_string(lo) + " to " +
                                std::to_string(hi) + ", not '" + text + "'");
  return value;
}

double parse_number(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  double value = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    // stod throws on text without a number and on overflow such as "1e400". Zero characters used
    // then fails the length check below, so both cases give the same message as trailing text.
    used = 0;
  }
  // Empty text needs its own test, because there used and size() are both 0 and match. isfinite is
  // what stops "nan", which compares false against both limits.
  if (used != text.size() || text.empty() || !std::isfinite(value) || value <= 0 || value > 100000)
    throw std::invalid_argument(option + " needs a positive number, not '" + text + "'");
  return value;
}

}  // namespace

// The defaults in this text are typed by hand, so a changed initialiser in FeedOptions or
// FeedProfile needs the same change here.
std::string FeedOptions::usage() {
  return "usage: lumora-feed [options]\n"
         "A synthetic Flash player: streams telemetry (AMF3) to a profiler, writes capture files, or\n"
         "replays them.\n"
         "  --host HOST       profiler host (default 127.0.0.1)\n"
         "  --port PORT       profiler port (default 7934)\n"
         "  --frames N        frames per stream (default 600)\n"
         "  --fps F           frame rate, also the real-time pace of sending (default 60)\n"
         "  --fast            send as fast as the socket takes it, not at the frame rate's pace\n"
         "  --seed S          seed of the generated stream (default 1); same seed, same bytes\n"
         "  --spans K         timed spans per frame (default 8)\n"
         "  --samples K       sampler samples per frame at most (default 4); the sampler ticks once\n"
         "                    per millisecond of ActionScript, so frames with little script send fewer\n"
         "  --allocs A        allocations per frame (default 10)\n"
         "  --depth MIN-MAX   call depth of samples (default 3-12)\n"
         "  --slow-every N    about every N frames a slow frame with a cause of its own: a garbage\n"
         "                    collection pause, a burst of allocations in one function, a long event\n"
         "                    handler or a large SWF parse (default 240; 0 for none)\n"
         "  --heavy           60 fps, 30 spans, up to 20 samples 10-30 deep, 50 allocations, all memory keys\n"
         "                    (options after --heavy still change single figures)\n"
         "  --branchy         call stacks drawn anew at every level, nearly every sample a new path\n"
         "                    (the worst case for call trees), instead of walks down the call\n"
         "                    graph of a made-up program of about a thousand methods\n"
         "  --stack-refs      a sample's call stack sent before goes as a reference to it\n"
         "  --name NAME       the content's name (default Demo.swf)\n"
         "  --sessions N      N concurrent connections, stream i seeded with seed + i and named\n"
         "                    NAME with -<i+1> before its extension (Demo-1.swf, ...) (default 1)\n"
         "  --write FILE      write the stream to FILE instead of sending it\n"
         "  --replay FILE     send the capture FILE as it is, no generation\n"
         "  --policy          send a policy-file request, print the answer until the server closes\n"
         "  --cut-after BYTES close each connection after BYTES bytes, even mid-message\n"
         "  --help            this text\n"
         "  --version         the version\n"
         "Exit status 0 on success; otherwise a message on standard error.\n";
}

FeedOptions FeedOptions::parse(const std::vector<std::string>& args) {
  FeedOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument by advancing the loop's own index, so the loop does not see it
    // again as an option. Whatever follows is taken, even text starting with dashes: "--name
    // --fast" sets the name to "--fast". The reference a still names the option afterwards, since
    // it is bound to the element and not to i.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--version") {
      o.version = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--host") {
      o.host = value();
      if (o.host.empty()) throw std::invalid_argument("--host needs a host name");
    } else if (a == "--port") {
      o.port = std::uint16_t(parse_int(a, value(), 1, 65535));
    } else if (a == "--frames") {
      o.frames = int(parse_int(a, value(), 0, 100000000));
    } else if (a == "--fps") {
      o.profile.fps = parse_number(a, value());
    } else if (a == "--fast") {
      o.fast = true;
    } else if (a == "--seed") {
      // The parser is signed, so seeds stop at INT64_MAX although the field is unsigned.
      o.seed = std::uint64_t(parse_int(a, value(), 0, INT64_MAX));
    } else if (a == "--spans") {
      o.profile.spans = int(parse_int(a, value(), 0, 10000));
    } else if (a == "--samples") {
      o.profile.samples = int(parse_int(a, value(), 0, 10000));
    } else if (a == "--slow-every") {
      o.profile.slow_every = int(parse_int(a, value(), 0, 100000000));
    } else if (a == "--allocs") {
      o.profile.allocs = int(parse_int(a, value(), 0, 100000));
    } else if (a == "--depth") {
      const std::string& v = value();
      // Splits at the first dash: "3-12" gives "3" and "12", while a lone "5" sets both ends to 5.
      // A missing or negative end, as in "-5", "3-" or "3--12", leaves a piece that parse_int
      // refuses.
      auto dash = v.find('-');
      if (dash == std::string::npos) {
        o.profile.depth_min = o.profile.depth_max = int(parse_int(a, v, 1, 64));
      } else {
        o.profile.depth_min = int(parse_int(a, v.substr(0, dash), 1, 64));
        o.profile.depth_max = int(parse_int(a, v.substr(dash + 1), 1, 64));
        if (o.profile.depth_max < o.profile.depth_min)
          throw std::invalid_argument("--depth needs MIN-MAX with MIN <= MAX, not '" + v + "'");
      }
    } else if (a == "--heavy") {
      // The name, the shape of the stacks and the slow frames are not figures of the workload.
      FeedProfile heavy = FeedProfile::heavy();
      heavy.swf_name = o.profile.swf_name;
      heavy.branchy = o.profile.branchy;
      heavy.slow_every = o.profile.slow_every;
      heavy.stack_references = o.profile.stack_references;
      // Replaces the whole profile, so figures given earlier are lost: "--spans 5 --heavy" ends
      // with 30 spans, "--heavy --spans 5" with 5. A new FeedProfile field that should survive
      // must be copied across above.
      o.profile = heavy;
    } else if (a == "--branchy") {
      o.profile.branchy = true;
    } else if (a == "--stack-refs") {
      o.profile.stack_references = true;
    } else if (a == "--name") {
      o.profile.swf_name = value();
      if (o.profile.swf_name.empty()) throw std::invalid_argument("--name needs a name");
    } else if (a == "--sessions") {
      o.sessions = int(parse_int(a, value(), 1, 1000));
    } else if (a == "--write") {
      o.write_file = value();
    } else if (a == "--replay") {
      o.replay_file = value();
    } else if (a == "--policy") {
      o.policy = true;
    } else if (a == "--cut-after") {
      // The field is optional, so a cut after 0 bytes stays distinct from no cut at all.
      o.cut_after = std::uint64_t(parse_int(a, value(), 0, INT64_MAX));
    } else {
      throw std::invalid_argument("unknown option '" + a + "' (see --help)");
    }
  }
  // Counts the chosen modes; none is fine and means generating a stream and sending it.
  int modes = int(!o.write_file.empty()) + int(!o.replay_file.empty()) + int(o.policy);
  if (modes > 1) throw std::invalid_argument("--write, --replay and --policy exclude each other");
  // All streams would share the one file name.
  if (!o.write_file.empty() && o.sessions > 1) throw std::invalid_argument("--write makes one stream; drop --sessions");
  return o;
}

std::string FeedOptions::session_name(const std::string& name, int index, int count) {
  if (count <= 1) return name;
  // Before the extension, if the last part of the name has one (a leading dot does not count).
  const std::size_t slash = name.find_last_of('/');
  // Start of the last path component. Dots in directory names lie before it: in "a.b/demo" the dot
  // is at 1 and base is 4, so the suffix goes at the end, giving "a.b/demo-1".
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot <= base) dot = name.size();
  // With no usable dot, the second substr starts at size() and is empty, which is valid. For
  // "Demo.swf" and index 0 the dot is at 4, giving "Demo" + "-1" + ".swf".
  return name.substr(0, dot) + "-" + std::to_string(index + 1) + name.substr(dot);
}

FeedProfile FeedOptions::session_profile(int index) const {
  FeedProfile p = profile;
  p.swf_name = session_name(profile.swf_name, index, sessions);
  return p;
}

}  // namespace feed
