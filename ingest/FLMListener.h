// Accepts player connections on port 7934: one acceptor thread for the program's life, one reader thread each.
#pragma once
#include <cstdint>
#include <string>

#include "sys/Thread.h"

namespace ingest {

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

  // Sent to the interface thread once a connection's reader has finished (the player went away
  // or its stream broke), after every record of that connection and once its socket is closed. A
  // policy-file request ends this way too, having sent no record.
  struct ConnectionEnded {
    std::int32_t inst_id;
  };
};

}  // namespace ingest
