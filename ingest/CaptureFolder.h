// The folder of recorded captures: naming, the side file of each, the size limit, and captures left open.
#pragma once
#include <cstdint>
#include <functional>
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
  bool offered = false;    // left open, and a profiler has offered it once (the size limit may take it now)
  bool opened = false;     // left open, and the user has opened it since: no longer offered
  std::uint64_t bytes = 0;  // the capture's size on disk

  // A side file is a few hundred bytes; one larger than this, or no regular file at all (a FIFO,
  // a device), was not written by a profiler and is not read.
  static constexpr std::uint64_t MAX_SIDE_FILE = 64 * 1024;

  std::string side_path() const { return path + ".info"; }
  // Reads the side file of a capture; false when there is none, or it is not one (logged).
  static bool read(const std::string& capture_path, CaptureInfo& out);
  // Writes the side file: to a temporary file first, then renamed over the old one; when that
  // cannot be done (a full disk) the old one is rewritten in place, which needs no new block.
  // False (logged, naming the side file) when neither worked; no temporary file stays behind.
  bool write() const;
};

// The folder's owner: every change to a side file, and every look at the size limit, happens on
// one thread of the folder's own, in the order asked, so that a capture is never removed while its
// side file is being changed. Readers ask through their Recording (growth, a name, keep, close)
// and never list the folder themselves. Destroying the folder closes every recording it began that
// is still open (a quit closes them in order: only a crash or a kill leaves one open).
class CaptureFolder {
 public:
  struct Settings {
    std::string dir;
    // The size limit the folder is held to as captures grow (0: none).
    std::uint64_t limit = 0;
    // Told on the folder's thread: each capture the limit removed, and what the folder holds
    // after each look at the limit and after each capture closed.
    std::function<void(const CaptureInfo& removed)> on_removed;
    std::function<void(std::uint64_t bytes, std::uint64_t limit)> on_usage;
  };

  explicit CaptureFolder(std::string dir);
  explicit CaptureFolder(Settings settings);
  ~CaptureFolder();
  CaptureFolder(const CaptureFolder&) = delete;
  CaptureFolder& operator=(const CaptureFolder&) = delete;
  const std::string& dir() const;

  struct Core;
  struct Live;

  // A capture being recorded: its capture is locked as long as this lives, so that another
  // profiler does not take it for one left open. Changes go to the folder's thread.
  class Recording {
   public:
    ~Recording();  // closes the recording when neither close() nor discard() did
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;
    CaptureInfo& info() { return _info; }
    // Names the capture after the content (the files are renamed; an open file stays valid).
    void name(const std::string& content_name);
    void keep(bool kept);
    // The capture has grown to `bytes` received: the folder looks at its size limit when enough
    // has been added since its last look. Cheap: a message, no file is touched here.
    void grew(std::uint64_t bytes);
    // Recording ended in order.
    void close();
    // Removes the capture and its side file: nothing worth keeping was recorded (a policy-file
    // request, a connection that sent nothing).
    void discard();

   private:
    friend class CaptureFolder;
    friend struct Core;
    Recording(std::shared_ptr<Core> core, CaptureInfo info, int lock_fd);
    std::shared_ptr<Core> _core;
    std::shared_ptr<Live> _live;  // the folder thread's record of it
    CaptureInfo _info;  // the reader's copy: the path as of the last name()
    int _lock = -1;
    bool _ended = false;
    std::uint64_t _reported = 0;  // growth told to the folder's thread
  };

  // Makes the folder if needed (0700) and a new, empty capture (0600) for a connection accepted
  // at start_ms, named by the time and inst_id (the next free name when taken, by another
  // profiler say); the capture's writer opens it for recording. Null (with the reason) when the
  // folder cannot be made or written; nothing is left behind then.
  std::unique_ptr<Recording> begin(std::int32_t inst_id, std::int64_t start_ms, const std::string& peer,
                                   std::string* error = nullptr);

  // Makes the folder if needed, the user's alone (0700; one made open to others by an older
  // version is closed to them). False (with the reason) when it cannot be made.
  bool make(std::string* error = nullptr) const;

  // Closes every recording this folder began that is still open (their side files say closed).
  // Reports (on_removed, on_usage) stop from here on: this is the folder's end.
  void close_all();

  // Removes what an earlier profiler left behind that nothing lists: empty captures without a
  // side file and temporary side files, none of them in use. Returns how many went (logged).
  std::size_t remove_leftovers() const;

  // Every capture in the folder that has a side file, oldest first.
  std::vector<CaptureInfo> list() const;
  // Bytes the folder's captures take.
  std::uint64_t total_bytes() const;
  // Captures a profiler left open (it ended without closing them), that no running profiler
  // records now and that the user has not opened since.
  std::vector<CaptureInfo> left_open() const;
  // Removes the oldest captures that were not kept, and are not being recorded (`busy`), until
  // the folder is within `limit` bytes; returns what it removed (the caller logs it), and the
  // bytes the folder's captures take afterwards in *remaining. A capture left open that was never
  // offered stays: the user sees it once before the limit may take it.
  std::vector<CaptureInfo> enforce_limit(std::uint64_t limit, const std::set<std::string>& busy,
                                         std::uint64_t* remaining = nullptr) const;
  // The same three marks as below, made on the folder's thread (in order with everything else it
  // does to side files, the size limit included): what the interface thread uses.
  bool keep(const std::string& capture_path, bool kept);
  bool offered(const std::string& capture_path);
  bool opened(const std::string& capture_path);

  // Marks a capture kept or not (its side file); false when it has none.
  static bool set_kept(const std::string& capture_path, bool kept);
  // A capture left open has been offered to the user; false when it has no side file.
  static bool set_offered(const std::string& capture_path);
  // A capture left open has been opened by the user: it is no longer offered as left open.
  // False when it has no side file or was closed in order (nothing to mark).
  static bool set_opened(const std::string& capture_path);

  // The file name part for a content name: letters, digits, dot, dash and underscore, the rest
  // replaced, at most 64 characters.
  static std::string safe_name(const std::string& content_name);

 private:
  std::shared_ptr<Core> _core;
};

}  // namespace ingest
