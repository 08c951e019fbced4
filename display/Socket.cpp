/*
 * Runs TCP connections on one shared asio context. asio's completion handlers run only inside
 * pump_all(), where they fill _in or queue events; the queued events go to listeners later in the
 * same pass. Written values gather in _out until flush() hands them to asio, so the application
 * loop has to keep calling both pump_all() and flush_all(). connect() enters a socket in a shared
 * list, which holds it until it is closed with no write or event left.
 */
#include "display/Socket.h"

#include <algorithm>
#include <asio.hpp>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "sys/Log.h"

namespace display {

namespace {

asio::io_context& io() {
  static asio::io_context ctx;
  return ctx;
}

// Sockets with work outstanding are kept alive here until it is done.
std::vector<std::shared_ptr<Socket>>& live() {
  static std::vector<std::shared_ptr<Socket>> v;
  return v;
}

}  // namespace

struct Socket::Impl {
  asio::ip::tcp::socket sock{io()};
  asio::ip::tcp::resolver resolver{io()};
  // asio writes into this while a read is outstanding, so there must be only one read at a time;
  // _reading keeps track of that.
  std::array<std::uint8_t, 16384> buf{};
  bool connected = false;
  // True from the start of name resolution until the connection is made or fails. Writes are
  // already accepted into _out meanwhile.
  bool connecting = false;
  bool writing = false;
  // The bytes of the write in progress. asio does not copy them, so they must stay untouched until
  // its handler runs; new data goes to _out.
  std::vector<std::uint8_t> sending;
  std::vector<std::unique_ptr<Event>> pending;  // events to send from the loop, in order
};

std::shared_ptr<Socket> Socket::create() { return std::shared_ptr<Socket>(new Socket()); }

Socket::Socket() : _impl(std::make_unique<Impl>()) {}

Socket::~Socket() {
  asio::error_code ec;
  _impl->sock.close(ec);
}

bool Socket::connected() const { return _impl->connected; }

// Also counts sockets that are still connecting, or closed but not yet dropped by pump_all().
std::size_t Socket::open_count() { return live().size(); }

// Queues CLOSE if the connection had been up, else IO_ERROR, and only the latter is logged.
// Clearing `connected` first keeps the aborted read or write from reporting the same loss again.
// Bytes already in _in stay readable.
void Socket::fail(const std::string& why) {
  bool was_connected = _impl->connected;
  _impl->connected = false;
  _impl->connecting = false;
  asio::error_code ec;
  _impl->sock.close(ec);
  _impl->pending.push_back(std::make_unique<Event>(was_connected ? Event::CLOSE : Event::IO_ERROR));
  if (!was_connected) sys::log("Socket: " + why);
}

void Socket::connect(const std::string& host, int port) {
  _host = host;
  _port = port;
  auto self = std::static_pointer_cast<Socket>(shared_from_this());
  // Listed before the port check, so that pump_all() also delivers the IO_ERROR of a bad port.
  if (std::find(live().begin(), live().end(), self) == live().end()) live().push_back(self);
  if (port <= 0 || port > 65535) {
    fail("bad port " + std::to_string(port));
    return;
  }
  _impl->connecting = true;
  _impl->resolver.async_resolve(
      host, std::to_string(port), [self](const asio::error_code& ec, asio::ip::tcp::resolver::results_type results) {
        if (ec) {
          self->fail("cannot resolve: " + ec.message());
          return;
        }
        asio::async_connect(self->_impl->sock, results, [self](const asio::error_code& ec2, const asio::ip::tcp::endpoint&) {
          if (ec2) {
            self->fail("cannot connect: " + ec2.message());
            return;
          }
          asio::error_code ignore;
          self->_impl->sock.set_option(asio::ip::tcp::no_delay(true), ignore);
          self->_impl->connecting = false;
          self->_impl->connected = true;
          self->_impl->pending.push_back(std::make_unique<Event>(Event::CONNECT));
          self->start_read();
        });
      });
}

void Socket::start_read() {
  auto self = std::static_pointer_cast<Socket>(shared_from_this());
  _reading = true;
  _impl->sock.async_read_some(asio::buffer(_impl->buf), [self](const asio::error_code& ec, std::size_t n) {
    self->_reading = false;
    if (ec) {
      // The peer's end of stream arrives here as an error too. After a local close() `connected`
      // is already false, so the aborted read queues no event.
      if (self->_impl->connected) self->fail("closed: " + ec.message());
      return;
    }
    self->_in.insert(self->_in.end(), self->_impl->buf.begin(), self->_impl->buf.begin() + n);
    self->_impl->pending.push_back(std::make_unique<Event>(Event::SOCKET_DATA));
    // Full: the next read waits until the reader has taken some (resume_reading).
    if (self->_in.size() < self->_read_ahead) self->start_read();
  });
}

void Socket::resume_reading() {
  if (!_reading && _impl->connected && _in.size() < _read_ahead) start_read();
}

void Socket::readAhead(std::size_t bytes) {
  // At least 1, since with 0 the size test in resume_reading() could never pass. The limit decides
  // when a read starts, not how much it brings: with 99 bytes waiting and a limit of 100, one more
  // read may add a full 16384.
  _read_ahead = std::max<std::size_t>(bytes, 1);
  resume_reading();
}

void Socket::close() {
  _impl->connected = false;
  _impl->connecting = false;
  asio::error_code ec;
  _impl->sock.close(ec);
  _out.clear();
}

void Socket::pump_all() {
  if (live().empty()) return;
  io().poll();
  // poll() leaves the context stopped once it runs out of work; without restart() later polls
  // would run nothing.
  io().restart();
  // Iterates over a copy, because a listener may call connect() and grow the list.
  auto sockets = live();
  for (auto& s : sockets) {
    // Taken out first, so events queued by a listener wait for the next pass.
    auto events = std::move(s->_impl->pending);
    s->_impl->pending.clear();
    for (auto& e : events) {
      // A listener may have read everything at an earlier event, leaving this one nothing to
      // announce.
      if (e->type() == Event::SOCKET_DATA && s->_in.empty()) continue;
      s->dispatchEvent(*e);
    }
  }
  // Sockets that are closed and have nothing more to say are let go.
  auto& l = live();
  l.erase(std::remove_if(l.begin(), l.end(),
                         [](auto& s) {
                           return !s->_impl->connected && !s->_impl->connecting && !s->_impl->writing &&
                                  s->_impl->pending.empty();
                         }),
          l.end());
}

void Socket::flush() {
  // Data written to a socket that is closed (or never opened) has nowhere to go: drop it
  // rather than let it pile up.
  if (!_impl->connected && !_impl->connecting) _out.clear();
  // While connecting, _out is kept for a later flush. Bytes added during a write also wait for
  // another flush(), as the completion handler does not send them.
  if (!_impl->connected || _out.empty() || _impl->writing) return;
  _impl->sending.swap(_out);
  _out.clear();
  _impl->writing = true;
  auto self = std::static_pointer_cast<Socket>(shared_from_this());
  asio::async_write(_impl->sock, asio::buffer(_impl->sending), [self](const asio::error_code& ec, std::size_t) {
    self->_impl->writing = false;
    self->_impl->sending.clear();
    if (ec && self->_impl->connected) self->fail("write failed: " + ec.message());
  });
}

void Socket::flush_all() {
  auto sockets = live();
  for (auto& s : sockets) s->flush();
}

// All or nothing: when too few bytes have arrived it throws and removes none, so the caller can
// retry later. Taking bytes may restart reading that had paused at the limit.
void Socket::take(std::size_t n, std::uint8_t* dst) {
  if (_in.size() < n) throw std::out_of_range("Socket: end of data");
  std::copy_n(_in.begin(), n, dst);
  _in.erase(_in.begin(), _in.begin() + std::ptrdiff_t(n));
  resume_reading();
}

namespace {
// Builds the value from its most significant byte down. Bytes 12 34 (hex) give 0x1234, or 0x3412
// when little.
std::uint64_t assemble(const std::uint8_t* b, int n, bool little) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[little ? n - 1 - i : i];
  return v;
}
}  // namespace

std::int8_t Socket::readByte() { return static_cast<std::int8_t>(readUnsignedByte()); }
std::uint8_t Socket::readUnsignedByte() {
  std::uint8_t b;
  take(1, &b);
  return b;
}
std::int16_t Socket::readShort() { return static_cast<std::int16_t>(readUnsignedShort()); }
std::uint16_t Socket::readUnsignedShort() {
  std::uint8_t b[2];
  take(2, b);
  return static_cast<std::uint16_t>(assemble(b, 2, _endian == LITTLE));
}
std::int32_t Socket::readInt() { return static_cast<std::int32_t>(readUnsignedInt()); }
std::uint32_t Socket::readUnsignedInt() {
  std::uint8_t b[4];
  take(4, b);
  return static_cast<std::uint32_t>(assemble(b, 4, _endian == LITTLE));
}
double Socket::readDouble() {
  std::uint8_t b[8];
  take(8, b);
  return std::bit_cast<double>(assemble(b, 8, _endian == LITTLE));
}
std::string Socket::readUTFBytes(std::size_t n) {
  if (_in.size() < n) throw std::out_of_range("Socket: end of data");
  std::string s(_in.begin(), _in.begin() + std::ptrdiff_t(n));
  _in.erase(_in.begin(), _in.begin() + std::ptrdiff_t(n));
  resume_reading();
  return s;
}
std::string Socket::readUTF() {
  if (_in.size() < 2) throw std::out_of_range("Socket: end of data");
  // Looks at the length without removing it, so a string that is still incomplete leaves the
  // buffer whole for a retry. With big-endian 00 03 and two of the three bytes present, 4 < 5
  // throws and all four stay.
  std::uint8_t b[2] = {_in[0], _in[1]};
  std::size_t n = assemble(b, 2, _endian == LITTLE);
  if (_in.size() < 2 + n) throw std::out_of_range("Socket: end of data");
  _in.erase(_in.begin(), _in.begin() + 2);
  return readUTFBytes(n);
}

void Socket::put(std::uint64_t v, int bytes) {
  if (!_impl->connected && !_impl->connecting) return;  // closed: nowhere to send it
  for (int i = 0; i < bytes; ++i) {
    // For 0x1234 in two bytes the shifts are 8 then 0, giving 12 34; little-endian uses 0 then 8,
    // giving 34 12.
    int shift = _endian == LITTLE ? 8 * i : 8 * (bytes - 1 - i);
    _out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}
// Keeps only the low 8 bits: 300 is sent as 44, and -1 as 255.
void Socket::writeByte(int v) { put(static_cast<std::uint8_t>(v), 1); }
void Socket::writeShort(int v) { put(static_cast<std::uint16_t>(v), 2); }
void Socket::writeInt(std::int32_t v) { put(static_cast<std::uint32_t>(v), 4); }
void Socket::writeUnsignedInt(std::uint32_t v) { put(v, 4); }
void Socket::writeDouble(double v) { put(std::bit_cast<std::uint64_t>(v), 8); }
void Socket::writeUTFBytes(const std::string& s) { writeBytes(s.data(), s.size()); }
void Socket::writeBytes(const void* data, std::size_t n) {
  if (!_impl->connected && !_impl->connecting) return;
  auto* p = static_cast<const std::uint8_t*>(data);
  _out.insert(_out.end(), p, p + n);
}

}  // namespace display
