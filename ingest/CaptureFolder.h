// The folder of recorded captures: naming, the side file of each, the size limit, and captures left open.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ingest {

// What a capture's bytes do not say, kept beside it in `<capture>.info`, one `key=value` a line
// (keys this version does not know are ignored, so that later ones can add some).
struct CaptureInfo {
  std::string path;        // the capture: the raw bytes of one connection
  std::int64_t start_ms = 0;  // when the connection was accepted, milliseconds since 1970 (UTC)
  std::string peer;        // the player's address
  std::string name;        // the content's name, once the player said it
  bool kept = false;       // the user kept it: the size limit never removes it
  bool closed = false;     // recording ended in order (false: the profiler ended without closing it)
  std::uint64_t bytes = 0;  // the capture's size on disk

  std::string side_path() const { return path + ".info"; }
  // Reads the side file of a capture; false when there is none.
  static bool read(const std::string& capture_path, CaptureInfo& out);
  // Writes the side file (to a temporary file first, then renamed over the old one).
  bool write() const;
};

class CaptureFolder {
 public:
  explicit CaptureFolder(std::string dir) : _dir(std::move(dir)) {}
  const std::string& dir() const { return _dir; }

  // A capture being recorded: its side file is locked as long as this lives, so that another
  // profiler does not take it for one left open.
  class Recording {
   public:
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    CaptureInfo& info() { return _info; }
    // Names the capture after the content (the files are renamed; an open file stays valid).
    void name(const std::string& content_name);
    void keep(bool kept);
    // Recording ended in order.
    void close();
    // Removes the capture and its side file: nothing worth keeping was recorded (a policy-file
    // request, a connection that sent nothing).
    void discard();

   private:
    friend class CaptureFolder;
    Recording(CaptureInfo info, int lock_fd) : _info(std::move(info)), _lock(lock_fd) {}
    CaptureInfo _info;
    int _lock = -1;
  };

  // Makes the folder if needed and the names of a new capture for a connection accepted at
  // start_ms; the capture file itself is the caller's to create. Null (with the reason) when the
  // folder cannot be made or written.
  std::unique_ptr<Recording> begin(std::int32_t inst_id, std::int64_t start_ms, const std::string& peer,
                                   std::string* error = nullptr);

  // Every capture in the folder that has a side file, oldest first.
  std::vector<CaptureInfo> list() const;
  // Bytes the folder's captures take.
  std::uint64_t total_bytes() const;
  // Captures a profiler left open (it ended without closing them) and that no running profiler
  // records now.
  std::vector<CaptureInfo> left_open() const;
  // Removes the oldest captures that were not kept, and are not being recorded (`busy`), until
  // the folder is within `limit` bytes; returns what it removed (the caller logs it), and the
  // bytes the folder's captures take afterwards in *remaining.
  std::vector<CaptureInfo> enforce_limit(std::uint64_t limit, const std::set<std::string>& busy,
                                         std::uint64_t* remaining = nullptr) const;
  // Marks a capture kept or not (its side file); false when it has none.
  static bool set_kept(const std::string& capture_path, bool kept);

  // The file name part for a content name: letters, digits, dot, dash and underscore, the rest
  // replaced, at most 64 characters.
  static std::string safe_name(const std::string& content_name);

 private:
  std::string _dir;
};

}  // namespace ingest
