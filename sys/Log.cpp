#include "sys/Log.h"

#include <atomic>
#include <string>

namespace sys {
namespace {
std::atomic<std::FILE*> g_stream{nullptr};
}

void set_log_stream(std::FILE* stream) { g_stream.store(stream); }

void log(std::string_view line) {
  std::FILE* out = g_stream.load();
  if (!out) out = stdout;
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  // stdio locks the stream for one call, so a line is never interleaved with another.
  std::fwrite(buf.data(), 1, buf.size(), out);
  std::fflush(out);
}

}  // namespace sys
