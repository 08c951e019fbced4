#include "app/Main.h"

#include <chrono>
#include <exception>
#include <string>

#include "ingest/FLMListener.h"
#include "sys/Log.h"
#include "sys/Thread.h"
#include "views/Util.h"

std::shared_ptr<Main> Main::create(const std::shared_ptr<display::Stage>& stage) {
  auto m = std::shared_ptr<Main>(new Main());
  m->_stage = stage;
  Util::stage = stage;
  m->setup_stage();
  m->setup_flm_listener();
  return m;
}

std::string Main::waiting_hint() {
  std::string port = std::to_string(ingest::FLMListener::port);
  return "Listening on port " + port + ": start a Flash Player or AIR with telemetry sent to this computer, port " +
         port + " (or run lumora-feed).";
}

void Main::center(display::Event*) {
  x(_stage->stageWidth() * 0.5);
  y(_stage->stageHeight() * 0.5);
  fps->x(-x());
  fps->y(-y());
  if (gui) gui->resize(_stage->stageWidth(), _stage->stageHeight());
}

void Main::setup_stage() {
  fps = display::FPS::create(0, 0, 0xffffff);
  fps->mouseEnabled(false);
  addChild(fps);
  center(nullptr);
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  _stage->addEventListener(display::Event::RESIZE, display::Listener([weak](display::Event& e) {
                             if (auto m = weak.lock()) m->center(&e);
                           }));
}

void Main::setup_flm_listener() {
  gui = LumoraClientGUI::create();
  addChildAt(gui, 0);
  center(nullptr);
  gui->show_hint(waiting_hint());

  // Readers that run far ahead of the drain (a capture replayed at full speed) wait rather than
  // queue without bound; a player at its own pace never comes near this.
  sys::Thread::current().mailbox().set_capacity(MAX_RECORDS_QUEUED);
  sys::ThreadHandle t = sys::Thread::create(&ingest::FLMListener::start);
  t.send(sys::Thread::current());

  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  _stage->addEventListener(display::Event::ENTER_FRAME, display::Listener([weak](display::Event&) {
                             if (auto m = weak.lock()) m->drain_messages();
                           }));
}

void Main::drain_messages() {
  using Clock = std::chrono::steady_clock;
  auto& box = sys::Thread::current().mailbox();
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(ingest_budget_ms));
  while (auto message = box.read(false)) {
    handle_message(*message);
    if (Clock::now() >= until) break;
  }
}

void Main::handle_message(const std::any& message) {
  if (const auto* json = std::any_cast<std::string>(&message)) {
    std::string error;
    if (!_parser.parse(*json, _record, &error)) {
      sys::log("Skipping a record that is not valid JSON with an inst_id: " + error);
      return;
    }
    // A record the session cannot take costs that record only, never the ones already held.
    try {
      send_frame_data(_record);
    } catch (const std::exception& e) {
      sys::log("Skipping a record of session " + _record.inst_key + ": " + e.what());
    }
    return;
  }
  if (const auto* ended = std::any_cast<ingest::FLMListener::ConnectionEnded>(&message)) {
    // A connection that made no session (a policy-file request) has nothing to mark.
    auto it = flm_sessions.find(std::to_string(ended->inst_id));
    if (it != flm_sessions.end()) {
      it->second->end_connection();
      sys::log("Session " + it->first + " ended");
    }
    return;
  }
  if (const auto* failed = std::any_cast<ingest::FLMListener::ListenFailed>(&message)) {
    std::string port = std::to_string(ingest::FLMListener::port);
    if (gui)
      gui->show_hint("No player can connect: " + failed->reason + ". Close the other program on port " + port +
                         " and restart Lumora.",
                     0xff7766);
    return;
  }
  sys::log("Skipping a message of unknown kind");
}

void Main::send_frame_data(const ingest::Record& record) {
  const std::string& key = record.inst_key;
  auto it = flm_sessions.find(key);
  if (it == flm_sessions.end()) {
    it = flm_sessions.emplace(key, std::make_shared<ingest::FLMSession>(key)).first;
    gui->add_session(it->second);
  }
  it->second->receive_frame_data(record);
  if (record.has_session_name) gui->update_name(record.session_name, key);
}
