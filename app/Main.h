// The profiler's main object: frame-rate counter, session window, telemetry listener, and the hand-off of records.
#pragma once
#include <any>
#include <map>
#include <memory>
#include <string>

#include "display/Event.h"
#include "display/FPS.h"
#include "display/Sprite.h"
#include "display/Stage.h"
#include "ingest/FLMSession.h"
#include "ingest/Record.h"
#include "ingest/RecordParser.h"
#include "views/LumoraClientGUI.h"

class Main : public display::Sprite {
 public:
  // Records that may wait for the drain at once (about two minutes of a 60 fps player).
  static constexpr std::size_t MAX_RECORDS_QUEUED = 8192;
  // The share of each rendered frame (30 fps: 33 ms) that taking in records may use; what is left
  // waits in the mailbox, which holds the readers (and through TCP the players) back.
  static constexpr double INGEST_BUDGET_MS = 8;

  // Puts the counter and the session window up and starts the listener thread; the caller adds
  // the result to the stage's root.
  static std::shared_ptr<Main> create(const std::shared_ptr<display::Stage>& stage);

  std::shared_ptr<display::FPS> fps;
  std::map<std::string, std::shared_ptr<ingest::FLMSession>> flm_sessions;  // by session key
  std::shared_ptr<LumoraClientGUI> gui;

  // Keeps this object at the centre of the stage and the counter at its top-left corner.
  virtual void center(display::Event* e);
  virtual void setup_stage();
  virtual void setup_flm_listener();
  // Routes one record to its session, making the session on its first record.
  virtual void send_frame_data(const ingest::Record& record);

  // Once per rendered frame: the queued messages in arrival order, one at a time, until the
  // ingest budget is spent (at least one message per frame, so a slow record cannot stall it).
  void drain_messages();
  double ingest_budget_ms = INGEST_BUDGET_MS;
  // One queued message: a record's JSON text, or the listener's report that it could not listen.
  void handle_message(const std::any& message);

  // The one-line hint shown while no player has connected.
  static std::string waiting_hint();

 protected:
  Main() = default;

 private:
  std::shared_ptr<display::Stage> _stage;
  ingest::RecordParser _parser;
  ingest::Record _record;  // reused for every parse
};
