// What the way in hands the interface thread (or a tool's own thread): one typed value per message.
#pragma once
#include <cstdint>
#include <string>
#include <variant>

#include "ingest/Record.h"
#include "sys/Thread.h"

namespace ingest {

// Sent instead of records when the listener's port cannot be bound or listened on (another
// program holds it): no listener runs after it.
struct ListenFailed {
  std::string reason;
};

// Sent ahead of a connection's first record when the listener reports connections.
struct ConnectionStarted {
  std::int32_t inst_id;
  std::string peer;  // address:port of the player
};

// Sent once a connection's reader has finished (the player went away or its stream broke),
// after every record of that connection and once its socket is closed. A policy-file request
// ends this way too, having sent no record.
struct ConnectionEnded {
  std::int32_t inst_id;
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

// To a reader (through its thread's mailbox): mark its capture kept (the size limit never removes
// it) or not. Once the connection has ended the side file is the interface thread's to change.
struct KeepCapture {
  bool kept;
};

// Sent when the size limit removed a capture (each is logged as well).
struct CaptureRemoved {
  std::string path;
};

// What the capture folder holds (captures being recorded included), after each look at the size limit.
struct CaptureUsage {
  std::uint64_t bytes;
  std::uint64_t limit;
};

// The end of a source that is not a player connection (a server's records): nothing follows it.
struct SourceEnded {
  std::string note;  // why it ended; empty for a plain close
};

// A record as its JSON text (what the relay forwards and lumora-dump prints), or parsed where it
// arrived (what the profiler's window takes).
using Message = std::variant<std::string, Record, ConnectionStarted, ConnectionEnded, ListenFailed, CaptureStarted,
                             CaptureFailed, CaptureRemoved, CaptureUsage, SourceEnded>;

}  // namespace ingest
