#include "ingest/CaptureFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "sys/Paths.h"

namespace ingest {
namespace fs = std::filesystem;

namespace {
constexpr const char* EXT = ".amf";
constexpr const char* SIDE_EXT = ".info";

std::string stamp(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string iso_time(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A side file's values are one line each: line breaks in a peer's content name would break it.
std::string one_line(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

// Whether a profiler (this one or another) records into the capture now: it holds its lock.
bool recording(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return locked;
}

std::uint64_t size_of(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}
}  // namespace

bool CaptureInfo::read(const std::string& capture_path, CaptureInfo& out) {
  std::ifstream in(capture_path + SIDE_EXT);
  if (!in) return false;
  out = CaptureInfo{};
  out.path = capture_path;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "start_ms") {
      try {
        out.start_ms = std::stoll(value);
      } catch (const std::exception&) {
      }
    } else if (key == "peer") {
      out.peer = value;
    } else if (key == "name") {
      out.name = value;
    } else if (key == "kept") {
      out.kept = value == "yes";
    } else if (key == "closed") {
      out.closed = value == "yes";
    }
  }
  out.bytes = size_of(capture_path);
  return true;
}

bool CaptureInfo::write() const {
  std::string tmp = side_path() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << "# Lumora capture: what the recorded bytes do not say\n"
        << "start=" << iso_time(start_ms) << "\n"
        << "start_ms=" << start_ms << "\n"
        << "peer=" << one_line(peer) << "\n"
        << "name=" << one_line(name) << "\n"
        << "kept=" << (kept ? "yes" : "no") << "\n"
        << "closed=" << (closed ? "yes" : "no") << "\n";
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, side_path(), ec);
  return !ec;
}

CaptureFolder::Recording::~Recording() {
  if (_lock >= 0) ::close(_lock);
}

void CaptureFolder::Recording::name(const std::string& content_name) {
  std::string safe = safe_name(content_name);
  _info.name = content_name;
  if (!safe.empty()) {
    std::string base = _info.path.substr(0, _info.path.size() - std::string(EXT).size());
    std::string renamed = base + "-" + safe + EXT;
    std::error_code ec;
    // Renaming keeps every open descriptor of the capture valid (the writer's and the lock).
    if (!fs::exists(renamed, ec)) {
      fs::rename(_info.path, renamed, ec);
      if (!ec) {
        fs::rename(_info.path + SIDE_EXT, renamed + SIDE_EXT, ec);
        _info.path = renamed;
      }
    }
  }
  _info.write();
}

void CaptureFolder::Recording::keep(bool kept) {
  _info.kept = kept;
  _info.write();
}

void CaptureFolder::Recording::close() {
  _info.closed = true;
  _info.bytes = size_of(_info.path);
  _info.write();
}

void CaptureFolder::Recording::discard() {
  std::error_code ec;
  fs::remove(_info.path, ec);
  fs::remove(_info.side_path(), ec);
}

std::unique_ptr<CaptureFolder::Recording> CaptureFolder::begin(std::int32_t inst_id, std::int64_t start_ms,
                                                               const std::string& peer, std::string* error) {
  if (!sys::Paths::make_folders(_dir, error)) return nullptr;
  CaptureInfo info;
  info.start_ms = start_ms;
  info.peer = peer;
  std::string base = _dir + "/" + stamp(start_ms) + "-" + std::to_string(inst_id);
  info.path = base + EXT;
  // A name already taken (a profiler started twice in one second) gets a counter.
  for (int n = 2; fs::exists(info.path); ++n) info.path = base + "_" + std::to_string(n) + EXT;
  int fd = ::open(info.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (error) *error = "cannot create " + info.path;
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  if (!info.write()) {
    if (error) *error = "cannot write " + info.side_path();
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Recording>(new Recording(std::move(info), fd));
}

std::vector<CaptureInfo> CaptureFolder::list() const {
  std::vector<CaptureInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(_dir, ec)) {
    std::string p = entry.path().string();
    if (p.size() < 5 || p.compare(p.size() - 4, 4, EXT) != 0) continue;
    CaptureInfo info;
    if (CaptureInfo::read(p, info)) out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const CaptureInfo& a, const CaptureInfo& b) {
    return a.start_ms != b.start_ms ? a.start_ms < b.start_ms : a.path < b.path;
  });
  return out;
}

std::uint64_t CaptureFolder::total_bytes() const {
  std::uint64_t n = 0;
  for (const auto& c : list()) n += c.bytes + size_of(c.side_path());
  return n;
}

std::vector<CaptureInfo> CaptureFolder::left_open() const {
  std::vector<CaptureInfo> out;
  for (auto& c : list())
    if (!c.closed && !recording(c.path)) out.push_back(c);
  return out;
}

std::vector<CaptureInfo> CaptureFolder::enforce_limit(std::uint64_t limit, const std::set<std::string>& busy,
                                                      std::uint64_t* remaining) const {
  std::vector<CaptureInfo> all = list(), removed;
  std::uint64_t total = 0;
  for (auto& c : all) total += c.bytes;
  for (auto& c : all) {
    if (total <= limit) break;
    if (c.kept || busy.count(c.path) || (!c.closed && recording(c.path))) continue;
    std::error_code ec;
    fs::remove(c.path, ec);
    if (ec) continue;
    fs::remove(c.side_path(), ec);
    total -= std::min(total, c.bytes);
    removed.push_back(c);
  }
  if (remaining) *remaining = total;
  return removed;
}

bool CaptureFolder::set_kept(const std::string& capture_path, bool kept) {
  CaptureInfo info;
  if (!CaptureInfo::read(capture_path, info)) return false;
  info.kept = kept;
  return info.write();
}

std::string CaptureFolder::safe_name(const std::string& content_name) {
  std::string out;
  for (unsigned char c : content_name) {
    if (out.size() >= 64) break;
    bool ok = std::isalnum(c) || c == '.' || c == '-' || c == '_';
    out += ok ? static_cast<char>(c) : '_';
  }
  // No name of dots alone (".", ".."), nor one that starts with a dot.
  while (!out.empty() && out[0] == '.') out.erase(0, 1);
  return out;
}

}  // namespace ingest
