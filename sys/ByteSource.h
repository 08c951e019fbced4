// A source of bytes that arrive in pieces: a socket, a file or a buffer.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sys {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Blocks until at least one byte is there, copies up to `max` bytes and returns how many.
  // Returns 0 at the end of the stream; a failed connection also ends the stream.
  virtual std::size_t read_some(std::uint8_t* dst, std::size_t max) = 0;
};

}  // namespace sys
