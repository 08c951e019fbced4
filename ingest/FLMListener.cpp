#include "ingest/FLMListener.h"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "ingest/FLMReader.h"
#include "ingest/FLMUtil.h"
#include "sys/Log.h"

namespace ingest {

std::int32_t FLMListener::next_inst_id = 0;
std::string FLMListener::host = "0.0.0.0";
std::uint16_t FLMListener::port = 7934;

void FLMListener::start() {
  std::any first = sys::Thread::read_message(true).value();
  Handover handover;
  if (auto* h = std::any_cast<Handover>(&first)) handover = std::move(*h);
  else if (auto* ui = std::any_cast<sys::ThreadHandle>(&first)) handover.ui = *ui;
  else return;  // not started by the interface thread or a listener: nothing to serve

  sys::log("Starting FLM listener...");
  if (!handover.server) {
    handover.server = std::make_shared<sys::TcpServer>();
    try {
      handover.server->listen(host, port, 8);
    } catch (const std::exception& e) {
      std::string reason = e.what();
      sys::log("Could not listen for FLM on " + std::to_string(port) + ": " + reason);
      handover.ui.send(ListenFailed{reason});
      return;
    }
  }
  sys::log("Waiting for FLM on " + std::to_string(port) + "...");

  sys::TcpStream socket;
  for (;;) {
    try {
      socket = handover.server->accept();
      break;
    } catch (const std::exception& e) {
      // A connection that failed between its arrival and our accept ends nothing else. A failure
      // that repeats at once (out of file descriptors, say) is retried at a calm pace.
      sys::log(std::string("FLM accept failed: ") + e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::int32_t inst_id = next_inst_id++;

  // The listening socket stays open and moves on to the next listening thread.
  sys::ThreadHandle ui = handover.ui;
  sys::ThreadHandle next = sys::Thread::create(&FLMListener::start);
  next.send(std::move(handover));

  sys::log("Starting FLMReader[" + std::to_string(inst_id) + "]...");
  FLMReader reader(socket, inst_id, [ui](std::string&& record) { ui.send(std::move(record)); });
  if (reader.run() == FLMReader::End::PolicyRequest) {
    try {
      FLMUtil::send_policy_file(socket);
    } catch (const std::exception& e) {
      sys::log("FLMReader[" + std::to_string(inst_id) + "] policy answer failed: " + e.what());
    }
  }
  socket.close();
  ui.send(ConnectionEnded{inst_id});
}

}  // namespace ingest
