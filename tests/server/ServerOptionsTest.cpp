// lumora-server's command line and its allow list.
#include "tools/server/ServerOptions.h"

#include <gtest/gtest.h>

#include <stdexcept>

using relay::AllowList;
using relay::History;
using relay::ServerOptions;

// An empty argument list is valid and leaves the defaults: a history of 1 GiB measured in bytes, a
// profiler queue of 64 MiB and no allow rules.
TEST(ServerOptions, DefaultsAndGoodValues) {
  ServerOptions d = ServerOptions::parse({});
  EXPECT_EQ(d.players.text(), "0.0.0.0:7934");
  EXPECT_EQ(d.serve.text(), "0.0.0.0:7933");
  EXPECT_EQ(d.keep.unit, History::Limit::Unit::Bytes);
  EXPECT_EQ(d.keep.value, 1ull << 30);
  EXPECT_EQ(d.profiler_queue, 64ull << 20);
  EXPECT_TRUE(d.allow.empty());

  // Port 0 is accepted. The brackets around an IPv6 host are dropped from host and put back by
  // text(). A bare --keep number counts frames, and a repeated --allow adds a rule instead of
  // replacing the last one.
  ServerOptions o = ServerOptions::parse({"--players", "127.0.0.1:0", "--serve", "[::1]:9000", "--keep", "216000",
                                          "--allow", "10.0.0.0/8", "--allow", "fd00::/8", "--profiler-queue", "1m"});
  EXPECT_EQ(o.players.host, "127.0.0.1");
  EXPECT_EQ(o.players.port, 0);
  EXPECT_EQ(o.serve.host, "::1");
  EXPECT_EQ(o.serve.text(), "[::1]:9000");
  EXPECT_EQ(o.keep.unit, History::Limit::Unit::Frames);
  EXPECT_EQ(o.keep.value, 216000u);
  EXPECT_EQ(o.allow.rules().size(), 2u);
  EXPECT_EQ(o.profiler_queue, 1ull << 20);

  // Suffixes are powers of two in either case, with or without the "i": 512MB is 512 * 1048576 =
  // 536870912 bytes.
  const std::pair<const char*, std::uint64_t> sizes[] = {{"512MB", 512ull << 20}, {"64KB", 64ull << 10},
                                                         {"2gb", 2ull << 30},      {"3GiB", 3ull << 30}};
  for (auto [text, bytes] : sizes) {
    ServerOptions k = ServerOptions::parse({"--keep", text});
    EXPECT_EQ(k.keep.unit, History::Limit::Unit::Bytes) << text;
    EXPECT_EQ(k.keep.value, bytes) << text;
  }
  EXPECT_EQ(ServerOptions::parse({"--keep", "512MB"}).keep.text(), "512MB");
  EXPECT_TRUE(ServerOptions::parse({"--help"}).help);
}

TEST(ServerOptions, BadValuesAreNamed) {
  // The cases cover missing values, a host name where an address is needed, a port above 65535,
  // IPv6 without brackets, an unknown unit, a number beyond 64 bits, prefixes longer than 32 or
  // 128 bits, and zero sizes.
  const std::vector<std::vector<std::string>> bad = {
      {"--players"},           {"--players", "7934"},           {"--players", "host.example:7934"},
      {"--serve", "1.2.3.4:"}, {"--serve", "1.2.3.4:70000"},    {"--serve", "::1:7933"},
      {"--serve", "[::1]7933"}, {"--keep", "0"},                {"--keep", "12TB"},
      {"--keep", "-5"},        {"--keep", "MB"},                {"--keep", "99999999999999999999"},
      {"--allow", "10.0.0.0/33"}, {"--allow", "fd00::/129"},    {"--allow", "10.0.0.1/"},
      {"--allow", "nobody"},   {"--profiler-queue", "0"},       {"--frobnicate"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args.back());
    EXPECT_THROW(ServerOptions::parse(args), std::invalid_argument);
  }
}

TEST(AllowList, NetworksOfBothFamilies) {
  AllowList none;
  EXPECT_TRUE(none.allows("203.0.113.9"));  // no rule: anyone

  AllowList list;
  list.add("10.1.0.0/16");
  list.add("192.0.2.7");
  list.add("2001:db8::/32");
  const std::pair<const char*, bool> peers[] = {
      {"10.1.200.3", true},       {"10.2.0.1", false},        {"192.0.2.7", true},
      {"192.0.2.8", false},       {"::ffff:10.1.0.9", true},  {"2001:db8:1::5", true},
      {"2001:db9::1", false},     {"::1", false},             {"fe80::1%2", false},
      {"not an address", false},
  };
  for (auto [peer, allowed] : peers) EXPECT_EQ(list.allows(peer), allowed) << peer;

  AllowList odd;
  // This prefix ends inside the second octet: 12 bits fix its upper four, so 16 to 31 match and 32
  // does not.
  odd.add("172.16.0.0/12");
  EXPECT_TRUE(odd.allows("172.31.255.255"));
  EXPECT_FALSE(odd.allows("172.32.0.1"));
  EXPECT_FALSE(odd.allows("fe80::1"));
  odd.add("::/0");  // every address: IPv4 peers are IPv4-mapped IPv6 addresses too
  EXPECT_TRUE(odd.allows("172.32.0.1"));
  EXPECT_TRUE(odd.allows("fe80::1"));
}
