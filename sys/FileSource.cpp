/*
 * Wraps a stdio handle that the constructor opens or throws over, so a finished object has one to
 * read and close.
 */
#include "sys/FileSource.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sys {

FileSource::FileSource(const std::string& path) : _file(std::fopen(path.c_str(), "rb")) {
  if (!_file) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
}

FileSource::~FileSource() { std::fclose(_file); }

std::size_t FileSource::read_some(std::uint8_t* dst, std::size_t max) { return std::fread(dst, 1, max, _file); }

}  // namespace sys
