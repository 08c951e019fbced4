// The program's few settings: a small key=value file a person can edit; absent means defaults.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace sys {

// One setting a line, `key = value`; blank lines and lines starting with # are ignored, and so
// are keys this version does not know (a later one may add some).
class Settings {
 public:
  // Reads the file; a missing file gives an empty set, an unreadable line is skipped.
  static Settings load(const std::string& path);
  std::optional<std::string> get(const std::string& key) const;
  void set(const std::string& key, const std::string& value) { _values[key] = value; }

  // A size such as 10GB, 512 MB, 2.5G or 1048576 (bytes); nothing when it is not one.
  static std::optional<std::uint64_t> parse_size(const std::string& text);

  // The capture folder's size limit (key capture_limit), 10 GB unless set.
  static constexpr std::uint64_t DEFAULT_CAPTURE_LIMIT = 10ull * 1000 * 1000 * 1000;
  std::uint64_t capture_limit() const;

 private:
  std::map<std::string, std::string> _values;
};

}  // namespace sys
