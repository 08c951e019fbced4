// Accepts player connections on port 7934: one acceptor thread, one reader thread per connection, all its own.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ingest/Inbox.h"
#include "ingest/Message.h"
#include "sys/TcpServer.h"

namespace ingest {

class CaptureFolder;

// The listener owns its acceptor and every reader it started; destroying it stops accepting,
// wakes every reader (its socket is shut down, its lane closed), and joins them all, so nothing
// a reader uses can go before the reader has ended.
class FLMListener {
 public:
  struct Settings {
    // Where to listen. The profiler uses 0.0.0.0:7934; tests and tools pick another address.
    std::string host = "0.0.0.0";
    std::uint16_t port = 7934;
    // Where each connection is recorded as it arrives (its capture, see CaptureFile and
    // CaptureFolder), and how many bytes that folder may hold. Empty: nothing is recorded (what
    // lumora-dump and lumora-server do).
    std::string capture_folder;
    std::uint64_t capture_limit = 10ull * 1000 * 1000 * 1000;
    // The folder's owner that connections are recorded through (its thread keeps the size limit
    // and the side files; its owner closes what is left at the end). None: nothing is recorded.
    std::shared_ptr<CaptureFolder> recordings;
    // A ConnectionStarted ahead of each connection's records (lumora-server logs who connected).
    bool report_connections = false;
    // Records go out parsed (Record) rather than as their JSON text: the profiler's window takes
    // them ready, the parsing done on each connection's own thread.
    bool parse_records = false;
    // The number the first connection gets; the next get the numbers after it.
    std::int32_t first_inst_id = 0;
  };

  // Kept for the names the rest of the program uses.
  using ListenFailed = ingest::ListenFailed;
  using ConnectionStarted = ingest::ConnectionStarted;
  using ConnectionEnded = ingest::ConnectionEnded;
  using CaptureStarted = ingest::CaptureStarted;
  using CaptureFailed = ingest::CaptureFailed;
  using KeepCapture = ingest::KeepCapture;
  using CaptureRemoved = ingest::CaptureRemoved;
  using CaptureUsage = ingest::CaptureUsage;

  // Messages go to `inbox`: each connection's in a lane of its own, in order.
  FLMListener(Settings settings, std::shared_ptr<Inbox> inbox);
  ~FLMListener();
  FLMListener(const FLMListener&) = delete;
  FLMListener& operator=(const FLMListener&) = delete;

  // Listens with the system's largest backlog and starts the acceptor thread, which accepts each
  // connection, numbers it and hands it to a reader thread of its own at once, so that accepting
  // never waits on anything else and players arriving together are all served. When the port
  // cannot be bound or listened on, logs it, posts ListenFailed and returns false.
  bool start();

  // The port actually listened on once listening (the one asked for, unless that was 0), else 0.
  std::uint16_t bound_port() const { return _bound_port; }
  const Settings& settings() const { return _settings; }
  // Readers running now.
  std::size_t readers() const;

  // Removes the oldest captures that were not kept, and are not being recorded, until `folder`
  // is within `limit`; logs each and tells `to` (when given). Returns what it removed, and the
  // bytes the folder holds afterwards in *remaining.
  static std::vector<std::string> enforce_capture_limit(const std::string& folder, std::uint64_t limit,
                                                        Inbox::Lane* to, std::uint64_t* remaining = nullptr);

  struct Reader;

 private:
  void accept_loop();
  void read_connection(Reader& reader);
  void reap();  // joins readers that have ended

  const Settings _settings;
  std::shared_ptr<Inbox> _inbox;
  sys::TcpServer _server;
  std::atomic<std::uint16_t> _bound_port{0};
  std::atomic<bool> _stopping{false};
  std::thread _acceptor;
  mutable std::mutex _readers_mutex;
  std::list<std::unique_ptr<Reader>> _readers;
  std::int32_t _next_inst_id;  // the acceptor's alone
};

}  // namespace ingest
