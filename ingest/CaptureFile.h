// One connection's raw bytes on disk as they arrive, and a read-only view of what the file holds.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/FileMapping.h"

namespace ingest {

// A capture that cannot be made or opened; the text says which file and why.
class CaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bytes of a capture are the stream exactly as received, with no header, so `lumora-dump`,
// `lumora-feed --replay` and the profiler read it alike. While a connection is recorded, a writer
// thread of the capture's own puts what is appended into the file, within a fraction of a second
// (so the reader that appends never waits on the kernel's copy), and on the disk at most about a
// second later. The decoder reads earlier values back through view(): the file's pages, which the
// kernel may drop and read again, instead of a copy in the program's memory.
//
// A write that fails (disk full, a file size limit) stops the recording for good: error() says
// why, the failure handler runs once, later appends do nothing, what was written stays readable,
// and what was appended but never written can be taken back (unwritten()). Nothing else stops
// because of it.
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

  // Appends bytes as they were received (copied; the writer thread writes them). False when the
  // capture is not (or no longer) recording. Waits only when the writer is far behind.
  bool append(const std::uint8_t* data, std::size_t n);
  // Puts everything appended so far on the disk and waits for it. Appending does this by itself
  // at least once a second (see append).
  void flush();
  // Ends the recording: what was appended is flushed and the file is closed for writing. The view
  // stays valid until the capture is destroyed.
  void close();

  // Runs once, with the reason, when a recording stops because of an error (on the writer
  // thread). A handler set after the failure runs at once.
  void on_failure(FailureHandler handler);

  bool recording() const;
  bool failed() const;
  std::string error() const;
  const std::string& path() const { return _path; }
  // Bytes received: appended, written or about to be.
  std::uint64_t size() const { return _size; }
  // Bytes the file holds now.
  std::uint64_t written() const;
  // Waits until the file holds at least `n` bytes, or the recording stopped; what it holds then.
  std::uint64_t wait_written(std::uint64_t n);
  // After a failed recording: the bytes received from `from` on that never reached the file.
  std::vector<std::uint8_t> unwritten(std::uint64_t from) const;

  // The file's bytes [0, written()), read-only. The mapping covers every byte received, so bytes
  // written after this call are readable through the same view (up to a later written()).
  // Recording may grow the file beyond the mapping: the next call then maps more, which may move
  // the view, so a view is good until the next call.
  std::span<const std::uint8_t> view() const {
    if (_size > _map.length()) grow_view();
    return {_map.data(), static_cast<std::size_t>(written())};
  }
  // How far the current view may be read once written() has passed: the mapped length.
  std::uint64_t mapped() const { return _map.length(); }

 private:
  struct Writer;
  CaptureFile(int fd, std::string path, std::uint64_t size, bool recording);
  void grow_view() const;

  int _fd = -1;
  std::string _path;
  std::uint64_t _size = 0;
  std::unique_ptr<Writer> _writer;  // while recording (and after, until closed)
  mutable sys::FileMapping _map;
};

}  // namespace ingest
