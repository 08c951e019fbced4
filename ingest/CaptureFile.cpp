#include "ingest/CaptureFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "sys/Log.h"

namespace ingest {
namespace {

// Up to this much appended since the last flush (a player's pace is well below it), flushing
// waits for the disk. More means bulk input (a capture replayed as fast as it goes): then
// writing back is started without waiting, so that the disk does not set the decoder's pace.
constexpr std::uint64_t WAITED_FLUSH = std::uint64_t(4) << 20;
constexpr auto FLUSH_EVERY = std::chrono::seconds(1);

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

CaptureFile::CaptureFile(int fd, std::string path, std::uint64_t size, bool recording)
    : _fd(fd), _path(std::move(path)), _size(size), _recording(recording),
      _flushed_at(std::chrono::steady_clock::now()), _flushed_size(size) {}

CaptureFile CaptureFile::create(const std::string& path) {
  ignore_file_size_signal();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw CaptureError("cannot create the capture '" + path + "': " + reason(errno));
  return CaptureFile(fd, path, 0, true);
}

CaptureFile CaptureFile::record_into(const std::string& path) {
  ignore_file_size_signal();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw CaptureError("cannot record into the capture '" + path + "': " + reason(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0) {
    ::close(fd);
    throw CaptureError("cannot record into the capture '" + path + "': not an empty file");
  }
  return CaptureFile(fd, path, 0, true);
}

CaptureFile CaptureFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
      _recording(std::exchange(other._recording, false)), _error(std::move(other._error)),
      _on_failure(std::move(other._on_failure)), _map(std::move(other._map)), _flushed_at(other._flushed_at),
      _flushed_size(other._flushed_size) {}

CaptureFile& CaptureFile::operator=(CaptureFile&& other) noexcept {
  if (this != &other) {
    close();
    _fd = std::exchange(other._fd, -1);
    _path = std::move(other._path);
    _size = other._size;
    _recording = std::exchange(other._recording, false);
    _error = std::move(other._error);
    _on_failure = std::move(other._on_failure);
    _map = std::move(other._map);
    _flushed_at = other._flushed_at;
    _flushed_size = other._flushed_size;
  }
  return *this;
}

CaptureFile::~CaptureFile() { close(); }

bool CaptureFile::append(const std::uint8_t* data, std::size_t n) {
  if (!_recording) return false;
  while (n > 0) {
    ssize_t w = ::write(_fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      stop(w < 0 ? reason(errno) : "nothing was written");
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
    _size += static_cast<std::uint64_t>(w);
  }
  if (std::chrono::steady_clock::now() - _flushed_at >= FLUSH_EVERY) sync();
  return _recording;
}

void CaptureFile::sync() {
  _flushed_at = std::chrono::steady_clock::now();
#ifdef SYNC_FILE_RANGE_WRITE
  if (_size - _flushed_size > WAITED_FLUSH) {
    sync_file_range(_fd, static_cast<off_t>(_flushed_size), static_cast<off_t>(_size - _flushed_size),
                    SYNC_FILE_RANGE_WRITE);
    _flushed_size = _size;
    return;
  }
#endif
  flush();
}

void CaptureFile::flush() {
  if (!_recording) return;
  while (fdatasync(_fd) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == EROFS) break;  // a file that cannot be synced (a special file system)
    stop(reason(errno));
    return;
  }
  _flushed_at = std::chrono::steady_clock::now();
  _flushed_size = _size;
}

void CaptureFile::close() {
  if (_fd < 0) return;
  flush();
  _recording = false;
  // The view must cover the whole file before the descriptor goes.
  try {
    if (_size) _map.cover(_fd, _size, false);
  } catch (const std::system_error&) {
  }
  ::close(_fd);
  _fd = -1;
}

void CaptureFile::on_failure(FailureHandler handler) {
  _on_failure = std::move(handler);
  if (failed() && _on_failure) _on_failure(_error);
}

void CaptureFile::stop(const std::string& why) {
  _recording = false;
  _error = "cannot write the capture '" + _path + "': " + why;
  sys::log("Capture stopped: " + _error + " (" + std::to_string(_size) + " bytes kept)");
  if (_on_failure) _on_failure(_error);
}

void CaptureFile::grow_view() const {
  if (_fd < 0) throw CaptureError("the capture '" + _path + "' is closed");
  try {
    _map.cover(_fd, _size, _recording);
  } catch (const std::system_error& e) {
    throw CaptureError("cannot map the capture '" + _path + "': " + e.what());
  }
}

}  // namespace ingest
