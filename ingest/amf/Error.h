// Decoder errors: a text that the connection reader sorts by kind.
#pragma once
#include <stdexcept>
#include <string>

namespace amf {

// The stream is not valid AMF3 as we read it (the reader's connection ends).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The input ended before or inside a value: the peer closed the connection or it failed.
class EndOfStream : public Error {
 public:
  EndOfStream() : Error("End of stream") {}
};

}  // namespace amf
