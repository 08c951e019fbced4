// One connection's raw bytes on disk as they arrive, and a read-only view of what the file holds.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

#include "sys/FileMapping.h"

namespace ingest {

// A capture that cannot be made or opened; the text says which file and why.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a capture are the stream exactly as received, with no header, so `lumora-dump`,
// `lumora-feed --replay` and the profiler read it alike. While a connection is recorded, every
// append goes to the kernel at once (the profiler crashing loses nothing) and reaches the disk at
// most about a second later. The decoder reads earlier values back through view(): the file's
// pages, which the kernel may drop and read again, instead of a copy in the program's memory.
//
// A write that fails (disk full, a file size limit) stops the recording for good: error() says
// why, the failure handler runs once, later appends do nothing, and what was written stays
// readable. Nothing else stops because of it.
class CaptureFile {
 public:
  using FailureHandler = std::function<void(const std::string& reason)>;

  // Starts a new, empty capture at `path` for recording; an existing file is never overwritten.
  static CaptureFile create(const std::string& path);
  // Starts recording into an empty file that exists already: the capture folder makes the file
  // itself, to lock it from the first moment (see CaptureFolder::begin).
  static CaptureFile record_into(const std::string& path);
  // An existing capture, for reading only; the view holds what the file held when opened.
  static CaptureFile open(const std::string& path);

  CaptureFile(CaptureFile&& other) noexcept;
  CaptureFile& operator=(CaptureFile&& other) noexcept;
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;
  ~CaptureFile();  // closes, as close() does

  // Appends bytes as they were received. False when the capture is not (or no longer) recording.
  bool append(const std::uint8_t* data, std::size_t n);
  // Puts everything appended so far on the disk and waits for it. Appending does this by itself
  // at least once a second (see append).
  void flush();
  // Ends the recording: what was appended is flushed and the file is closed for writing. The view
  // stays valid until the capture is destroyed.
  void close();

  // Runs once, with the reason, when a recording stops because of an error (on the thread that
  // appends). A handler set after the failure runs at once.
  void on_failure(FailureHandler handler);

  bool recording() const { return _recording; }
  bool failed() const { return !_error.empty(); }
  const std::string& error() const { return _error; }
  const std::string& path() const { return _path; }
  // Bytes the file holds: received and written.
  std::uint64_t size() const { return _size; }

  // The file's bytes [0, size()), read-only. Recording may grow the file beyond the mapping: the
  // next call then maps more, which may move the view, so a view is good until the next call.
  std::span<const std::uint8_t> view() const {
    if (_size > _map.length()) grow_view();
    return {_map.data(), static_cast<std::size_t>(_size)};
  }

 private:
  CaptureFile(int fd, std::string path, std::uint64_t size, bool recording);
  void grow_view() const;
  void stop(const std::string& reason);
  void sync();

  int _fd = -1;
  std::string _path;
  std::uint64_t _size = 0;
  bool _recording = false;
  std::string _error;
  FailureHandler _on_failure;
  mutable sys::FileMapping _map;
  // Periodic flushing: when it last ran and how much was on disk then.
  std::chrono::steady_clock::time_point _flushed_at;
  std::uint64_t _flushed_size = 0;
};

}  // namespace ingest
