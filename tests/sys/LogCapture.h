// Captures the program's log lines for the duration of a test.
#pragma once
#include <cstdio>
#include <string>

#include "sys/Log.h"

namespace testing_support {

struct LogCapture {
  std::FILE* file = std::tmpfile();
  LogCapture() { sys::set_log_stream(file); }
  ~LogCapture() {
    sys::set_log_stream(nullptr);
    std::fclose(file);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    std::fflush(file);
    std::rewind(file);
    std::string s;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, file)) s.append(buf, n);
    return s;
  }
};

}  // namespace testing_support
