#include "ingest/FLMListener.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "ingest/CaptureFile.h"
#include "ingest/CaptureFolder.h"
#include "ingest/FLMReader.h"
#include "ingest/Record.h"
#include "ingest/RecordParser.h"
#include "ingest/FLMUtil.h"
#include "ingest/Inbox.h"
#include "sys/Log.h"
#include "sys/TcpServer.h"
#include "sys/TcpStream.h"

namespace ingest {

// One connection: its socket (shut down from outside to wake a read), its lane and its thread.
struct FLMListener::Reader {
  std::int32_t inst_id = 0;
  sys::TcpStream socket;
  std::mutex socket_mutex;  // the socket is closed by its reader, shut down by the listener
  bool socket_closed = false;
  std::shared_ptr<Inbox::Lane> lane;
  std::thread thread;
  std::atomic<bool> done{false};

  void close_socket() {
    std::lock_guard lock(socket_mutex);
    socket.close();
    socket_closed = true;
  }
  void interrupt() {
    std::lock_guard lock(socket_mutex);
    if (!socket_closed) socket.interrupt();
  }
};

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
// interface thread's requests to keep the capture, and word of the capture's growth to the
// folder's owner (whose thread looks at the size limit once enough has grown).
class RecordedSource : public sys::ByteSource {
 public:
  RecordedSource(sys::TcpStream& socket, CaptureFolder::Recording* recording, CaptureFile* capture)
      : _socket(socket), _recording(recording), _capture(capture) {}

  std::size_t read_some(std::uint8_t* dst, std::size_t max) override {
    if (_recording) {
      take_requests();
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
                                                          const std::string& peer, std::optional<CaptureFile>& capture,
                                                          std::string& why) {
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
}  // namespace

void FLMListener::read_connection(Reader& r) {
  sys::Thread::set_name("flm-reader");
  const std::int32_t inst_id = r.inst_id;
  sys::TcpStream& socket = r.socket;
  Inbox::Lane& lane = *r.lane;
  const std::string tag = "FLMReader[" + std::to_string(inst_id) + "]";
  sys::log("Starting " + tag + "...");
  socket.close_if_silent_for(SILENT_PEER_LIMIT);  // a player speaks at once; a silent peer only holds descriptors
  if (_settings.report_connections) lane.send(ConnectionStarted{inst_id, socket.peer()});
  std::optional<CaptureFile> capture;
  std::unique_ptr<CaptureFolder::Recording> recording;
  if (_settings.recordings) {
    std::string why;
    recording = begin_recording(*_settings.recordings, inst_id, socket.peer(), capture, why);
    if (recording) {
      sys::log(tag + " recording to " + recording->info().path);
      lane.send(CaptureStarted{inst_id, recording->info().path, sys::Thread::current()});
      capture->on_failure([&lane, inst_id](const std::string& reason) {
        lane.send(CaptureFailed{inst_id, "recording stopped: " + reason});
      });
    } else {
      sys::log(tag + " is not recorded: " + why);
      lane.send(CaptureFailed{inst_id, "not recorded: " + why});
    }
  }
  FLMReader::End end = FLMReader::End::Closed;
  std::uint64_t received = 0;
  {
    RecordedSource source(socket, recording.get(), capture ? &*capture : nullptr);
    bool named = false;
    RecordParser parser;
    Record parsed;
    // A record the reader wrote and cannot read back is a fault of its own; it is logged and
    // skipped, never sent half-read.
    auto hand_on = [&](std::string&& record) {
      if (!_settings.parse_records) {
        lane.send(std::move(record));
        return;
      }
      std::string error;
      if (!parser.parse(record, parsed, &error)) {
        sys::log(tag + " skipping a record it cannot read back: " + error);
        return;
      }
      lane.send(std::move(parsed));
    };
    FLMReader reader(
        source, inst_id,
        [&](std::string&& record) {
          // The first name the content gives names its capture too.
          if (recording && !named && record.rfind("{\"session_name\":", 0) == 0 && parser.parse(record, parsed) &&
              parsed.has_session_name && !parsed.nameless && !parsed.session_name.empty()) {
            named = true;
            const std::string name = parsed.session_name;
            hand_on(std::move(record));
            const std::string before = recording->info().path;
            recording->name(name);
            if (recording->info().path != before) {
              sys::log(tag + " capture named after the content: " + recording->info().path);
              lane.send(CaptureStarted{inst_id, recording->info().path, sys::Thread::current()});
            }
            return;
          }
          hand_on(std::move(record));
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
    // The folder's owner tells what it holds now. Nothing is removed here: the limit is looked at
    // when a capture starts or grows, so a capture just closed stays at least until then.
    recording.reset();
  }
  r.close_socket();
  lane.send(ConnectionEnded{inst_id});
  lane.close();
  r.done = true;
}


std::vector<std::string> FLMListener::enforce_capture_limit(const std::string& folder_path, std::uint64_t limit,
                                                            Inbox::Lane* to, std::uint64_t* remaining) {
  std::vector<std::string> paths;
  if (folder_path.empty()) return paths;
  CaptureFolder folder(folder_path);
  std::uint64_t total = 0;
  for (const CaptureInfo& c : folder.enforce_limit(limit, {}, &total)) {
    sys::log("Capture removed to keep the capture folder within " + megabytes(limit) + ": " + c.path + " (" +
             megabytes(c.bytes) + ")");
    if (to) to->send(CaptureRemoved{c.path});
    paths.push_back(c.path);
  }
  if (to) to->send(CaptureUsage{total, limit});
  if (remaining) *remaining = total;
  return paths;
}

FLMListener::FLMListener(Settings settings, std::shared_ptr<Inbox> inbox)
    : _settings(std::move(settings)), _inbox(std::move(inbox)), _next_inst_id(_settings.first_inst_id) {}

FLMListener::~FLMListener() {
  _stopping = true;
  _server.interrupt();
  if (_acceptor.joinable()) _acceptor.join();
  // No reader starts from here on: wake every one that runs, then wait for each to end.
  std::list<std::unique_ptr<Reader>> readers;
  {
    std::lock_guard lock(_readers_mutex);
    readers.swap(_readers);
  }
  std::size_t running = 0;
  for (auto& r : readers) {
    running += !r->done;
    r->interrupt();
    r->lane->close();
  }
  for (auto& r : readers)
    if (r->thread.joinable()) r->thread.join();
  _server.close();
  sys::log("FLM listener stopped" + (running ? "; " + std::to_string(running) + " readers ended with it" : std::string()));
}

std::size_t FLMListener::readers() const {
  std::lock_guard lock(_readers_mutex);
  std::size_t n = 0;
  for (auto& r : _readers) n += !r->done;
  return n;
}

void FLMListener::reap() {
  std::list<std::unique_ptr<Reader>> ended;
  {
    std::lock_guard lock(_readers_mutex);
    for (auto it = _readers.begin(); it != _readers.end();) {
      auto next = std::next(it);
      if ((*it)->done) ended.splice(ended.end(), _readers, it);
      it = next;
    }
  }
  for (auto& r : ended) r->thread.join();
}

bool FLMListener::start() {
  sys::log("Starting FLM listener...");
  try {
    _server.listen(_settings.host, _settings.port, sys::TcpServer::MAX_BACKLOG);
  } catch (const std::exception& e) {
    std::string reason = e.what();
    sys::log("Could not listen for FLM on " + std::to_string(_settings.port) + ": " + reason);
    _inbox->post(ListenFailed{reason});
    return false;
  }
  // The port actually bound (the same as asked, unless 0 asked for any free one).
  _bound_port = _server.port();
  sys::log("Waiting for FLM on " + std::to_string(_bound_port.load()) + "...");
  _acceptor = std::thread([this] { accept_loop(); });
  return true;
}

namespace {

// A descriptor held in reserve while the process has free ones: when accepting fails for want of
// descriptors, it is given up to take the waiting connection out of the kernel's queue and close it
// at once. The player then learns it was refused (and may try again) instead of waiting unseen,
// and the accept that follows blocks as it should rather than fail again at once.
int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

bool out_of_descriptors(int code) { return code == EMFILE || code == ENFILE; }

}  // namespace

void FLMListener::accept_loop() {
  sys::Thread::set_name("flm-listener");
  int spare = open_spare();
  // Connections refused in the current run of failures, and all refused so far.
  std::uint64_t refused = 0, refused_all = 0;
  while (!_stopping) {
    auto reader = std::make_unique<Reader>();
    try {
      reader->socket = _server.accept();
    } catch (const std::system_error& e) {
      if (_stopping) break;
      if (!out_of_descriptors(e.code().value())) {
        // A connection that failed between its arrival and our accept ends nothing else. Any other
        // failure that repeats at once is retried at a calm pace.
        sys::log(std::string("FLM accept failed: ") + e.what());
        if (e.code().value() != ECONNABORTED && e.code().value() != EINTR)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (spare < 0) spare = open_spare();
      if (spare < 0) {
        // Not even the reserve could be had back (another thread took the last descriptor): wait
        // for one to be freed rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      ::close(spare);
      spare = -1;
      sys::TcpStream taken;
      try {
        taken = _server.accept();
      } catch (const std::exception&) {
        if (_stopping) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      spare = open_spare();
      if (spare >= 0) {
        // Descriptors were freed meanwhile: the connection is taken as any other.
        reader->socket = std::move(taken);
      } else {
        taken.close();
        spare = open_spare();
        ++refused_all;
        if (refused++ == 0)
          sys::log("FLM listener out of file descriptors (" + e.code().message() +
                   "): connections are refused until some close (" + std::to_string(refused_all) +
                   " refused so far)");
        continue;
      }
    } catch (const std::exception& e) {
      if (_stopping) break;
      sys::log(std::string("FLM accept failed: ") + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (refused > 0) {
      sys::log("FLM listener accepts connections again: " + std::to_string(refused) +
               " refused while out of file descriptors");
      refused = 0;
    }
    if (_stopping) break;
    reap();
    reader->inst_id = _next_inst_id++;
    reader->lane = _inbox->open_lane();
    Reader* r = reader.get();
    std::lock_guard lock(_readers_mutex);
    try {
      r->thread = std::thread([this, r] { read_connection(*r); });
      _readers.push_back(std::move(reader));
    } catch (const std::exception& e) {
      // No thread to be had: this one connection is lost, the listener goes on.
      sys::log("FLMReader[" + std::to_string(r->inst_id) + "] could not start: " + e.what());
      r->close_socket();
      r->lane->send(ConnectionEnded{r->inst_id});
      r->lane->close();
    }
  }
  if (spare >= 0) ::close(spare);
}

}  // namespace ingest
