/*
 * Turns a text file into a map of trimmed strings and reads sizes out of it. load() splits lines
 * without judging the values. parse_size() judges one when capture_limit() asks, so a size that
 * cannot be read ends there as the default.
 */
#include "sys/Settings.h"

#include <cctype>
#include <cmath>
#include <fstream>

namespace sys {
namespace {
std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

Settings Settings::load(const std::string& path) {
  Settings s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The first = divides the line, so a value may hold others: `a = b=c` gives a the value b=c.
    // Of a repeated key the last line wins.
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(t.substr(0, eq));
    if (!key.empty()) s._values[key] = trim(t.substr(eq + 1));
  }
  return s;
}

std::optional<std::string> Settings::get(const std::string& key) const {
  auto it = _values.find(key);
  if (it == _values.end()) return std::nullopt;
  return it->second;
}

// 2.5G splits into 2.5 and G and gives 2500000000, while 1KiB gives 1024. Units match in either
// case, and a fraction of a byte is cut off.
std::optional<std::uint64_t> Settings::parse_size(const std::string& text) {
  std::string t = trim(text);
  std::size_t i = 0;
  while (i < t.size() && (std::isdigit(static_cast<unsigned char>(t[i])) || t[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  double number = 0;
  try {
    number = std::stod(t.substr(0, i));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string unit = trim(t.substr(i));
  for (auto& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double scale = 1;
  if (unit.empty() || unit == "B") scale = 1;
  else if (unit == "K" || unit == "KB") scale = 1e3;
  else if (unit == "M" || unit == "MB") scale = 1e6;
  else if (unit == "G" || unit == "GB") scale = 1e9;
  else if (unit == "T" || unit == "TB") scale = 1e12;
  else if (unit == "KIB") scale = 1024.0;
  else if (unit == "MIB") scale = 1024.0 * 1024;
  else if (unit == "GIB") scale = 1024.0 * 1024 * 1024;
  else return std::nullopt;
  double bytes = number * scale;
  // The bound lies just under 2^64 (about 1.845e19), from where on the cast would be undefined.
  if (!std::isfinite(bytes) || bytes < 0 || bytes > 1.8e19) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t Settings::capture_limit() const {
  if (auto v = get("capture_limit"))
    if (auto size = parse_size(*v)) return *size;
  return DEFAULT_CAPTURE_LIMIT;
}

}  // namespace sys
