#include "ingest/FLMListener.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ingest/CaptureFile.h"
#include "ingest/CaptureFolder.h"
#include "ingest/FLMReader.h"
#include "ingest/Record.h"
#include "ingest/RecordParser.h"
#include "ingest/FLMUtil.h"
#include "sys/Log.h"
#include "sys/TcpServer.h"
#include "sys/TcpStream.h"

namespace ingest {

std::int32_t FLMListener::next_inst_id = 0;
std::string FLMListener::host = "0.0.0.0";
std::uint16_t FLMListener::port = 7934;
std::atomic<std::uint16_t> FLMListener::bound_port{0};
bool FLMListener::report_connections = false;
std::string FLMListener::capture_folder;
std::uint64_t FLMListener::capture_limit = 10ull * 1000 * 1000 * 1000;
std::shared_ptr<CaptureFolder> FLMListener::recordings;

namespace {

// A connection that has sent nothing at all for this long is closed (a player sends every frame).
constexpr auto SILENT_PEER_LIMIT = std::chrono::seconds(30);

std::string megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1e6);
  return buf;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A connection's socket as the decoder reads it, with what recording needs between reads: the
// interface thread's requests to keep the capture, and a look at the folder's size limit whenever
// the capture has grown enough since the last look.
class RecordedSource : public sys::ByteSource {
 public:
  RecordedSource(sys::TcpStream& socket, CaptureFolder::Recording* recording, CaptureFile* capture,
                 const sys::ThreadHandle&)
      : _socket(socket), _recording(recording), _capture(capture) {}

  std::size_t read_some(std::uint8_t* dst, std::size_t max) override {
    if (_recording) {
      take_requests();
      // The folder's own thread looks at the size limit once enough has grown.
      if (_capture->recording()) _recording->grew(_capture->size());
    }
    return _socket.read_some(dst, max);
  }

  // Applies what the interface thread asked for (to keep the capture or not) since the last read.
  void take_requests() {
    while (auto message = sys::Thread::read_message(false))
      if (const auto* keep = std::any_cast<FLMListener::KeepCapture>(&*message))
        if (keep->kept != _recording->info().kept) _recording->keep(keep->kept);
  }

 private:
  sys::TcpStream& _socket;
  CaptureFolder::Recording* _recording;
  CaptureFile* _capture;
};

// Begins a connection's capture in the folder; null (with the reason) when it cannot be recorded.
std::unique_ptr<CaptureFolder::Recording> begin_recording(CaptureFolder& folder, std::int32_t inst_id,
                                                          const std::string& peer,
                                                          std::optional<CaptureFile>& capture, std::string& why) {
  auto recording = folder.begin(inst_id, now_ms(), peer, &why);
  if (!recording) return nullptr;
  try {
    capture.emplace(CaptureFile::record_into(recording->info().path));
  } catch (const CaptureError& e) {
    why = e.what();
    recording->discard();
    return nullptr;
  }
  return recording;
}

// A reader thread's whole life: the connection is recorded into its capture while its records go
// to the interface thread; then the capture is closed (or, holding no telemetry, removed), the
// socket is closed and the interface thread is told that nothing more comes from it.
void read_connection(sys::ThreadHandle ui, std::int32_t inst_id, sys::TcpStream& socket,
                     std::shared_ptr<CaptureFolder> folder) {
  sys::Thread::set_name("flm-reader");
  const std::string tag = "FLMReader[" + std::to_string(inst_id) + "]";
  sys::log("Starting " + tag + "...");
  socket.close_if_silent_for(SILENT_PEER_LIMIT);  // a player speaks at once; a silent peer only holds descriptors
  std::optional<CaptureFile> capture;
  std::unique_ptr<CaptureFolder::Recording> recording;
  if (folder) {
    std::string why;
    recording = begin_recording(*folder, inst_id, socket.peer(), capture, why);
    if (recording) {
      sys::log(tag + " recording to " + recording->info().path);
      ui.send(FLMListener::CaptureStarted{inst_id, recording->info().path, sys::Thread::current()});
      capture->on_failure([&ui, inst_id](const std::string& reason) {
        ui.send(FLMListener::CaptureFailed{inst_id, "recording stopped: " + reason});
      });
    } else {
      sys::log(tag + " is not recorded: " + why);
      ui.send(FLMListener::CaptureFailed{inst_id, "not recorded: " + why});
    }
  }
  FLMReader::End end = FLMReader::End::Closed;
  std::uint64_t received = 0;
  {
    RecordedSource source(socket, recording.get(), capture ? &*capture : nullptr, ui);
    bool named = false;
    RecordParser names;
    Record name_record;
    FLMReader reader(
        source, inst_id,
        [&](std::string&& record) {
          // The first name the content gives names its capture too.
          if (recording && !named && record.rfind("{\"session_name\":", 0) == 0 && names.parse(record, name_record) &&
              name_record.has_session_name && !name_record.nameless && !name_record.session_name.empty()) {
            named = true;
            ui.send(std::move(record));
            const std::string before = recording->info().path;
            recording->name(name_record.session_name);
            if (recording->info().path != before) {
              sys::log(tag + " capture named after the content: " + recording->info().path);
              ui.send(FLMListener::CaptureStarted{inst_id, recording->info().path, sys::Thread::current()});
            }
            return;
          }
          ui.send(std::move(record));
        },
        true, capture ? &*capture : nullptr);
    end = reader.run();
    received = reader.decoder().received();
    if (end == FLMReader::End::PolicyRequest) {
      try {
        FLMUtil::send_policy_file(socket);
      } catch (const std::exception& e) {
        sys::log(tag + " policy answer failed: " + e.what());
      }
    }
    if (recording) source.take_requests();
  }
  if (recording) {
    capture->close();
    if (end == FLMReader::End::PolicyRequest || received == 0) {
      recording->discard();  // no telemetry came: nothing to open later
    } else {
      recording->close();
      sys::log(tag + " capture closed: " + recording->info().path + " (" + megabytes(capture->size()) + ")");
    }
    // The folder tells what it holds now. Nothing is removed here: the limit is looked at when
    // a capture starts or grows, so a capture just closed stays at least until then.
    recording.reset();
  }
  socket.close();
  ui.send(FLMListener::ConnectionEnded{inst_id});
}

}  // namespace

std::vector<std::string> FLMListener::enforce_capture_limit(const sys::ThreadHandle& ui, std::uint64_t* remaining) {
  std::vector<std::string> paths;
  if (capture_folder.empty()) return paths;
  CaptureFolder folder(capture_folder);
  std::uint64_t total = 0;
  for (const CaptureInfo& c : folder.enforce_limit(capture_limit, {}, &total)) {
    sys::log("Capture removed to keep the capture folder within " + megabytes(capture_limit) + ": " + c.path + " (" +
             megabytes(c.bytes) + ")");
    if (ui.valid()) ui.send(CaptureRemoved{c.path});
    paths.push_back(c.path);
  }
  if (ui.valid()) ui.send(CaptureUsage{total, capture_limit});
  if (remaining) *remaining = total;
  return paths;
}

void FLMListener::start() {
  std::any first = sys::Thread::read_message(true).value();
  auto* handle = std::any_cast<sys::ThreadHandle>(&first);
  if (!handle) return;  // not started by the interface thread: nothing to serve
  const sys::ThreadHandle ui = *handle;
  sys::Thread::set_name("flm-listener");
  // The folder this listener records into, for its life (its owner closes it at the end).
  const std::shared_ptr<CaptureFolder> folder = capture_folder.empty() ? nullptr : recordings;

  sys::log("Starting FLM listener...");
  sys::TcpServer server;
  try {
    server.listen(host, port, sys::TcpServer::MAX_BACKLOG);
  } catch (const std::exception& e) {
    std::string reason = e.what();
    sys::log("Could not listen for FLM on " + std::to_string(port) + ": " + reason);
    ui.send(ListenFailed{reason});
    return;
  }
  // The port actually bound (the same as asked, unless 0 asked for any free one).
  bound_port = server.port();
  sys::log("Waiting for FLM on " + std::to_string(server.port()) + "...");

  for (;;) {
    auto socket = std::make_shared<sys::TcpStream>();
    try {
      *socket = server.accept();
    } catch (const std::exception& e) {
      // A connection that failed between its arrival and our accept ends nothing else. A failure
      // that repeats at once (out of file descriptors, say) is retried at a calm pace.
      sys::log(std::string("FLM accept failed: ") + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const std::int32_t inst_id = next_inst_id++;
    if (report_connections) ui.send(ConnectionStarted{inst_id, socket->peer()});
    try {
      sys::Thread::create([ui, inst_id, socket, folder] { read_connection(ui, inst_id, *socket, folder); });
    } catch (const std::exception& e) {
      // No thread to be had: this one connection is lost, the listener goes on.
      sys::log("FLMReader[" + std::to_string(inst_id) + "] could not start: " + e.what());
      socket->close();
      ui.send(ConnectionEnded{inst_id});
    }
  }
}

}  // namespace ingest
