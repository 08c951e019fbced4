#include "ingest/CaptureFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "sys/Log.h"

namespace ingest {
namespace {

// Up to this much written since the last flush (a player's pace is well below it), flushing
// waits for the disk. More means bulk input (a capture replayed as fast as it goes): then
// writing back is started without waiting, so that the disk does not set the pace.
constexpr std::uint64_t WAITED_FLUSH = std::uint64_t(4) << 20;
constexpr auto FLUSH_EVERY = std::chrono::seconds(1);
// Appended bytes go to the writer in pieces of about this size, or sooner when the stream is
// slow: the writer takes whatever has waited this long.
constexpr std::size_t PIECE = 64 * 1024;
constexpr auto PIECE_WAIT = std::chrono::milliseconds(100);
// The writer may fall this far behind before appending waits for it.
constexpr std::size_t MAX_QUEUED = std::size_t(4) << 20;

std::string reason(int err) { return std::strerror(err); }

// A file size limit must end a recording with an error (EFBIG), not end the program.
void ignore_file_size_signal() {
  static const bool done = [] {
    struct sigaction old {};
    if (sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) signal(SIGXFSZ, SIG_IGN);
    return true;
  }();
  (void)done;
}

}  // namespace

// The writer thread and what it shares with the appending thread, all under one lock but the
// counter of written bytes.
struct CaptureFile::Writer {
  struct Piece {
    std::uint64_t at;  // offset in the stream of its first byte
    std::vector<std::uint8_t> bytes;
  };

  int fd;
  std::string path;
  std::mutex m;
  std::condition_variable work;  // the writer has something to do
  std::condition_variable moved;  // bytes were written, or the recording stopped
  std::deque<Piece> queue;
  std::size_t queued = 0;
  Piece filling;  // appended, not yet handed to the writer
  std::chrono::steady_clock::time_point filling_since;
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> recording{true};
  bool closing = false;
  std::string error;
  FailureHandler on_failure;
  std::uint64_t flushed = 0;
  std::chrono::steady_clock::time_point flushed_at = std::chrono::steady_clock::now();
  std::thread thread;

  Writer(int fd_, std::string path_, std::uint64_t size) : fd(fd_), path(std::move(path_)) {
    written = size;
    flushed = size;
    filling.at = size;
    thread = std::thread([this] { run(); });
  }

  // Under the lock: the bytes waiting in `filling` become the writer's.
  void hand_over() {
    if (filling.bytes.empty()) return;
    std::uint64_t next = filling.at + filling.bytes.size();
    queued += filling.bytes.size();
    queue.push_back(std::move(filling));
    filling = Piece{next, {}};
    work.notify_one();
  }

  void run() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      work.wait_for(lock, PIECE_WAIT, [&] { return !queue.empty() || closing; });
      if (!recording) return;
      // A slow stream's bytes go out after a short while, whatever their number.
      if (queue.empty() && !filling.bytes.empty() &&
          (closing || std::chrono::steady_clock::now() - filling_since >= PIECE_WAIT))
        hand_over();
      if (queue.empty()) {
        if (closing) return;
        if (written > flushed && std::chrono::steady_clock::now() - flushed_at >= FLUSH_EVERY) {
          lock.unlock();
          flush_some();
          lock.lock();
        }
        continue;
      }
      Piece& piece = queue.front();
      lock.unlock();
      std::string failure = write_all(piece);
      lock.lock();
      if (!failure.empty()) {
        // What was not written stays in the queue, for whoever must keep it in memory.
        stop(lock, failure);
        return;
      }
      queued -= piece.bytes.size();
      queue.pop_front();
      moved.notify_all();
      if (std::chrono::steady_clock::now() - flushed_at >= FLUSH_EVERY) {
        lock.unlock();
        flush_some();
        lock.lock();
      }
    }
  }

  // Writes the piece (what of it is not in the file yet); "" or why it failed.
  std::string write_all(Piece& piece) {
    std::size_t done = static_cast<std::size_t>(written - piece.at);
    while (done < piece.bytes.size()) {
      ssize_t w = ::write(fd, piece.bytes.data() + done, piece.bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return w < 0 ? reason(errno) : "nothing was written";
      done += static_cast<std::size_t>(w);
      written += static_cast<std::uint64_t>(w);
    }
    return "";
  }

  // Called without the lock: the bookkeeping of what is on the disk is taken and set under it.
  void flush_some() {
    std::uint64_t from, upto = written;
    {
      std::lock_guard<std::mutex> lock(m);
      from = flushed;
      flushed_at = std::chrono::steady_clock::now();
    }
    bool done = false;
#ifdef SYNC_FILE_RANGE_WRITE
    if (upto - from > WAITED_FLUSH) {
      sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(upto - from), SYNC_FILE_RANGE_WRITE);
      done = true;
    }
#endif
    if (!done) done = fdatasync(fd) == 0 || errno == EINVAL || errno == EROFS;
    if (done) {
      std::lock_guard<std::mutex> lock(m);
      flushed = std::max(flushed, upto);
    }
  }

  // Under the lock: the recording ends for good, with the reason told once.
  void stop(std::unique_lock<std::mutex>& lock, const std::string& why) {
    recording = false;
    error = "cannot write the capture '" + path + "': " + why;
    FailureHandler handler = on_failure;
    std::string text = error;
    std::uint64_t kept = written;
    moved.notify_all();
    lock.unlock();
    sys::log("Capture stopped: " + text + " (" + std::to_string(kept) + " bytes kept)");
    if (handler) handler(text);
    lock.lock();
  }

  // Ends the thread once everything appended is written (or the recording failed).
  void finish() {
    {
      std::lock_guard<std::mutex> lock(m);
      closing = true;
      hand_over();
      work.notify_one();
    }
    if (thread.joinable()) thread.join();
  }
};

CaptureFile::CaptureFile(int fd, std::string path, std::uint64_t size, bool recording)
    : _fd(fd), _path(std::move(path)), _size(size) {
  if (recording) _writer = std::make_unique<Writer>(fd, _path, size);
}

CaptureFile CaptureFile::create(const std::string& path) {
  ignore_file_size_signal();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw CaptureError("cannot create the capture '" + path + "': " + reason(errno));
  return CaptureFile(fd, path, 0, true);
}

CaptureFile CaptureFile::record_into(const std::string& path) {
  ignore_file_size_signal();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw CaptureError("cannot record into the capture '" + path + "': " + reason(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
    ::close(fd);
    throw CaptureError("cannot record into the capture '" + path + "': not an empty file");
  }
  return CaptureFile(fd, path, 0, true);
}

CaptureFile CaptureFile::open(const std::string& path) {
  // Not blocking: a FIFO in a capture's place would wait for a writer for ever. A regular file
  // reads the same either way.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw CaptureError("cannot open the capture '" + path + "': " + reason(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    ::close(fd);
    throw CaptureError("cannot open the capture '" + path + "': " + (S_ISREG(st.st_mode) ? reason(err) : "not a regular file"));
  }
  CaptureFile c(fd, path, static_cast<std::uint64_t>(st.st_size), false);
  try {
    c._map.cover(fd, c._size, false);
  } catch (const std::system_error& e) {
    throw CaptureError("cannot map the capture '" + path + "': " + e.what());
  }
  c._map.advise_sequential();
  return c;
}

CaptureFile::CaptureFile(CaptureFile&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _path(std::move(other._path)), _size(other._size),
      _writer(std::move(other._writer)), _map(std::move(other._map)) {}

CaptureFile& CaptureFile::operator=(CaptureFile&& other) noexcept {
  if (this != &other) {
    close();
    _fd = std::exchange(other._fd, -1);
    _path = std::move(other._path);
    _size = other._size;
    _writer = std::move(other._writer);
    _map = std::move(other._map);
  }
  return *this;
}

CaptureFile::~CaptureFile() { close(); }

bool CaptureFile::recording() const { return _writer && _writer->recording; }

bool CaptureFile::failed() const {
  if (!_writer) return false;
  std::lock_guard<std::mutex> lock(_writer->m);
  return !_writer->error.empty();
}

std::string CaptureFile::error() const {
  if (!_writer) return {};
  std::lock_guard<std::mutex> lock(_writer->m);
  return _writer->error;
}

std::uint64_t CaptureFile::written() const { return _writer ? _writer->written.load() : _size; }

bool CaptureFile::append(const std::uint8_t* data, std::size_t n) {
  if (!_writer || !_writer->recording) return false;
  Writer& w = *_writer;
  std::unique_lock<std::mutex> lock(w.m);
  // Far behind: the reader waits, so that a disk slower than the stream holds the stream back
  // instead of filling memory.
  w.moved.wait(lock, [&] { return w.queued < MAX_QUEUED || !w.recording; });
  if (!w.recording) return false;
  if (w.filling.bytes.empty()) w.filling_since = std::chrono::steady_clock::now();
  w.filling.bytes.insert(w.filling.bytes.end(), data, data + n);
  _size += n;
  if (w.filling.bytes.size() >= PIECE) w.hand_over();
  return true;
}

std::uint64_t CaptureFile::wait_written(std::uint64_t n) {
  if (!_writer) return _size;
  Writer& w = *_writer;
  std::unique_lock<std::mutex> lock(w.m);
  if (w.written < n) w.hand_over();
  w.moved.wait(lock, [&] { return w.written >= n || !w.recording || (w.closing && w.queue.empty()); });
  return w.written;
}

std::vector<std::uint8_t> CaptureFile::unwritten(std::uint64_t from) const {
  std::vector<std::uint8_t> out;
  if (!_writer) return out;
  Writer& w = *_writer;
  std::lock_guard<std::mutex> lock(w.m);
  auto take = [&](const Writer::Piece& p) {
    std::uint64_t end = p.at + p.bytes.size();
    if (end <= from) return;
    std::size_t skip = from > p.at ? static_cast<std::size_t>(from - p.at) : 0;
    out.insert(out.end(), p.bytes.begin() + static_cast<std::ptrdiff_t>(skip), p.bytes.end());
  };
  for (const auto& p : w.queue) take(p);
  take(w.filling);
  return out;
}

void CaptureFile::flush() {
  if (!_writer || !_writer->recording) return;
  wait_written(_size);
  Writer& w = *_writer;
  if (!w.recording) return;
  while (fdatasync(_fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EROFS) break;  // a file that cannot be synced (a special file system)
    std::unique_lock<std::mutex> lock(w.m);
    w.stop(lock, reason(errno));
    return;
  }
  std::lock_guard<std::mutex> lock(w.m);
  w.flushed = w.written;
  w.flushed_at = std::chrono::steady_clock::now();
}

void CaptureFile::close() {
  if (_fd < 0) return;
  if (_writer) {
    flush();
    _writer->finish();
    std::lock_guard<std::mutex> lock(_writer->m);
    _writer->recording = false;
  }
  // The view must cover the whole file before the descriptor goes.
  try {
    if (written()) _map.cover(_fd, written(), false);
  } catch (const std::system_error&) {
  }
  ::close(_fd);
  _fd = -1;
}

void CaptureFile::on_failure(FailureHandler handler) {
  if (!_writer) return;
  std::string error;
  {
    std::lock_guard<std::mutex> lock(_writer->m);
    _writer->on_failure = handler;
    error = _writer->error;
  }
  if (!error.empty() && handler) handler(error);
}

void CaptureFile::grow_view() const {
  if (_fd < 0) throw CaptureError("the capture '" + _path + "' is closed");
  try {
    _map.cover(_fd, _size, recording());
  } catch (const std::system_error& e) {
    throw CaptureError("cannot map the capture '" + _path + "': " + e.what());
  }
}

}  // namespace ingest
