// Accepts player connections on port 7934: one acceptor thread for the program's life, one reader thread each.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sys/Thread.h"

namespace ingest {

class CaptureFolder;

class FLMListener {
 public:
  // Number that the next accepted connection gets; touched only by the acceptor thread.
  static std::int32_t next_inst_id;

  // Thread entry: the first message on the thread's own mailbox is the interface thread's handle.
  // Listens with the system's largest backlog and, for the rest of the program's life, accepts
  // each connection, numbers it and hands it to a reader thread of its own at once, so that
  // accepting never waits on anything else and players arriving together are all served.
  static void start();

  // Where to listen. The profiler uses 0.0.0.0:7934; tests and tools may pick another address
  // before the listener starts.
  static std::string host;
  static std::uint16_t port;

  // The port actually listened on once listening (useful when `port` was 0), else 0.
  static std::atomic<std::uint16_t> bound_port;

  // Where each connection is recorded as it arrives (its capture, see CaptureFile and
  // CaptureFolder), and how many bytes that folder may hold; set before the listener starts. The
  // profiler records; lumora-dump and lumora-server leave the folder empty and record nothing.
  static std::string capture_folder;
  static std::uint64_t capture_limit;
  // The folder's owner that connections are recorded through (its thread keeps the size limit
  // and the side files); none, or no capture_folder: nothing is recorded. Its owner closes what
  // is left at the end.
  static std::shared_ptr<CaptureFolder> recordings;

  // When set before the listener starts, the interface thread also gets a ConnectionStarted ahead
  // of each connection's records (lumora-server logs who connected; the profiler has no use for it).
  static bool report_connections;

  // Sent to the interface thread, instead of records, when port 7934 cannot be bound or listened
  // on (another program holds it): no listener runs after it.
  struct ListenFailed {
    std::string reason;
  };

  // Sent ahead of a connection's first record when report_connections is set.
  struct ConnectionStarted {
    std::int32_t inst_id;
    std::string peer;  // address:port of the player
  };

  // Sent ahead of a recorded connection's first record: where its capture is, and the reader's
  // handle, which takes KeepCapture. Sent again with the new path when the capture is renamed after
  // the content (the name record has then been sent).
  struct CaptureStarted {
    std::int32_t inst_id;
    std::string path;
    sys::ThreadHandle reader;
  };
  // Sent when a connection is not recorded (the folder cannot be made or written) or its recording
  // stopped (a full disk): the session goes on from memory, and `reason` says why.
  struct CaptureFailed {
    std::int32_t inst_id;
    std::string reason;
  };
  // To a reader: mark its capture kept (the size limit never removes it) or not. Once the
  // connection has ended the side file is the interface thread's to change (CaptureFolder::set_kept).
  struct KeepCapture {
    bool kept;
  };
  // Sent when the size limit removed a capture (each is logged as well).
  struct CaptureRemoved {
    std::string path;
  };
  // What the capture folder holds, after each look at the size limit.
  struct CaptureUsage {
    std::uint64_t bytes;
    std::uint64_t limit;
  };

  // Removes the oldest captures that were not kept, and are not being recorded, until the folder
  // is within capture_limit; logs each and tells `ui` (when valid). Returns what it removed, and
  // the bytes the folder holds afterwards in *remaining.
  static std::vector<std::string> enforce_capture_limit(const sys::ThreadHandle& ui,
                                                        std::uint64_t* remaining = nullptr);

  // Sent to the interface thread once a connection's reader has finished (the player went away
  // or its stream broke), after every record of that connection and once its socket is closed. A
  // policy-file request ends this way too, having sent no record.
  struct ConnectionEnded {
    std::int32_t inst_id;
  };
};

}  // namespace ingest
