/*
 * Turns textual rules into 16-byte addresses with a prefix length and tests peers against them.
 * Rules and peers go through the same parser, which maps IPv4 into IPv6 form, so one bitwise
 * comparison serves both families. An empty list admits everyone, so the first rule added switches
 * from open to restricted.
 */
#include "tools/server/AllowList.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace relay {
namespace {

// The 16-byte form of an address; IPv4 becomes ::ffff:a.b.c.d. Sets `v4` for an IPv4 text.
std::optional<std::array<std::uint8_t, 16>> parse_address(const std::string& text, bool* v4) {
  std::array<std::uint8_t, 16> out{};
  in_addr a4;
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    if (v4) *v4 = true;
    return out;
  }
  in6_addr a6;
  std::string t = text;
  if (auto pct = t.find('%'); pct != std::string::npos) t.erase(pct);  // a zone index names no network
  if (::inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    if (v4) *v4 = false;
    return out;
  }
  return std::nullopt;
}

bool same_prefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int bits) {
  int k = 0;
  for (; bits >= 8; bits -= 8, ++k)
    if (a[k] != b[k]) return false;
  // Must come before a[k] is read again: after a full 128-bit match k is 16, one past the array.
  if (bits == 0) return true;
  // For 20 bits, two whole bytes are compared above and 4 bits remain, giving the mask 0xf0.
  std::uint8_t mask = std::uint8_t(0xff << (8 - bits));
  return (a[k] & mask) == (b[k] & mask);
}

}  // namespace

void AllowList::add(const std::string& rule) {
  std::string address = rule;
  std::optional<int> bits;
  if (auto slash = rule.find('/'); slash != std::string::npos) {
    address = rule.substr(0, slash);
    std::string b = rule.substr(slash + 1);
    int value = -1;
    auto [end, err] = std::from_chars(b.data(), b.data() + b.size(), value);
    // Requiring `end` at the end of the text refuses trailing characters, as in "24x".
    if (b.empty() || err != std::errc() || end != b.data() + b.size())
      throw std::invalid_argument("--allow needs ADDR or ADDR/BITS, not '" + rule + "'");
    bits = value;
  }
  bool v4 = false;
  auto parsed = parse_address(address, &v4);
  if (!parsed) throw std::invalid_argument("--allow: '" + address + "' is not an IPv4 or IPv6 address");
  const int max_bits = v4 ? 32 : 128;
  if (bits && (*bits < 0 || *bits > max_bits))
    throw std::invalid_argument("--allow: the prefix length of '" + rule + "' must be 0 to " + std::to_string(max_bits));
  Rule r;
  r.address = *parsed;
  r.bits = bits ? *bits + (v4 ? 96 : 0) : 128;
  _rules.push_back(r);
  _texts.push_back(rule);
}

bool AllowList::allows(const std::string& address) const {
  if (_rules.empty()) return true;
  auto a = parse_address(address, nullptr);
  if (!a) return false;
  for (const Rule& r : _rules)
    if (same_prefix(*a, r.address, r.bits)) return true;
  return false;
}

}  // namespace relay
