#include "tools/server/Relay.h"

#include <asio.hpp>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "ingest/FLMListener.h"
#include "ingest/Inbox.h"
#include "sys/Log.h"
#include "sys/Thread.h"

namespace relay {
namespace {

using asio::ip::tcp;

std::string endpoint_text(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::string address_text(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// Most records a profiler gets in one write (two buffers each) and roughly how many bytes: one
// system call per write, big enough that a replay of the history goes at the link's pace.
constexpr std::size_t WRITE_RECORDS = 32;
constexpr std::size_t WRITE_BYTES = std::size_t(1) << 20;

// Records that arrive within this time of the first of a burst are handed on together: one wake-up
// of this thread and one write per profiler for all of them instead of one per record. Over
// loopback with 16 heavy players this takes the relay's own share of a core from about 3 % to 2 %;
// a profiler draws at 30 frames per second, so the delay does not show.
constexpr std::chrono::milliseconds COALESCE{10};

// Once the server stops, profilers have this long to take what is on its way and the notice.
constexpr std::chrono::seconds SHUTDOWN_WAIT{2};

// How far a profiler may fall behind, and for how long.
struct ProfilerLimits {
  std::uint64_t queue;                 // waiting above this, it must be catching up
  std::uint64_t ceiling;               // live records waiting: closed at once above this
  std::chrono::milliseconds patience;  // how long it has to show that it is catching up
  std::chrono::milliseconds linger;    // how long a closed one has to take the notice
};

// One attached profiler: what it has still to get (the history as it was when it attached, then
// the live records since), and its socket, which it only ever sends keep-alives on.
//
// A profiler that reads can still fall behind for a while (256 players arriving at once); one
// that falls behind for good, or does not read at all, would keep the records it has not taken
// for ever. So: behind by more than the queue, it must be catching up, its backlog smaller at
// each look, `patience` apart, than at the one before; and the live records waiting for it never
// go over the ceiling. Closing one sends it the reason first, as its last record.
class Profiler : public std::enable_shared_from_this<Profiler> {
 public:
  Profiler(tcp::socket socket, std::string peer, std::vector<RecordPtr> replay, const ProfilerLimits& limits,
           std::function<void()> on_gone)
      : _socket(std::move(socket)),
        _watch(_socket.get_executor()),
        _linger(_socket.get_executor()),
        _peer(std::move(peer)),
        _replay(std::move(replay)),
        _limits(limits),
        _on_gone(std::move(on_gone)) {
    for (const auto& r : _replay) _replay_bytes += r->wire_size();
  }

  void start() {
    sys::log("Profiler " + _peer + " attached; sending it the " + std::to_string(_replay.size()) +
             " records held (" + History::size_text(_replay_bytes) + ")");
    read_word();
    watch_backlog();
    write_more();
  }

  // Turns the profiler away at once: the notice, and nothing else. It is not kept waiting for
  // long, so that a stream of refused connections holds few sockets.
  void refuse(const std::string& log, const std::string& notice) {
    read_word();
    close(log, notice, false, SHUTDOWN_WAIT);
  }

  // A live record: queued behind what the profiler has not got yet.
  void push(const RecordPtr& record) {
    if (_state != State::Open) return;
    _live.push_back(record);
    _live_bytes += record->wire_size();
    if (_live_bytes > _limits.ceiling) {
      std::string why = "too slow, " + History::size_text(_live_bytes) + " of live records waiting for it";
      close("closed: " + why, "the server closed this connection: " + why, false, _limits.linger);
      return;
    }
    watch_backlog();
    write_more();
  }

  // Ends the attachment, saying why: the notice goes out after what is being written (with
  // `flush`, after everything waiting), then the connection is shut. A profiler that has not taken
  // it within `linger` is cut off.
  void close(const std::string& log, const std::string& notice, bool flush, std::chrono::milliseconds linger) {
    if (_state != State::Open) return;
    sys::log("Profiler " + _peer + " " + log);
    _state = State::Closing;
    _watch.cancel();
    if (!flush) {
      // What is not being written yet is let go now, not when the profiler reads.
      _replay.resize(_replay_next);
      _replay_bytes = 0;
      for (std::size_t k = _replay_done; k < _replay_next; ++k) _replay_bytes += _replay[k]->wire_size();
      _live.erase(_live.begin() + std::ptrdiff_t(_writing_live), _live.end());
      _live_bytes = 0;
      for (const auto& r : _live) _live_bytes += r->wire_size();
    }
    RecordPtr last = RelayRecord::server_closing(notice);
    _live.push_back(last);
    _live_bytes += last->wire_size();
    _linger.expires_after(linger);
    _linger.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->_state == State::Gone) return;
      if (self->_state == State::Closing)
        sys::log("Profiler " + self->_peer + " did not take the server's notice in time; its connection is cut");
      self->cut();
    });
    write_more();
  }

  // Cuts the connection now, without a word.
  void abort() {
    if (_state != State::Gone) cut();
  }

  bool gone() const { return _state == State::Gone; }
  // Bytes of records it has still to get.
  std::uint64_t waiting() const { return _replay_bytes + _live_bytes; }

 private:
  enum class State {
    Open,     // takes live records
    Closing,  // the notice is queued: what is before it goes out, then the notice
    Shut,     // the notice is out and our side shut: waiting for the profiler to close its own
    Gone
  };

  void write_more() {
    if (_state == State::Gone || _state == State::Shut || _busy) return;
    _buffers.clear();
    _writing_live = 0;
    std::size_t bytes = 0;
    while (_buffers.size() < 2 * WRITE_RECORDS && bytes < WRITE_BYTES) {
      const RelayRecord* r;
      if (_replay_next < _replay.size()) r = _replay[_replay_next++].get();
      else if (_writing_live < _live.size()) r = _live[_writing_live++].get();
      else break;
      _buffers.push_back(asio::buffer(r->length));
      _buffers.push_back(asio::buffer(r->text));
      bytes += r->wire_size();
    }
    if (_buffers.empty()) {
      if (_state == State::Closing) {
        // The notice is out: the profiler sees the end of the stream after it.
        _state = State::Shut;
        asio::error_code ec;
        _socket.shutdown(tcp::socket::shutdown_send, ec);
      }
      return;
    }
    _busy = true;
    asio::async_write(_socket, _buffers,
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) { self->written(ec); });
  }

  void written(const asio::error_code& ec) {
    _busy = false;
    if (_state == State::Gone) {
      release();
      return;
    }
    if (ec) {
      detached(ec);
      return;
    }
    // What was written is let go at once: the history may have dropped it since.
    for (; _replay_done < _replay_next; ++_replay_done) {
      _replay_bytes -= _replay[_replay_done]->wire_size();
      _replay[_replay_done].reset();
    }
    if (_replay_done == _replay.size() && !_replay.empty()) {
      _replay = {};
      _replay_next = _replay_done = 0;
    }
    for (; _writing_live > 0; --_writing_live) {
      _live_bytes -= _live.front()->wire_size();
      _live.pop_front();
    }
    watch_backlog();
    write_more();
  }

  // Starts the patience clock when the backlog goes over the queue; it stops once it is back under.
  void watch_backlog() {
    if (_state != State::Open) return;
    if (waiting() <= _limits.queue) {
      _behind = false;
      return;
    }
    if (_behind) return;
    _behind = true;
    _checkpoint = waiting();
    arm_watch();
  }

  void arm_watch() {
    _watch.expires_after(_limits.patience);
    _watch.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->_state != State::Open || !self->_behind) return;
      const std::uint64_t now = self->waiting();
      if (now >= self->_checkpoint) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f s", double(self->_limits.patience.count()) / 1000.0);
        std::string why = std::string("too slow, not catching up: ") + History::size_text(now) +
                          " of records waiting for it, " + History::size_text(self->_checkpoint) + " " + seconds +
                          " before";
        self->close("closed: " + why, "the server closed this connection: " + why, false, self->_limits.linger);
        return;
      }
      self->_checkpoint = now;
      self->arm_watch();
    });
  }

  // Profilers send a 32-bit 0 every two seconds; anything else ends the attachment.
  void read_word() {
    asio::async_read(_socket, asio::buffer(_word), [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
      if (self->_state == State::Gone) return;
      if (ec) {
        if (self->_state == State::Open) self->detached(ec);
        else self->cut();  // closing: the profiler has closed its end
        return;
      }
      std::uint32_t w = std::uint32_t(self->_word[0]) | std::uint32_t(self->_word[1]) << 8 |
                        std::uint32_t(self->_word[2]) << 16 | std::uint32_t(self->_word[3]) << 24;
      if (w != 0 && self->_state == State::Open) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", w);
        std::string why = std::string("it sent ") + hex + ", which is no keep-alive";
        self->close("closed: " + why, "the server closed this connection: " + why, false, self->_limits.linger);
      }
      self->read_word();
    });
  }

  void detached(const asio::error_code& ec) {
    sys::log("Profiler " + _peer +
             (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe
                  ? " detached"
                  : " detached: " + ec.message()));
    cut();
  }

  void cut() {
    _state = State::Gone;
    asio::error_code ec;
    _watch.cancel();
    _linger.cancel();
    _socket.shutdown(tcp::socket::shutdown_both, ec);
    _socket.close(ec);
    if (!_busy) release();
    if (_on_gone) _on_gone();
  }

  void release() {
    _replay = {};
    _live.clear();
    _buffers.clear();
    _live_bytes = _replay_bytes = 0;
  }

  tcp::socket _socket;
  asio::steady_timer _watch;   // the patience clock while it is behind
  asio::steady_timer _linger;  // once closing: when it is cut off
  std::string _peer;
  std::vector<RecordPtr> _replay;  // the history at attach time; entries are let go once written
  std::size_t _replay_next = 0;    // next to put into a write
  std::size_t _replay_done = 0;    // written up to here
  std::uint64_t _replay_bytes = 0;  // of the replay not yet written
  std::deque<RecordPtr> _live;     // live records not yet written (the first _writing_live are being written)
  std::size_t _writing_live = 0;
  std::uint64_t _live_bytes = 0;
  const ProfilerLimits _limits;
  std::function<void()> _on_gone;
  bool _behind = false;           // waiting more than the queue, with the patience clock running
  std::uint64_t _checkpoint = 0;  // what was waiting at the clock's last start
  std::vector<asio::const_buffer> _buffers;
  bool _busy = false;
  State _state = State::Open;
  std::array<std::uint8_t, 4> _word{};
};

}  // namespace

struct Relay::Impl {
  explicit Impl(Settings s) : settings(std::move(s)), history(settings.keep) {}

  // What the relay knows of a player connection, for its log lines.
  struct Player {
    std::string peer;
    std::string name;
    std::uint64_t frames = 0;
    bool any_record = false;
  };

  Settings settings;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::optional<asio::signal_set> signals;
  History history;
  std::map<std::int32_t, Player> players;
  std::vector<std::shared_ptr<Profiler>> profilers;
  int status = 0;
  bool stopping = false;  // shutting down: profilers are being told
  bool finished = false;
  asio::steady_timer stop_timer{io};
  bool players_started = false;
  std::shared_ptr<ingest::Inbox> players_inbox;  // what the listener's readers send
  std::atomic<bool> drain_armed{false};
  asio::steady_timer drain_timer{io};
  // After what its readers use: it goes first, its readers ended and joined.
  std::unique_ptr<ingest::FLMListener> listener;

  void arm_drain() {
    drain_timer.expires_after(COALESCE);
    drain_timer.async_wait([this](const asio::error_code& ec) {
      if (!ec) drain();
    });
  }

  // Everything the players' side has sent since the last time, in order.
  void drain() {
    drain_armed = false;  // before taking: a message sent from here on arms the next drain
    std::vector<Event> events;
    bool failed = false;
    players_inbox->take([&] { return !failed; }, [&](int, ingest::Message& m) {
      if (auto* text = std::get_if<std::string>(&m)) {
        if (RecordPtr r = RelayRecord::make(std::move(*text))) events.emplace_back(std::move(r));
        else sys::log("Skipping a record without an inst_id");
      } else if (auto* s = std::get_if<ingest::ConnectionStarted>(&m)) {
        events.emplace_back(PlayerStarted{s->inst_id, std::move(s->peer)});
      } else if (auto* e = std::get_if<ingest::ConnectionEnded>(&m)) {
        events.emplace_back(PlayerEnded{e->inst_id});
      } else if (auto* f = std::get_if<ingest::ListenFailed>(&m)) {
        std::fprintf(stderr, "lumora-server: cannot take players: %s\n", f->reason.c_str());
        failed = true;
      }
    });
    if (failed) {
      shut_down(1);
      return;
    }
    on_events(events);
  }

  void accept_next() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of file descriptors, say: try again in a while rather than spin.
        sys::log("Profiler accept failed: " + ec.message());
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](const asio::error_code& e) {
          if (!e) accept_next();
        });
        return;
      }
      attach(std::move(socket));
      accept_next();
    });
  }

  void attach(tcp::socket socket) {
    asio::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    std::string peer = endpoint_text(remote);
    if (!settings.allow.allows(address_text(remote))) {
      std::string rules;
      for (const auto& r : settings.allow.rules()) rules += (rules.empty() ? "" : ", ") + r;
      auto refused = std::make_shared<Profiler>(std::move(socket), peer, std::vector<RecordPtr>{}, limits(), nullptr);
      refused->refuse("refused: its address is not allowed (--allow " + rules + ")",
                      "the server does not let this address attach");
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto p = std::make_shared<Profiler>(std::move(socket), peer, history.snapshot(), limits(), on_profiler_gone());
    profilers.push_back(p);
    p->start();
    sweep();
  }

  ProfilerLimits limits() const {
    std::uint64_t ceiling = settings.profiler_ceiling;
    if (ceiling == 0) {
      const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
      ceiling = settings.profiler_queue > most / Settings::CEILING_TIMES ? most
                                                                          : Settings::CEILING_TIMES * settings.profiler_queue;
      // Records waiting for a profiler are the ones the history holds as well, shared, while they
      // fit in it: up to the history's size a backlog costs the server next to nothing, so a burst
      // of players that the history can hold does not close a profiler that is catching up.
      if (settings.keep.unit == History::Limit::Unit::Bytes) ceiling = std::max(ceiling, settings.keep.value);
    }
    return {settings.profiler_queue, ceiling, settings.profiler_patience, settings.close_linger};
  }

  // Called from within a profiler: the list is looked at later, never changed under a loop over it.
  std::function<void()> on_profiler_gone() {
    return [this] {
      if (stopping) asio::post(io, [this] { maybe_finish(); });
    };
  }

  void sweep() {
    std::erase_if(profilers, [](const std::shared_ptr<Profiler>& p) { return p->gone(); });
  }

  void on_events(std::vector<Event>& events) {
    for (Event& e : events) {
      if (auto* r = std::get_if<RecordPtr>(&e)) {
        const RecordPtr& record = *r;
        Player& p = players[record->inst_id];
        p.any_record = true;
        if (record->kind == RelayRecord::Kind::Frame) ++p.frames;
        else p.name = record->name;
        history.add(record);
        for (auto& profiler : profilers) profiler->push(record);
      } else if (auto* s = std::get_if<PlayerStarted>(&e)) {
        players[s->inst_id].peer = s->peer;
        sys::log("Player " + std::to_string(s->inst_id) + " connected from " + s->peer);
      } else if (auto* end = std::get_if<PlayerEnded>(&e)) {
        auto it = players.find(end->inst_id);
        std::string who = "Player " + std::to_string(end->inst_id);
        if (it == players.end() || !it->second.any_record) {
          std::string from = it == players.end() || it->second.peer.empty() ? "" : " from " + it->second.peer;
          sys::log(who + from + " ended without a record (a policy-file request, or no telemetry)");
        } else {
          const Player& p = it->second;
          sys::log(who + (p.name.empty() ? "" : " (" + p.name + ")") + " ended after " + std::to_string(p.frames) +
                   " frames");
        }
        if (it != players.end()) {
          // Profilers learn of the end from a record of the relay's own, which the history holds
          // too, so that one attaching later shows the session as ended.
          if (it->second.any_record) {
            RecordPtr ended = RelayRecord::session_ended(end->inst_id, it->second.frames);
            history.end(ended);
            for (auto& profiler : profilers) profiler->push(ended);
          }
          players.erase(it);
        }
      }
    }
    sweep();
  }

  // Stops taking profilers and players and tells every profiler why; ends run() once they have
  // all gone, or after SHUTDOWN_WAIT. One that is not behind gets what waits for it first.
  void shut_down(int s) {
    if (stopping) return;
    stopping = true;
    status = s;
    asio::error_code ec;
    acceptor.close(ec);
    retry.cancel();
    drain_timer.cancel();
    if (signals) signals->cancel();
    sweep();
    for (auto& p : profilers)
      p->close("closed: the server is shutting down", "the server is shutting down",
               p->waiting() <= settings.profiler_queue, SHUTDOWN_WAIT);
    stop_timer.expires_after(SHUTDOWN_WAIT);
    stop_timer.async_wait([this](const asio::error_code& e) {
      if (!e) finish();
    });
    maybe_finish();
  }

  void maybe_finish() {
    if (!stopping) return;
    sweep();
    if (profilers.empty()) finish();
  }

  void finish() {
    if (finished) return;
    finished = true;
    stop_timer.cancel();
    for (auto& p : profilers) p->abort();
    profilers.clear();
    io.stop();
  }
};

Relay::Relay(Settings settings) : _impl(std::make_unique<Impl>(std::move(settings))) {}
Relay::~Relay() = default;

void Relay::open() {
  auto& a = _impl->acceptor;
  asio::error_code ec;
  auto address = asio::ip::make_address(_impl->settings.serve_host, ec);
  if (ec) throw std::runtime_error("bad address " + _impl->settings.serve_host + ": " + ec.message());
  tcp::endpoint endpoint(address, _impl->settings.serve_port);
  a.open(endpoint.protocol(), ec);
  if (ec) throw std::runtime_error("cannot open a socket: " + ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(endpoint, ec);
  if (ec) {
    a.close();
    throw std::runtime_error(ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    throw std::runtime_error(ec.message());
  }
  tcp::endpoint bound = a.local_endpoint(ec);
  sys::log("Serving profilers on " + endpoint_text(bound) + "; holding up to " + _impl->settings.keep.text() +
           " of records for profilers that attach later");
  if (_impl->settings.allow.empty() && !address.is_loopback())
    sys::log("Any profiler that reaches this port may attach and read every record (see --allow)");
  _impl->accept_next();
}

std::uint16_t Relay::serve_port() const {
  asio::error_code ec;
  auto ep = _impl->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Relay::start_players(const std::string& host, std::uint16_t port) {
  if (_impl->players_started) return;
  _impl->players_started = true;
  // The listener's "interface thread" is this relay's own thread: the listener sends to an inbox
  // that the event loop empties a few milliseconds after the first message of a burst. Should
  // this thread ever fall far behind, the readers wait in their lanes (and through TCP, the
  // players) rather than fill memory; profilers cannot cause that, as they never hold it up.
  auto inbox = std::make_shared<ingest::Inbox>();
  Impl* impl = _impl.get();
  inbox->set_on_send([impl] {
    if (!impl->drain_armed.exchange(true)) asio::post(impl->io, [impl] { impl->arm_drain(); });
  });
  _impl->players_inbox = inbox;
  ingest::FLMListener::Settings settings;
  settings.host = host;
  settings.port = port;
  settings.report_connections = true;
  _impl->listener = std::make_unique<ingest::FLMListener>(settings, inbox);
  _impl->listener->start();
}

void Relay::stop_on_signals() {
  _impl->signals.emplace(_impl->io, SIGINT, SIGTERM);
  _impl->signals->async_wait([this](const asio::error_code& ec, int signal) {
    if (ec) return;
    sys::log(std::string("Stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    _impl->shut_down(0);
  });
}

int Relay::run() {
  auto guard = asio::make_work_guard(_impl->io);
  _impl->io.run();
  return _impl->status;
}

void Relay::stop(int status) {
  asio::post(_impl->io, [this, status] { _impl->shut_down(status); });
}

void Relay::deliver(std::vector<Event> events) {
  asio::post(_impl->io, [this, events = std::move(events)]() mutable { _impl->on_events(events); });
}

}  // namespace relay
