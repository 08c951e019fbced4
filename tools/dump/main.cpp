// lumora-dump: turns telemetry (capture files or live players) into frame records, one JSON per line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <filesystem>

#include "ingest/CaptureFile.h"
#include "ingest/FLMListener.h"
#include "ingest/FLMReader.h"
#include "sys/FileSource.h"
#include "sys/Log.h"
#include "sys/Thread.h"

namespace {

const char* USAGE =
    "usage: lumora-dump FILE...\n"
    "       lumora-dump --listen [--port P] [--count N]\n"
    "\n"
    "Prints every record the telemetry readers produce (frame records and session-name\n"
    "records), one JSON text per line on standard output, in the order the profiler would\n"
    "receive them. The readers' log lines go to standard error.\n"
    "\n"
    "  FILE...     decode capture files (raw telemetry streams), each as one connection,\n"
    "              numbered from 0 in the order given\n"
    "  --listen    accept players on port 7934 as the profiler does, until interrupted\n"
    "  --port P    listen on port P instead of 7934\n"
    "  --count N   with --listen: exit after N records\n"
    "  --help      show this text\n";

void print(const std::string& record) {
  std::fwrite(record.data(), 1, record.size(), stdout);
  std::fputc('\n', stdout);
}

int dump_files(const std::vector<std::string>& files) {
  int status = 0;
  std::int32_t inst_id = 0;
  for (const auto& path : files) {
    try {
      auto emit = [](std::string&& record) { print(record); };
      ingest::FLMReader::End end;
      std::error_code ec;
      if (std::filesystem::is_regular_file(path, ec)) {
        // Decoded straight from the file's pages: no copy, and earlier values read back in place.
        ingest::CaptureFile capture = ingest::CaptureFile::open(path);
        sys::log("Starting FLMReader[" + std::to_string(inst_id) + "]... (" + path + ")");
        ingest::FLMReader reader(capture, inst_id, emit);
        end = reader.run();
      } else {
        // A pipe or a device: read as a stream.
        sys::FileSource source(path);
        sys::log("Starting FLMReader[" + std::to_string(inst_id) + "]... (" + path + ")");
        ingest::FLMReader reader(source, inst_id, emit);
        end = reader.run();
      }
      if (end == ingest::FLMReader::End::Failed) status = 1;
    } catch (const std::exception& e) {
      sys::log(std::string("lumora-dump: ") + e.what());
      status = 2;
    }
    ++inst_id;
  }
  std::fflush(stdout);
  return status;
}

int listen(long count) {
  sys::ThreadHandle self = sys::Thread::current();
  // When standard output is slower than the players, readers wait instead of queueing without bound.
  self.mailbox().set_capacity(8192);
  sys::ThreadHandle listener = sys::Thread::create(&ingest::FLMListener::start);
  listener.send(self);
  for (long n = 0; count < 0 || n < count;) {
    std::any message = sys::Thread::read_message(true).value();
    if (auto* record = std::any_cast<std::string>(&message)) {
      print(*record);
      std::fflush(stdout);
      ++n;
    } else if (auto* failed = std::any_cast<ingest::FLMListener::ListenFailed>(&message)) {
      std::fprintf(stderr, "lumora-dump: cannot listen: %s\n", failed->reason.c_str());
      return 2;
    }
  }
  std::fflush(stdout);
  std::_Exit(0);  // reader threads may still be blocked on their sockets
}

}  // namespace

int main(int argc, char** argv) {
  sys::set_log_stream(stderr);
  bool listen_mode = false;
  long count = -1;
  std::vector<std::string> files;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) {
        std::fprintf(stderr, "lumora-dump: %s needs a value\n%s", a.c_str(), USAGE);
        std::exit(2);
      }
      return argv[++k];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    } else if (a == "--listen") {
      listen_mode = true;
    } else if (a == "--port") {
      long p = std::strtol(value().c_str(), nullptr, 10);
      if (p <= 0 || p > 65535) {
        std::fprintf(stderr, "lumora-dump: bad port\n");
        return 2;
      }
      ingest::FLMListener::port = static_cast<std::uint16_t>(p);
    } else if (a == "--count") {
      count = std::strtol(value().c_str(), nullptr, 10);
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "lumora-dump: unknown option %s\n%s", a.c_str(), USAGE);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (listen_mode == !files.empty()) {
    std::fputs(USAGE, stderr);
    return 2;
  }
  return listen_mode ? listen(count) : dump_files(files);
}
