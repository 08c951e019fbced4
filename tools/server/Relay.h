// Serves the players' records to attached profilers: the history for late ones, a bounded queue each for the live.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tools/server/AllowList.h"
#include "tools/server/History.h"
#include "tools/server/RelayRecord.h"

namespace relay {

// One thread (the one that calls run) owns the history, the profilers and their sockets; the
// listener and its readers send it their records through a mailbox, as they would send them to the
// profiler's interface thread. Nothing else crosses between threads, and no profiler can hold the
// players back: each has its own queue, written as fast as it reads, and is closed (told why) when
// it falls behind for good.
class Relay {
 public:
  struct Settings {
    std::string serve_host = "0.0.0.0";
    std::uint16_t serve_port = 7933;
    AllowList allow;
    History::Limit keep;
    // Bytes of records a profiler may have waiting without question; more than that, it must be
    // catching up: each look, `profiler_patience` apart, finds less waiting than the one before.
    std::uint64_t profiler_queue = std::uint64_t(64) << 20;
    // Bytes of live records waiting at which a profiler is closed at once: 0 for 8 times the queue.
    std::uint64_t profiler_ceiling = 0;
    std::chrono::milliseconds profiler_patience{30000};
    // How long a profiler the server closes has to take the notice that says why.
    std::chrono::milliseconds close_linger{30000};
  };

  // What the players' side reports, in the order it happened.
  struct PlayerStarted {
    std::int32_t inst_id;
    std::string peer;
  };
  struct PlayerEnded {
    std::int32_t inst_id;
  };
  using Event = std::variant<RecordPtr, PlayerStarted, PlayerEnded>;

  explicit Relay(Settings settings);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Binds and listens on the serve address; throws std::runtime_error with the reason.
  void open();
  std::uint16_t serve_port() const;  // the port bound (the one asked for, unless that was 0)

  // Starts the players' side: the telemetry listener on host:port (the same listener, readers and
  // policy answer as the profiler's), sending to this relay's thread; the relay owns it and ends its
  // readers when it goes. Once per relay. When the players' port cannot be opened, the relay stops
  // with status 1.
  void start_players(const std::string& host, std::uint16_t port);

  // Ends run() at SIGINT or SIGTERM, with status 0.
  void stop_on_signals();

  // Serves on the calling thread until stop(); returns stop's status.
  int run();
  // Thread-safe: tells every profiler that the server is shutting down, closes them, and ends
  // run() with `status`.
  void stop(int status);
  // Thread-safe: events of players, in order, for a relay fed by something other than the listener.
  void deliver(std::vector<Event> events);

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace relay
