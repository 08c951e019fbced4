#include "ingest/FLMListener.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "ingest/FLMReader.h"
#include "ingest/FLMUtil.h"
#include "sys/Log.h"
#include "sys/TcpServer.h"
#include "sys/TcpStream.h"

namespace ingest {

std::int32_t FLMListener::next_inst_id = 0;
std::string FLMListener::host = "0.0.0.0";
std::uint16_t FLMListener::port = 7934;
bool FLMListener::report_connections = false;

namespace {

// A reader thread's whole life: the connection's records go to the interface thread, then the
// socket is closed and the interface thread is told that nothing more comes from it.
void read_connection(sys::ThreadHandle ui, std::int32_t inst_id, sys::TcpStream& socket) {
  sys::Thread::set_name("flm-reader");
  sys::log("Starting FLMReader[" + std::to_string(inst_id) + "]...");
  {
    FLMReader reader(socket, inst_id, [&ui](std::string&& record) { ui.send(std::move(record)); });
    if (reader.run() == FLMReader::End::PolicyRequest) {
      try {
        FLMUtil::send_policy_file(socket);
      } catch (const std::exception& e) {
        sys::log("FLMReader[" + std::to_string(inst_id) + "] policy answer failed: " + e.what());
      }
    }
  }
  socket.close();
  ui.send(FLMListener::ConnectionEnded{inst_id});
}

}  // namespace

void FLMListener::start() {
  std::any first = sys::Thread::read_message(true).value();
  auto* handle = std::any_cast<sys::ThreadHandle>(&first);
  if (!handle) return;  // not started by the interface thread: nothing to serve
  const sys::ThreadHandle ui = *handle;
  sys::Thread::set_name("flm-listener");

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
      sys::Thread::create([ui, inst_id, socket] { read_connection(ui, inst_id, *socket); });
    } catch (const std::exception& e) {
      // No thread to be had: this one connection is lost, the listener goes on.
      sys::log("FLMReader[" + std::to_string(inst_id) + "] could not start: " + e.what());
      socket->close();
      ui.send(ConnectionEnded{inst_id});
    }
  }
}

}  // namespace ingest
