#include "ingest/CaptureFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "sys/Log.h"
#include "sys/Paths.h"

namespace ingest {
namespace fs = std::filesystem;

namespace {
constexpr const char* EXT = ".amf";
constexpr const char* SIDE_EXT = ".info";
constexpr const char* TMP_EXT = ".tmp";
// Names tried for one capture before giving up: a second each of many profilers would not need it.
constexpr int MAX_NAME_TRIES = 10000;
// The folder is looked at again once its captures have grown by what the limit left free at the
// last look, at least this much and at most that: a look lists the folder, so it is not done per read.
constexpr std::uint64_t MIN_LIMIT_STEP = 64 * 1024;
constexpr std::uint64_t MAX_LIMIT_STEP = std::uint64_t(64) << 20;
// Growth is told to the folder's thread in steps of this much: the smallest step of the limit.
constexpr std::uint64_t GROWTH_STEP = MIN_LIMIT_STEP;
// How long the folder's end waits for a report under way before it lets its thread go.
constexpr auto REPORT_WAIT = std::chrono::seconds(2);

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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

bool write_all(int fd, const std::string& text, int& err) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t w = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

std::string megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1e6);
  return buf;
}

// The captures to remove, oldest first, until the folder is within `limit`. `grown` gives the
// bytes received by captures being recorded here, which may be ahead of what their files hold.
std::vector<CaptureInfo> enforce(const CaptureFolder& folder, std::uint64_t limit, const std::set<std::string>& busy,
                                 const std::map<std::string, std::uint64_t>& grown, std::uint64_t* remaining) {
  std::vector<CaptureInfo> all = folder.list(), removed;
  std::uint64_t total = 0;
  for (auto& c : all) {
    if (auto g = grown.find(c.path); g != grown.end()) c.bytes = std::max(c.bytes, g->second);
    total += c.bytes;
  }
  for (auto& c : all) {
    if (total <= limit) break;
    if (c.kept || busy.count(c.path)) continue;
    // Left open (or being recorded by another profiler): the user sees it once before it may go.
    if (!c.closed && (!c.offered || recording(c.path))) continue;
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
}  // namespace

bool CaptureInfo::read(const std::string& capture_path, CaptureInfo& out) {
  const std::string side = capture_path + SIDE_EXT;
  // Not blocking: a FIFO put in the side file's place must not hold the profiler up.
  int fd = ::open(side.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MAX_SIDE_FILE) {
    bool regular = S_ISREG(st.st_mode);
    ::close(fd);
    sys::log("Ignoring the capture side file " + side + ": " +
             (regular ? "larger than " + std::to_string(MAX_SIDE_FILE / 1024) + " KiB, not written by Lumora"
                      : std::string("not a regular file")));
    return false;
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t r = ::read(fd, text.data() + got, text.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  text.resize(got);

  out = CaptureInfo{};
  out.path = capture_path;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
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
    } else if (key == "offered") {
      out.offered = value == "yes";
    } else if (key == "opened") {
      out.opened = value == "yes";
    }
  }
  out.bytes = size_of(capture_path);
  return true;
}

bool CaptureInfo::write() const {
  std::string text = std::string("# Lumora capture: what the recorded bytes do not say\n") +
                     "start=" + iso_time(start_ms) + "\n" + "start_ms=" + std::to_string(start_ms) + "\n" +
                     "peer=" + one_line(peer) + "\n" + "name=" + one_line(name) + "\n" +
                     "kept=" + (kept ? "yes" : "no") + "\n" + "closed=" + (closed ? "yes" : "no") + "\n";
  if (offered) text += "offered=yes\n";
  if (opened) text += "opened=yes\n";
  const std::string side = side_path(), tmp = side + TMP_EXT;
  int err = 0;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    bool ok = write_all(fd, text, err);
    if (::close(fd) != 0 && ok) {
      err = errno;
      ok = false;
    }
    if (ok && ::rename(tmp.c_str(), side.c_str()) == 0) return true;
    if (ok) err = errno;
    ::unlink(tmp.c_str());  // nothing half-written stays behind
  } else {
    err = errno;
  }
  // No room for a new file (a full disk): the old side file's own block takes the new text.
  int in_place = ::open(side.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in_place >= 0) {
    int err2 = 0;
    bool ok = write_all(in_place, text, err2) && ::ftruncate(in_place, static_cast<off_t>(text.size())) == 0;
    ::close(in_place);
    if (ok) {
      sys::log("Capture side file " + side + " rewritten in place: " + std::strerror(err));
      return true;
    }
  }
  sys::log("Cannot write the capture side file " + side + ": " + std::strerror(err));
  return false;
}

// ---- The folder's owner thread

// One capture being recorded, as the folder's thread sees it.
struct CaptureFolder::Live {
  CaptureInfo info;
  std::uint64_t received = 0;
  bool ended = false;
};

struct CaptureFolder::Core {
  using LivePtr = std::shared_ptr<Live>;
  // What readers ask of the folder's thread.
  struct Begin {
    LivePtr live;
    bool* ok;
  };
  struct Grew {
    LivePtr live;
    std::uint64_t bytes;
  };
  struct Keep {
    LivePtr live;
    bool kept;
  };
  struct Name {
    LivePtr live;
    std::string content_name;
  };
  struct Close {
    LivePtr live;
  };
  struct Discard {
    LivePtr live;
  };
  using Message = std::variant<Begin, Grew, Keep, Name, Close, Discard>;

  explicit Core(Settings s) : settings(std::move(s)) {}

  const Settings settings;
  std::mutex m;  // the queue and the thread's state
  std::condition_variable work, done;
  std::deque<Message> queue;
  std::uint64_t posted = 0, handled = 0;
  bool running = false, stopping = false;
  std::thread thread;
  // The side files and the recordings, changed by one thread at a time: the folder's thread, or
  // the folder's end closing what is left.
  std::mutex files;
  std::vector<LivePtr> lives;
  bool quitting = false;  // under `files`: no more reports
  std::uint64_t grown_since_look = 0, next_look = 0;
  bool look_wanted = false, usage_wanted = false;  // after the messages at hand
  // What to tell once `files` is let go: a report may wait (a full mailbox), side files never do.
  std::vector<CaptureInfo> removed_to_tell;
  std::optional<std::uint64_t> usage_to_tell;

  // Queues a message; with `wait`, returns once the folder's thread has handled it. After the
  // folder stopped nothing is handled: every recording it began was closed by then.
  void post(Message message, bool wait) {
    std::unique_lock<std::mutex> lock(m);
    if (stopping || !running) return;
    queue.push_back(std::move(message));
    std::uint64_t ticket = ++posted;
    work.notify_one();
    if (wait) done.wait(lock, [&] { return handled >= ticket || !running; });
  }

  void start(const std::shared_ptr<Core>& self) {
    std::lock_guard<std::mutex> lock(m);
    if (running || stopping) return;
    running = true;
    // The thread holds the folder's state: a report stuck at the folder's end cannot outlive it.
    thread = std::thread([self] { self->run(); });
  }

  void stop() {
    std::unique_lock<std::mutex> lock(m);
    stopping = true;
    work.notify_one();
    if (!thread.joinable()) return;
    // A report under way may wait on a mailbox nobody reads any more (the program is ending):
    // after a while the thread is left to end by itself, holding what it uses.
    bool ended = done.wait_for(lock, REPORT_WAIT, [&] { return !running; });
    lock.unlock();
    if (ended)
      thread.join();
    else
      thread.detach();
  }

  void run() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      work.wait(lock, [&] { return !queue.empty() || stopping; });
      if (queue.empty()) break;
      // Everything asked meanwhile at once, and one look at the folder for all of it: players
      // arriving together (hundreds in a second) cost one listing, and their readers one wake-up,
      // not one each.
      std::deque<Message> batch;
      batch.swap(queue);
      lock.unlock();
      {
        std::lock_guard<std::mutex> guard(files);
        for (Message& message : batch) std::visit([this](auto& msg) { handle(msg); }, message);
        if (look_wanted) look();
        else if (usage_wanted) usage();
        look_wanted = usage_wanted = false;
      }
      tell(lock);
      handled += batch.size();
      done.notify_all();
    }
    running = false;
    done.notify_all();
  }

  // Runs the reports gathered while the side files were changed; `lock` (of m) is not held on
  // entry and is held on return.
  void tell(std::unique_lock<std::mutex>& lock) {
    std::vector<CaptureInfo> removed;
    std::optional<std::uint64_t> usage;
    {
      std::lock_guard<std::mutex> guard(files);
      if (!quitting) {
        removed.swap(removed_to_tell);
        usage.swap(usage_to_tell);
      }
      removed_to_tell.clear();
      usage_to_tell.reset();
    }
    for (const auto& c : removed)
      if (settings.on_removed) settings.on_removed(c);
    if (usage && settings.on_usage) settings.on_usage(*usage, settings.limit);
    lock.lock();
  }

  void handle(Begin& b) {
    *b.ok = b.live->info.write();
    if (!*b.ok) return;
    lives.push_back(b.live);
    look_wanted = true;  // a capture starting is a moment to look at the limit
  }
  void handle(Grew& g) {
    if (g.live->ended || g.bytes <= g.live->received) return;
    grown_since_look += g.bytes - g.live->received;
    g.live->received = g.bytes;
    if (grown_since_look >= next_look) look_wanted = true;
  }
  void handle(Keep& k) {
    if (k.live->ended || k.live->info.kept == k.kept) return;
    k.live->info.kept = k.kept;
    k.live->info.write();
  }
  void handle(Name& n) {
    Live& live = *n.live;
    if (live.ended) return;
    live.info.name = n.content_name;
    std::string safe = safe_name(n.content_name);
    if (!safe.empty()) {
      std::string base = live.info.path.substr(0, live.info.path.size() - std::string(EXT).size());
      // The first free name: another profiler may record the same content in the same second.
      for (int k = 1; k < MAX_NAME_TRIES; ++k) {
        std::string renamed = base + "-" + safe + (k == 1 ? "" : "_" + std::to_string(k)) + EXT;
        // Renaming keeps every open descriptor of the capture valid (the writer's and the lock).
        if (::renameat2(AT_FDCWD, live.info.path.c_str(), AT_FDCWD, renamed.c_str(), RENAME_NOREPLACE) == 0) {
          ::rename(live.info.side_path().c_str(), (renamed + SIDE_EXT).c_str());
          live.info.path = renamed;
          break;
        }
        if (errno != EEXIST) break;
      }
    }
    live.info.write();
  }
  void handle(Close& c) {
    if (c.live->ended) return;
    end(c.live);
    usage_wanted = true;
  }
  // What the folder holds now, to tell.
  void usage() {
    std::uint64_t total = 0;
    for (const auto& info : CaptureFolder(settings.dir).list()) total += info.bytes;
    usage_to_tell = total;
  }
  void handle(Discard& d) {
    d.live->ended = true;
    std::error_code ec;
    fs::remove(d.live->info.path, ec);
    fs::remove(d.live->info.side_path(), ec);
    forget(d.live);
  }

  // Under `files`.
  void close_all() {
    quitting = true;
    for (auto live : std::vector<LivePtr>(lives))
      if (!live->ended) end(live);
  }
  void end(const LivePtr& live) {
    live->ended = true;
    live->info.closed = true;
    live->info.bytes = size_of(live->info.path);
    live->info.write();
    forget(live);
  }
  void forget(LivePtr live) { lives.erase(std::remove(lives.begin(), lives.end(), live), lives.end()); }

  // The size limit: what it removes is logged and told, then what the folder holds.
  void look() {
    grown_since_look = 0;
    if (settings.limit == 0) {
      next_look = UINT64_MAX;
      return;
    }
    std::set<std::string> busy;
    std::map<std::string, std::uint64_t> grown;
    for (const auto& l : lives) {
      busy.insert(l->info.path);
      grown[l->info.path] = l->received;
    }
    std::uint64_t total = 0;
    for (const CaptureInfo& c : enforce(CaptureFolder(settings.dir), settings.limit, busy, grown, &total)) {
      sys::log("Capture removed to keep the capture folder within " + megabytes(settings.limit) + ": " + c.path +
               " (" + megabytes(c.bytes) + ")");
      removed_to_tell.push_back(c);
    }
    usage_to_tell = total;
    std::uint64_t room = total < settings.limit ? settings.limit - total : 0;
    // Over the limit with nothing left to remove (the rest is kept or live): look again later.
    next_look = room ? std::clamp(room, MIN_LIMIT_STEP, MAX_LIMIT_STEP) : MAX_LIMIT_STEP;
  }
};

CaptureFolder::CaptureFolder(std::string dir) : CaptureFolder(Settings{std::move(dir), 0, nullptr, nullptr}) {}

CaptureFolder::CaptureFolder(Settings settings) : _core(std::make_shared<Core>(std::move(settings))) {}

CaptureFolder::~CaptureFolder() {
  close_all();
  _core->stop();
}

const std::string& CaptureFolder::dir() const { return _core->settings.dir; }

void CaptureFolder::close_all() {
  // On this thread, not the folder's: that one may be held up by a report nobody reads now.
  std::lock_guard<std::mutex> guard(_core->files);
  _core->close_all();
}

// ---- Recordings

CaptureFolder::Recording::Recording(std::shared_ptr<Core> core, CaptureInfo info, int lock_fd)
    : _core(std::move(core)), _info(std::move(info)), _lock(lock_fd) {}

CaptureFolder::Recording::~Recording() {
  if (!_ended) close();
  if (_lock >= 0) ::close(_lock);
}

void CaptureFolder::Recording::name(const std::string& content_name) {
  if (_ended) return;
  _core->post(Core::Name{_live, content_name}, true);
  std::lock_guard<std::mutex> lock(_core->m);
  _info.name = content_name;
  _info.path = _live->info.path;
}

void CaptureFolder::Recording::keep(bool kept) {
  if (_ended) return;
  _info.kept = kept;
  _core->post(Core::Keep{_live, kept}, false);
}

void CaptureFolder::Recording::grew(std::uint64_t bytes) {
  // Told in steps: a reader reads many times a frame, the limit needs no byte-exact count.
  if (_ended || bytes < _reported + GROWTH_STEP) return;
  _reported = bytes;
  _core->post(Core::Grew{_live, bytes}, false);
}

void CaptureFolder::Recording::close() {
  if (_ended) return;
  _ended = true;
  _core->post(Core::Close{_live}, true);
  _info.closed = true;
  _info.bytes = size_of(_info.path);
}

void CaptureFolder::Recording::discard() {
  if (_ended) return;
  _ended = true;
  _core->post(Core::Discard{_live}, true);
}

std::unique_ptr<CaptureFolder::Recording> CaptureFolder::begin(std::int32_t inst_id, std::int64_t start_ms,
                                                               const std::string& peer, std::string* error) {
  const std::string& d = dir();
  // The captures hold the content's method names, stacks and timings: the user's alone.
  std::error_code ec;
  fs::path parent = fs::path(d).parent_path();
  if (!parent.empty() && !sys::Paths::make_folders(parent.string(), error)) return nullptr;
  if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
    if (error) *error = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (error) *error = d + " is not a folder";
    return nullptr;
  }
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(d.c_str(), 0700);

  CaptureInfo info;
  info.start_ms = start_ms;
  info.peer = peer;
  const std::string base = d + "/" + stamp(start_ms) + "-" + std::to_string(inst_id);
  // A name already taken (another profiler on this folder, in the same second) gets a counter:
  // taking the name is creating the file, so two profilers never share one.
  int fd = -1;
  for (int n = 1; n <= MAX_NAME_TRIES; ++n) {
    info.path = base + (n == 1 ? "" : "_" + std::to_string(n)) + EXT;
    fd = ::open(info.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) {
    if (error) *error = "cannot create " + info.path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (error) *error = "cannot lock " + info.path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(info.path.c_str());
    return nullptr;
  }
  _core->start(_core);
  auto live = std::make_shared<Live>();
  live->info = info;
  bool ok = false;
  _core->post(Core::Begin{live, &ok}, true);
  if (!ok) {
    // No side file, no capture: a capture nothing describes would be listed and removed by nobody.
    if (error) *error = "cannot write " + info.side_path();
    ::unlink(info.path.c_str());
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<Recording> rec(new Recording(_core, std::move(info), fd));
  rec->_live = std::move(live);
  return rec;
}

// ---- Looking at the folder

std::vector<CaptureInfo> CaptureFolder::list() const {
  std::vector<CaptureInfo> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir(), ec)) {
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

std::size_t CaptureFolder::remove_leftovers() const {
  std::size_t removed = 0;
  std::error_code ec;
  const std::string tmp_end = std::string(SIDE_EXT) + TMP_EXT;
  auto ends = [](const std::string& p, const std::string& end) {
    return p.size() > end.size() && p.compare(p.size() - end.size(), end.size(), end) == 0;
  };
  for (const auto& entry : fs::directory_iterator(dir(), ec)) {
    std::error_code e;
    if (!entry.is_regular_file(e) || entry.is_symlink(e)) continue;
    const std::string p = entry.path().string();
    bool leftover = false;
    if (ends(p, tmp_end)) {
      // A temporary side file lives for the moment of one write: one a minute old is nobody's.
      auto age = fs::file_time_type::clock::now() - entry.last_write_time(e);
      leftover = !e && age > std::chrono::minutes(1);
    } else if (ends(p, EXT)) {
      leftover = entry.file_size(e) == 0 && !e && !fs::exists(p + SIDE_EXT, e) && !recording(p);
    }
    if (leftover && fs::remove(p, e)) ++removed;
  }
  if (removed)
    sys::log("Removed " + std::to_string(removed) + " empty or temporary files left behind in " + dir());
  return removed;
}

std::uint64_t CaptureFolder::total_bytes() const {
  std::uint64_t n = 0;
  for (const auto& c : list()) n += c.bytes + size_of(c.side_path());
  return n;
}

std::vector<CaptureInfo> CaptureFolder::left_open() const {
  std::vector<CaptureInfo> out;
  for (auto& c : list())
    if (!c.closed && !c.opened && !recording(c.path)) out.push_back(c);
  return out;
}

std::vector<CaptureInfo> CaptureFolder::enforce_limit(std::uint64_t limit, const std::set<std::string>& busy,
                                                      std::uint64_t* remaining) const {
  return enforce(*this, limit, busy, {}, remaining);
}

bool CaptureFolder::set_kept(const std::string& capture_path, bool kept) {
  CaptureInfo info;
  if (!CaptureInfo::read(capture_path, info)) return false;
  info.kept = kept;
  return info.write();
}

bool CaptureFolder::set_offered(const std::string& capture_path) {
  CaptureInfo info;
  if (!CaptureInfo::read(capture_path, info)) return false;
  if (info.offered) return true;
  info.offered = true;
  return info.write();
}

bool CaptureFolder::set_opened(const std::string& capture_path) {
  CaptureInfo info;
  if (!CaptureInfo::read(capture_path, info) || info.closed || recording(capture_path)) return false;
  if (info.opened) return true;
  info.offered = info.opened = true;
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
