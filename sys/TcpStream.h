// A connected TCP stream socket: blocking reads (also big-endian) and writes.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sys/ByteSource.h"

namespace sys {

class TcpStream : public ByteSource {
 public:
  struct Impl;
  TcpStream();
  explicit TcpStream(std::unique_ptr<Impl> impl);
  ~TcpStream() override;
  TcpStream(TcpStream&&) noexcept;
  TcpStream& operator=(TcpStream&&) noexcept;

  // Connects to host:port; throws std::runtime_error with the reason when it cannot.
  static TcpStream connect(const std::string& host, std::uint16_t port);

  bool is_open() const;
  std::size_t read_some(std::uint8_t* dst, std::size_t max) override;
  // Reads exactly n bytes; throws std::runtime_error("end of stream") if the stream ends first.
  void read_exact(std::uint8_t* dst, std::size_t n);
  std::uint8_t read_u8();
  std::uint32_t read_u32_be();
  std::int32_t read_i32_be();
  double read_double_be();
  // Writes everything; throws std::runtime_error on a failed connection.
  void write_all(const void* data, std::size_t n);
  void write_all(std::string_view s) { write_all(s.data(), s.size()); }
  void shutdown_send();
  // Ends the connection both ways without closing the socket: a read blocked on another thread
  // returns (end of stream). Safe while another thread reads; the reader then closes.
  void interrupt();
  void close();
  std::string peer() const;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace sys
