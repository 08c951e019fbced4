// Accepts player connections on port 7934, one listening thread at a time, one reader thread each.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sys/TcpServer.h"
#include "sys/Thread.h"

namespace ingest {

class FLMListener {
 public:
  // Number that the next accepted connection gets; touched only by the listening thread.
  static std::int32_t next_inst_id;

  // Thread entry: the first message on the thread's own mailbox is the interface thread's handle
  // (or a hand-over from the previous listener). Listens until one connection arrives, starts the
  // next listening thread, then reads that connection until it ends.
  static void start();

  // Where to listen. The profiler uses 0.0.0.0:7934; tests and tools may pick another port
  // before the first listener starts.
  static std::string host;
  static std::uint16_t port;

  // What a listening thread passes to its successor: the interface thread's handle and the
  // listening socket itself, so that a player connecting during the hand-over is neither refused
  // nor reset.
  struct Handover {
    sys::ThreadHandle ui;
    std::shared_ptr<sys::TcpServer> server;
  };

  // Sent to the interface thread, instead of records, when port 7934 cannot be bound or listened
  // on (another program holds it): no listener runs after it.
  struct ListenFailed {
    std::string reason;
  };

  // Sent to the interface thread once a connection's reader has finished (the player went away
  // or its stream broke), after every record of that connection.
  struct ConnectionEnded {
    std::int32_t inst_id;
  };
};

}  // namespace ingest
