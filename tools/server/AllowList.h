// The addresses profilers may attach from: IPv4 and IPv6 networks written ADDR[/BITS].
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace relay {

class AllowList {
 public:
  // Adds a network; throws std::invalid_argument naming what is wrong. A bare address allows
  // that one address; IPv4 rules also match IPv4 peers seen as IPv4-mapped IPv6 addresses.
  void add(const std::string& rule);

  // True when no rule was added (anyone may attach) or the address (text form, IPv4 or IPv6) lies
  // in one of the networks. An address that cannot be read is not allowed.
  bool allows(const std::string& address) const;
  bool empty() const { return _rules.empty(); }
  const std::vector<std::string>& rules() const { return _texts; }

 private:
  struct Rule {
    std::array<std::uint8_t, 16> address{};  // IPv4 as IPv4-mapped IPv6
    int bits = 128;
  };
  std::vector<Rule> _rules;
  std::vector<std::string> _texts;
};

}  // namespace relay
