// A listening TCP socket that hands out connected streams.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sys/TcpStream.h"

namespace sys {

class TcpServer {
 public:
  struct Impl;
  TcpServer();
  ~TcpServer();
  TcpServer(TcpServer&&) noexcept;
  TcpServer& operator=(TcpServer&&) noexcept;

  // The largest backlog the system allows (SOMAXCONN): connections that arrive together wait in
  // the kernel's queue instead of being dropped or reset.
  static const int MAX_BACKLOG;

  // Binds (address reuse on) and listens; throws std::runtime_error with the reason on failure.
  // Port 0 picks a free port (see port()).
  void listen(const std::string& host, std::uint16_t port, int backlog);
  TcpStream accept();
  std::uint16_t port() const;
  bool is_open() const;
  // Wakes an accept blocked on another thread (it then throws) and refuses connections from then
  // on; the socket stays open until close().
  void interrupt();
  void close();

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace sys
