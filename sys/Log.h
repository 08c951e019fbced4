// One plain log line per message, written whole so lines from different threads never mix.
#pragma once
#include <cstdio>
#include <string_view>

namespace sys {

// Writes `line` and a newline to the log stream (standard output unless redirected).
void log(std::string_view line);

// Tools that print data on standard output send the log to standard error instead.
void set_log_stream(std::FILE* stream);

}  // namespace sys
