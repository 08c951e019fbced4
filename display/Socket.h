// A client TCP socket: asynchronous connect, buffered reads in a chosen byte order, writes sent once per frame.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "display/EventDispatcher.h"

namespace display {

class Socket : public EventDispatcher {
 public:
  static constexpr const char* BIG = "bigEndian";
  static constexpr const char* LITTLE = "littleEndian";

  static std::shared_ptr<Socket> create();
  ~Socket() override;

  // Starts connecting; the outcome arrives later as "connect" or "ioError".
  void connect(const std::string& host, int port);
  bool connected() const;
  void close();

  const std::string& endian() const { return _endian; }
  void endian(const std::string& e) { _endian = e == LITTLE ? LITTLE : BIG; }
  std::size_t bytesAvailable() const { return _in.size(); }

  // Each read throws std::out_of_range ("end of data") when fewer bytes are buffered.
  std::int8_t readByte();
  std::uint8_t readUnsignedByte();
  std::int16_t readShort();
  std::uint16_t readUnsignedShort();
  std::int32_t readInt();
  std::uint32_t readUnsignedInt();
  double readDouble();
  std::string readUTFBytes(std::size_t n);
  std::string readUTF();  // a 16-bit length, then that many bytes

  // Writes collect until the end of the frame; on a socket that is not open they are dropped.
  void writeByte(int v);
  void writeShort(int v);
  void writeInt(std::int32_t v);
  void writeUnsignedInt(std::uint32_t v);
  void writeDouble(double v);
  void writeUTFBytes(const std::string& s);
  void writeBytes(const void* data, std::size_t n);
  // Sends what was written now instead of at the end of the frame.
  void flush();

  // For the frame loop: serve finished I/O (and send the events), and send written data.
  static void pump_all();
  static void flush_all();
  static std::size_t open_count();

  struct Impl;

 private:
  Socket();
  void take(std::size_t n, std::uint8_t* dst);
  void put(std::uint64_t v, int bytes);
  void fail(const std::string& why);
  void start_read();

  std::unique_ptr<Impl> _impl;
  std::string _endian = BIG;
  std::deque<std::uint8_t> _in;
  std::vector<std::uint8_t> _out;
};

}  // namespace display
