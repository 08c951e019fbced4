// Both socket classes live on asio; one io_context serves every thread's blocking calls.
#include <sys/socket.h>
#include <poll.h>

#include <asio.hpp>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "sys/BigEndian.h"
#include "sys/Log.h"
#include "sys/TcpServer.h"
#include "sys/TcpStream.h"

namespace sys {
namespace {
// Never destroyed: threads blocked in accept or read may still use it while the process exits.
asio::io_context& context() {
  static asio::io_context* ctx = new asio::io_context;
  return *ctx;
}
}  // namespace

// The state behind a stream's pointer. A default-built or moved-from stream has none, which is why
// the methods go through is_open() or test _impl first.
struct TcpStream::Impl {
  asio::ip::tcp::socket socket{context()};
  // Until the first byte: when a peer that sent nothing is closed.
  std::optional<std::chrono::steady_clock::time_point> silent_until;
  // The limit as it was given, kept for the log line; the wait itself goes by silent_until.
  std::chrono::milliseconds silence{0};
  bool closed_as_silent = false;
};

TcpStream::TcpStream() = default;
TcpStream::TcpStream(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
TcpStream::~TcpStream() { close(); }
TcpStream::TcpStream(TcpStream&&) noexcept = default;
TcpStream& TcpStream::operator=(TcpStream&&) noexcept = default;

TcpStream TcpStream::connect(const std::string& host, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(context());
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) throw std::runtime_error("cannot resolve " + host + ": " + ec.message());
  // Tries the resolved addresses in turn until one connects; ec is set only if none did.
  asio::connect(impl->socket, endpoints, ec);
  if (ec) throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port) + ": " + ec.message());
  // Small writes go out at once instead of being held back to be joined. A failure here is
  // ignored, as the connection works without it.
  impl->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return TcpStream(std::move(impl));
}

bool TcpStream::is_open() const { return _impl && _impl->socket.is_open(); }

// Sets one deadline counted from now, not a limit for each read. Nothing watches it in the
// background: it is checked inside read_some(), and the first bytes read remove it.
void TcpStream::close_if_silent_for(std::chrono::milliseconds limit) {
  if (!_impl) return;
  _impl->silence = limit;
  _impl->silent_until = std::chrono::steady_clock::now() + limit;
}

bool TcpStream::closed_as_silent() const { return _impl && _impl->closed_as_silent; }

// Returns 0 however the stream is over: closed here, silent too long, ended by the peer or failed.
// closed_as_silent() tells the second from the others. A max of 0 also gives 0, so a caller that
// takes 0 for the end must not ask for nothing.
std::size_t TcpStream::read_some(std::uint8_t* dst, std::size_t max) {
  if (!is_open() || max == 0) return 0;
  if (_impl->silent_until) {
    for (;;) {
      // Worked out anew on each turn, so a signal that interrupts poll does not lengthen the wait:
      // of 5000 ms interrupted after 2000, about 3000 are left.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*_impl->silent_until -
                                                                        std::chrono::steady_clock::now());
      pollfd p{_impl->socket.native_handle(), POLLIN, 0};
      int r = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30))) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) {
        _impl->closed_as_silent = true;
        const auto ms = _impl->silence.count();
        // Logged before close(), because peer() gives an empty string once the socket is closed.
        log("Closing the connection of " + peer() + ": it sent nothing in " +
            (ms >= 1000 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
        close();
        return 0;
      }
      break;  // something came (or the connection ended): the read below says which
    }
  }
  asio::error_code ec;
  std::size_t n = _impl->socket.read_some(asio::buffer(dst, max), ec);
  if (ec) return 0;  // end of stream and a failed connection both end the stream
  // The peer has spoken: later reads block without a deadline.
  if (n > 0) _impl->silent_until.reset();
  return n;
}

// Loops because one read may bring less than asked: with n = 8, a read of 5 moves dst on by 5 and
// leaves 3 to get. When it throws, the bytes that did come are in dst and gone from the stream.
void TcpStream::read_exact(std::uint8_t* dst, std::size_t n) {
  while (n > 0) {
    std::size_t got = read_some(dst, n);
    if (got == 0) throw std::runtime_error("end of stream");
    dst += got;
    n -= got;
  }
}

std::uint8_t TcpStream::read_u8() {
  std::uint8_t b;
  read_exact(&b, 1);
  return b;
}
std::uint32_t TcpStream::read_u32_be() {
  std::uint8_t b[4];
  read_exact(b, 4);
  return load_be32(b);
}
// The same four bytes taken as two's complement: FF FF FF FE gives -2.
std::int32_t TcpStream::read_i32_be() { return static_cast<std::int32_t>(read_u32_be()); }
double TcpStream::read_double_be() {
  std::uint8_t b[8];
  read_exact(b, 8);
  return load_be_double(b);
}

void TcpStream::write_all(const void* data, std::size_t n) {
  if (!is_open()) throw std::runtime_error("write on a closed socket");
  asio::error_code ec;
  // Goes on until all n bytes are handed over or an error comes, so after a throw some of them may
  // already have been sent.
  asio::write(_impl->socket, asio::buffer(data, n), ec);
  if (ec) throw std::runtime_error("write failed: " + ec.message());
}

// The peer sees the end of the stream while reads here go on, so its answer can still be received.
void TcpStream::shutdown_send() {
  if (!is_open()) return;
  asio::error_code ec;
  _impl->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpStream::interrupt() {
  if (!is_open()) return;
  // On the descriptor itself: asio's socket object is the reading thread's.
  ::shutdown(_impl->socket.native_handle(), SHUT_RDWR);
}

// Does nothing on a stream already closed or moved from, so the destructor can call it regardless.
// Errors are dropped: the peer may have ended the connection first.
void TcpStream::close() {
  if (!is_open()) return;
  asio::error_code ec;
  _impl->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  _impl->socket.close(ec);
}

std::string TcpStream::peer() const {
  if (!is_open()) return "";
  asio::error_code ec;
  auto ep = _impl->socket.remote_endpoint(ec);
  if (ec) return "";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

const int TcpServer::MAX_BACKLOG = asio::socket_base::max_listen_connections;

struct TcpServer::Impl {
  asio::ip::tcp::acceptor acceptor{context()};
};

TcpServer::TcpServer() : _impl(std::make_unique<Impl>()) {}
TcpServer::~TcpServer() { close(); }
TcpServer::TcpServer(TcpServer&&) noexcept = default;
TcpServer& TcpServer::operator=(TcpServer&&) noexcept = default;

void TcpServer::listen(const std::string& host, std::uint16_t port, int backlog) {
  asio::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) throw std::runtime_error("bad address " + host + ": " + ec.message());
  asio::ip::tcp::endpoint endpoint(address, port);
  auto& a = _impl->acceptor;
  a.open(endpoint.protocol(), ec);
  if (ec) throw std::runtime_error("cannot open socket: " + ec.message());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(endpoint, ec);
  if (ec) {
    // Closed again so that is_open() is false and a later listen() can start afresh.
    a.close();
    throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port) + ": " + ec.message());
  }
  a.listen(backlog, ec);
  if (ec) {
    a.close();
    throw std::runtime_error("cannot listen on " + std::to_string(port) + ": " + ec.message());
  }
}

// Blocks until a connection comes and puts it into a new Impl, which the returned stream then
// owns.
TcpStream TcpServer::accept() {
  auto impl = std::make_unique<TcpStream::Impl>();
  asio::error_code ec;
  _impl->acceptor.accept(impl->socket, ec);
  // The error code goes with it: a listener tells running out of descriptors from the rest.
  if (ec) throw std::system_error(ec.value(), std::system_category(), "accept failed");
  impl->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  return TcpStream(std::move(impl));
}

// Asks the socket itself, so after listening on port 0 it gives the port the system picked; 0 when
// no address can be read.
std::uint16_t TcpServer::port() const {
  asio::error_code ec;
  auto ep = _impl->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

bool TcpServer::is_open() const { return _impl && _impl->acceptor.is_open(); }

void TcpServer::interrupt() {
  if (!is_open()) return;
  // Shutting a listening socket down makes a blocked accept fail at once (EINVAL).
  ::shutdown(_impl->acceptor.native_handle(), SHUT_RDWR);
}

void TcpServer::close() {
  if (!is_open()) return;
  asio::error_code ec;
  _impl->acceptor.close(ec);
}

}  // namespace sys
