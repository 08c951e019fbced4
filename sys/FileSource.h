// Reads a file as a byte stream (a capture of a connection).
#pragma once
#include <cstdio>
#include <string>

#include "sys/ByteSource.h"

namespace sys {

class FileSource : public ByteSource {
 public:
  // Throws std::runtime_error with the reason when the file cannot be opened.
  explicit FileSource(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  std::size_t read_some(std::uint8_t* dst, std::size_t max) override;

 private:
  std::FILE* _file;
};

}  // namespace sys
