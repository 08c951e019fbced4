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
  // How far reading runs ahead of the reader by default: past this many buffered bytes the socket
  // stops taking data from the network until some is read, so a peer that sends faster than the
  // program reads waits in TCP instead of filling memory.
  static constexpr std::size_t DEFAULT_READ_AHEAD = 4u << 20;

  static std::shared_ptr<Socket> create();
  ~Socket() override;

  // Starts connecting; the outcome arrives later as "connect" or "ioError".
  void connect(const std::string& host, int port);
  bool connected() const;
  void close();

  const std::string& endian() const { return _endian; }
  void endian(const std::string& e) { _endian = e == LITTLE ? LITTLE : BIG; }
  std::size_t bytesAvailable() const { return _in.size(); }
  // The most that is buffered before reading pauses; a reader that waits for a larger message
  // raises it to the message's size, or the message would never arrive.
  std::size_t readAhead() const { return _read_ahead; }
  void readAhead(std::size_t bytes);
  // The host and port given to connect (empty and 0 before it).
  const std::string& remoteAddress() const { return _host; }
  int remotePort() const { return _port; }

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
  void resume_reading();

  std::unique_ptr<Impl> _impl;
  std::string _endian = BIG;
  std::deque<std::uint8_t> _in;
  std::vector<std::uint8_t> _out;
  std::size_t _read_ahead = DEFAULT_READ_AHEAD;
  bool _reading = false;  // a read is outstanding
  std::string _host;
  int _port = 0;
};

}  // namespace display
