#include "app/Main.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "display/AEL.h"
#include "app/CaptureLoader.h"
#include "appkit/GlobalTimer.h"
#include "display/Application.h"
#include "display/FileDropEvent.h"
#include "display/Keyboard.h"
#include "display/Tweener.h"
#include "ingest/CaptureFolder.h"
#include "store/Export.h"
#include "ingest/FLMListener.h"
#include "sys/Log.h"
#include "sys/Paths.h"
#include "sys/Settings.h"
#include "sys/Thread.h"
#include "views/Util.h"

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration ms(double ms) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

std::string mib_text(std::uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

}  // namespace

std::shared_ptr<Main> Main::create(const std::shared_ptr<display::Stage>& stage) {
  auto m = std::shared_ptr<Main>(new Main());
  m->_stage = stage;
  Util::stage = stage;
  m->setup_stage();
  m->setup_recording();
  m->setup_flm_listener();
  m->setup_attach();
  m->setup_captures();
  m->setup_export();
  return m;
}

std::string Main::listen_host = "0.0.0.0";
std::uint16_t Main::listen_port = 7934;

std::string Main::waiting_hint() {
  std::string port = std::to_string(listen_port);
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
  // As large as its text, in the strip the session window leaves it (it covers nothing there).
  fps->width(90);
  fps->height(LumoraClientGUI::COUNTER_STRIP - 2);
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
  std::weak_ptr<Main> self = std::static_pointer_cast<Main>(shared_from_this());
  gui->on_close = [self](const store::FLMSession* s) {
    if (auto m = self.lock()) m->close_session(s->inst_id);
  };
  center(nullptr);
  gui->show_hint(waiting_hint());

  // Readers that run far ahead of the drain (a capture replayed at full speed) wait in their
  // lanes rather than queue without bound; a player at its own pace never comes near that.
  ingest::FLMListener::Settings settings;
  settings.host = listen_host;
  settings.port = listen_port;
  settings.capture_folder = _capture_folder;
  settings.capture_limit = _capture_limit;
  settings.recordings = _recordings;
  settings.parse_records = true;
  listener = std::make_unique<ingest::FLMListener>(settings, inbox);
  listener->start();

  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  _stage->addEventListener(display::Event::ENTER_FRAME, display::Listener([weak](display::Event&) {
                             if (auto m = weak.lock()) m->drain_messages();
                           }));
}

void Main::stop_ingest() {
  listener.reset();
  for (auto& c : servers)
    if (!c->ended) end_server(*c, "");
}

void Main::drain_messages() {
  // A frame that came late after a drain that spent its whole budget (the window fell behind its
  // frame rate, records perhaps the cause) leaves the next one less time for records, so that
  // drawing and input keep their pace however fast records pour in; frames on time give the share
  // back. A late frame after a drain that took everything waiting was late for another reason (a
  // busy machine): records are not held back for it.
  const auto now = ingest_clock();
  if (_last_drain != Clock::time_point{}) {
    double interval = std::chrono::duration<double, std::milli>(now - _last_drain).count();
    double period = 1000.0 / std::max(1.0, _stage->frameRate());
    if (interval > period * 1.15 && _drain_spent)
      _ingest_share = std::max(0.25, _ingest_share * 0.75);
    else
      _ingest_share = std::min(1.0, _ingest_share + 0.05);
  }
  _last_drain = now;
  if (--_frames_to_usage_look <= 0) {
    _frames_to_usage_look = USAGE_LOOK_FRAMES;
    look_at_live_captures();
  }
  // What capture loaders send: a few messages per file.
  auto& box = sys::Thread::current().mailbox();
  while (auto message = box.read(false)) handle_message(*message);
  const auto until = now + ms(ingest_budget_ms * _ingest_share);
  bool spent = false;
  inbox->take(
      [&] {
        spent = ingest_clock() >= until;
        return !spent;
      },
      [this](int source, ingest::Message& m) { handle(source, m); });
  _drain_spent = spent && inbox->size() > 0;
}

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

void Main::handle(int source, ingest::Message& message) {
  std::visit(Overloaded{
                 [&](std::string& json) {
                   // A record as its text (from a source that does not parse): read here.
                   std::string error;
                   if (!_parser.parse(json, _record, &error)) {
                     sys::log("Skipping a record that is not valid JSON with an inst_id: " + error);
                     return;
                   }
                   take_record(source, _record);
                 },
                 [&](ingest::Record& record) { take_record(source, record); },
                 [&](ingest::ConnectionEnded& ended) { connection_ended(ended); },
                 [&](ingest::ListenFailed& failed) {
                   std::string port = std::to_string(listener ? listener->settings().port : listen_port);
                   if (gui)
                     gui->show_hint("No player can connect: " + failed.reason + ". Close the other program on port " +
                                        port + " and restart Lumora.",
                                    0xff7766);
                 },
                 [&](ingest::CaptureStarted& started) { handle_capture(started); },
                 [&](ingest::CaptureFailed& failed) { handle_capture(failed); },
                 [&](ingest::CaptureRemoved& removed) { handle_capture(removed); },
                 [&](ingest::CaptureUsage& usage) { show_capture_usage(usage.bytes); },
                 [&](ingest::ConnectionStarted&) {},
                 [&](ingest::SourceEnded& ended) {
                   // A server's parser has handed on its connection's last record.
                   if (source > 0 && static_cast<std::size_t>(source) <= servers.size())
                     end_server(*servers[static_cast<std::size_t>(source) - 1], ended.note);
                 },
             },
             message);
}

void Main::take_record(int source, ingest::Record& record) {
  ServerConnection* from = nullptr;
  if (source > 0) {
    if (static_cast<std::size_t>(source) > servers.size()) return;
    from = servers[static_cast<std::size_t>(source) - 1].get();
    if (record.server_closing) {
      // The server closes this connection next; its tiles will say why.
      from->closing = record.closing_reason.empty() ? "closed by the server" : record.closing_reason;
      sys::log("Server " + from->address + " is closing the connection: " + from->closing);
      for (const auto& key : from->session_keys)
        if (auto it = flm_sessions.find(key); it != flm_sessions.end() && it->second->connected())
          it->second->end_connection(from->closing);
      return;
    }
    record.inst_key = server_session_key(from->serial, record.inst_key);
    if (record.session_ended) {
      // A player of the server went away: its session ends as a local one does.
      auto it = flm_sessions.find(record.inst_key);
      if (it == flm_sessions.end() || !it->second->connected()) return;
      it->second->end_connection();
      std::string line = "Session " + it->first + " ended: " + std::to_string(it->second->frame_count()) + " frames";
      if (static_cast<std::int64_t>(it->second->frame_count()) != record.ended_frames)
        line += " (the server counted " + std::to_string(record.ended_frames) + ")";
      sys::log(line);
      return;
    }
  }
  // A record the session cannot take costs that record only, never the ones already held.
  try {
    send_frame_data(record, from);
  } catch (const std::exception& e) {
    sys::log((from ? "Server " + from->address + ": s" : "S") + "kipping a record of session " + record.inst_key + ": " +
             e.what());
  }
}

void Main::connection_ended(const ingest::ConnectionEnded& ended) {
  const std::string key = std::to_string(ended.inst_id);
  auto c = captures.find(key);
  if (c != captures.end()) {
    c->second.live = false;
    c->second.reader = {};
    // Its bytes are in the last report and no longer grow.
    _usage_live_then = std::min(_usage_live_then, live_capture_bytes());
    // A change the reader may have missed as it ended.
    if (c->second.keep_changed && !c->second.path.empty()) {
      if (_recordings) _recordings->keep(c->second.path, c->second.kept);
    }
  }
  // A connection that made no session (a policy-file request) has nothing to mark.
  auto it = flm_sessions.find(key);
  if (it != flm_sessions.end()) {
    it->second->end_connection();
    sys::log("Session " + it->first + " ended: " + std::to_string(it->second->frame_count()) + " frames");
  }
}

void Main::handle_message(const std::any& message) {
  if (handle_capture_message(message)) return;
  sys::log("Skipping a message of unknown kind");
}

void Main::send_frame_data(const ingest::Record& record) { send_frame_data(record, nullptr); }

void Main::send_frame_data(const ingest::Record& record, ServerConnection* from) {
  const std::string& key = record.inst_key;
  auto it = flm_sessions.find(key);
  if (it == flm_sessions.end()) {
    if (closed_sessions.count(key)) return;
    auto session = std::make_shared<store::FLMSession>(key);
    if (from) {
      session->set_origin(from->origin);
      from->session_keys.push_back(key);
    }
    it = flm_sessions.emplace(key, std::move(session)).first;
    gui->add_session(it->second);
    if (!from) show_capture_of(key);
  }
  it->second->receive_frame_data(record);
  if (record.has_session_name) gui->update_name(record.session_name, key);
}

void Main::close_session(const std::string& key) {
  auto it = flm_sessions.find(key);
  if (it == flm_sessions.end()) return;
  sys::log("Session " + key + " closed: " + std::to_string(it->second->frame_count()) + " frames let go" +
           (captures.count(key) && !captures[key].path.empty() ? ", its capture stays in " + captures[key].path : ""));
  closed_sessions.insert(key);
  gui->remove_session(it->second.get());
  flm_sessions.erase(it);
  // A file still loading finds no session when it is done, and is let go then.
  files.erase(key);
}

// ---- Attaching to a server

// A server's records are parsed here, as a player's are on its reader: the interface thread only
// moves their text out of the socket, and takes ready records from the inbox as it takes local
// ones. One thread per connection keeps each connection's records in order.
struct Main::ServerParser {
  ServerParser(std::shared_ptr<ingest::Inbox> to, int serial, std::string from)
      : inbox(std::move(to)), lane(inbox->open_lane(serial)), address(std::move(from)) {
    thread = std::thread([this] { run(); });
  }
  ~ServerParser() { stop(); }
  ServerParser(const ServerParser&) = delete;
  ServerParser& operator=(const ServerParser&) = delete;

  // Whether another record's text may be given now (one is always taken while none waits, however
  // large: the socket's check of the length bounds it).
  bool has_room() {
    std::lock_guard lock(mutex);
    return waiting_bytes < SERVER_PARSE_QUEUE_BYTES;
  }
  void give(std::string body) {
    {
      std::lock_guard lock(mutex);
      waiting_bytes += body.size();
      bodies.push_back(std::move(body));
    }
    wake.notify_one();
  }
  // No more texts come: once those given are handed on, the lane gets SourceEnded{note} and closes.
  void finish(const std::string& why) {
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      note = why;
    }
    wake.notify_one();
  }
  // Lets go at once of what waits (the window no longer takes it) and joins the thread.
  void stop() {
    {
      std::lock_guard lock(mutex);
      finished = stopped = true;
      bodies.clear();
      waiting_bytes = 0;
    }
    wake.notify_one();
    lane->close();  // a send that waits for room returns
    if (thread.joinable()) thread.join();
  }

  void run() {
    ingest::RecordParser parser;
    for (;;) {
      std::string body;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return finished || !bodies.empty(); });
        if (bodies.empty()) break;
        body = std::move(bodies.front());
        bodies.pop_front();
      }
      ingest::Record record;
      std::string error;
      // Another program's records are checked: a number that is no number of ours is refused
      // here, before it could become a session or a frame.
      if (parser.parse_checked(body, record, &error))
        lane->send(std::move(record));
      else
        sys::log("Server " + address + ": skipping a record that is not valid JSON with an inst_id: " + error);
      if (body.size() > LARGE_RECORD_BYTES) parser.release();
      std::lock_guard lock(mutex);
      waiting_bytes -= std::min(waiting_bytes, body.size());
    }
    bool plain_end;
    std::string why;
    {
      std::lock_guard lock(mutex);
      plain_end = !stopped;
      why = note;
    }
    if (plain_end) lane->send(ingest::SourceEnded{why});
    lane->close();
  }

  std::shared_ptr<ingest::Inbox> inbox;  // the lane refers to it
  std::shared_ptr<ingest::Inbox::Lane> lane;
  const std::string address;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> bodies;  // under the mutex, as the rest below
  std::size_t waiting_bytes = 0;
  bool finished = false;
  bool stopped = false;
  std::string note;
  std::thread thread;  // last: it starts once everything it uses is there
};

std::string Main::server_session_key(int serial, const std::string& inst_key) {
  return "s" + std::to_string(serial) + ":" + inst_key;
}

Main::Address Main::parse_address(const std::string& text) {
  static const std::regex trailing_port(":\\d+$");
  static const std::regex port_digits(".*:(\\d+)");
  Address a;
  a.host = text;
  if (std::regex_search(text, trailing_port)) {
    a.host = std::regex_replace(text, trailing_port, "");
    std::string digits = std::regex_replace(text, port_digits, "$1");
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Digits that do not make a number (too many of them) name no port; connecting then fails.
    a.port = ec == std::errc() && end == digits.data() + digits.size() ? port : 0;
  }
  return a;
}

void Main::setup_attach() {
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  display::AEL::add(_stage, display::KeyboardEvent::KEY_DOWN, display::Listener([weak](display::Event& e) {
             if (auto m = weak.lock()) m->handle_stage_key(e.as<display::KeyboardEvent>());
           }));
  gui->enable_attach([weak]() {
    if (auto m = weak.lock()) m->request_attach();
  });
}

void Main::handle_stage_key(display::KeyboardEvent& e) {
  if (e.ctrlKey && !e.shiftKey && e.keyCode == 'R') {
    request_attach();
  } else if (e.keyCode == display::Keyboard::ESCAPE && prompt && !prompt->connected) {
    close_prompt();
  }
}

void Main::request_attach() {
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  ui_server_request([weak](const std::shared_ptr<display::Socket>& socket) {
    if (auto m = weak.lock()) m->setup_frame_data_receiver(socket);
  });
}

void Main::ui_server_request(SocketCallback callback) {
  if (prompt && !prompt->connected) {
    // One prompt at a time: the one shown takes the keyboard again.
    _stage->focus(prompt->input.input);
    return;
  }
  auto p = std::make_shared<Prompt>();
  p->callback = std::move(callback);
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  p->label = Util::make_label("Attach to Lumora server at: ", 17);
  p->input = Util::make_input(200, 17, 0xaaaaaa, std::string(SERVER_TEXT), [weak](const std::string& text) {
    if (auto m = weak.lock()) m->submit_address(text);
  });
  auto& label = *p->label;
  label.x(static_cast<double>(static_cast<long>(-(label.width() + p->input.bug))) * 0.5);
  label.y(-label.height() * 0.5);
  p->input.cont->x(label.x() + label.width());
  p->input.cont->y(label.y());
  p->backdrop = display::Shape::create();
  auto& g = p->backdrop->graphics();
  g.beginFill(0x222222, 0.92);
  g.lineStyle(1, 0x555555);
  g.drawRoundRect(label.x() - 14, label.y() - 12, label.width() + p->input.bug + 28, label.height() + 24, 8);
  g.endFill();
  addChild(p->backdrop);
  addChild(p->label);
  addChild(p->input.cont);

  // Keys typed into the field are the field's: the graphs' keys (arrows, Home, End, Tab) must not
  // move the view behind the prompt. Escape still closes it.
  std::weak_ptr<Prompt> weak_prompt = p;
  display::AEL::add(p->input.input, display::KeyboardEvent::KEY_DOWN, display::Listener([weak, weak_prompt](display::Event& e) {
             e.stopPropagation();
             auto m = weak.lock();
             auto shown = weak_prompt.lock();
             if (m && shown && shown == m->prompt && !shown->connected &&
                 e.as<display::KeyboardEvent>().keyCode == display::Keyboard::ESCAPE)
               m->close_prompt();
           }));
  auto& field = *p->input.input;
  field.setSelection(field.length(), field.length());
  _stage->focus(p->input.input);
  prompt = p;
  if (gui) gui->show_attach_note("");
}

void Main::close_prompt() {
  if (!prompt) return;
  auto p = std::move(prompt);
  prompt.reset();
  p->cancelled = true;
  for (auto o : {std::static_pointer_cast<display::DisplayObject>(p->backdrop),
                 std::static_pointer_cast<display::DisplayObject>(p->label),
                 std::static_pointer_cast<display::DisplayObject>(p->input.cont)}) {
    display::Tweener::stop(o.get());
    if (o->parent()) o->parent()->removeChild(o.get());
  }
}

void Main::submit_address(const std::string& text) {
  auto p = prompt;
  if (!p || p->connected) return;
  Address a = parse_address(text);
  std::string where = a.host + ":" + std::to_string(a.port);
  sys::log("Connecting to host=" + a.host + ", port=" + std::to_string(a.port));
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  // The socket is known only once setup_socket returns; its outcome comes later.
  auto socket = std::make_shared<std::shared_ptr<display::Socket>>();
  *socket = setup_socket(
      a.host, a.port,
      [weak, p, socket, where]() {
        auto m = weak.lock();
        std::shared_ptr<display::Socket> s = std::move(*socket);
        socket->reset();
        if (!m || p->cancelled) {
          sys::log("Attach to " + where + " was cancelled: closing the connection");
          if (s) s->close();
          return;
        }
        if (p->connected) {  // a second submission that connected while the first faded
          p->callback(s);
          return;
        }
        p->connected = true;
        if (m->prompt == p) m->prompt.reset();
        if (m->gui) m->gui->show_attach_note("");
        // The label and the backdrop go too once faded: the prompt may be opened again and again.
        for (auto faded : {std::static_pointer_cast<display::DisplayObject>(p->backdrop),
                           std::static_pointer_cast<display::DisplayObject>(p->label)})
          Util::fade_away(faded).then([faded]() {
            if (faded->parent()) faded->parent()->removeChild(faded.get());
          });
        Util::fade_away(p->input.cont).then([p, s]() {
          if (p->input.cont->parent()) p->input.cont->parent()->removeChild(p->input.cont.get());
          p->callback(s);
        });
      },
      [weak, p, socket, where]() {
        socket->reset();
        auto m = weak.lock();
        if (!m || p->cancelled || p->connected) return;
        Util::shake(p->input.cont);
        if (m->gui) m->gui->show_attach_note("Cannot connect to " + where, 0xff7766);
      });
}

std::shared_ptr<display::Socket> Main::setup_socket(const std::string& host, int port, std::function<void()> on_success,
                                                    std::function<void()> on_failure) {
  auto socket = display::Socket::create();
  // The two listeners remove each other at the first outcome; clearing them afterwards lets go of
  // what they hold (they refer to each other through this record).
  struct Outcome {
    display::Listener error, connect;
  };
  auto o = std::make_shared<Outcome>();
  std::weak_ptr<display::Socket> weak = socket;
  auto settle = [weak, o]() {
    if (auto s = weak.lock()) {
      s->removeEventListener(display::Event::IO_ERROR, o->error);
      s->removeEventListener(display::Event::CONNECT, o->connect);
    }
    o->error = {};
    o->connect = {};
  };
  o->error = display::Listener([settle, on_failure](display::Event&) {
    sys::log("Error, connect failed!");
    settle();
    if (on_failure) on_failure();
  });
  o->connect = display::Listener([settle, on_success](display::Event&) {
    sys::log("Socket connect succeeded!");
    settle();
    if (on_success) on_success();
  });
  socket->addEventListener(display::Event::IO_ERROR, o->error);
  socket->addEventListener(display::Event::CONNECT, o->connect);
  socket->connect(host, port);
  return socket;
}

void Main::setup_frame_data_receiver(const std::shared_ptr<display::Socket>& socket) {
  if (!socket) return;
  auto c = std::make_shared<ServerConnection>();
  c->serial = static_cast<int>(servers.size()) + 1;
  c->address = socket->remoteAddress() + ":" + std::to_string(socket->remotePort());
  int earlier = 0;
  for (auto& other : servers) earlier += other->address == c->address;
  // A second attachment to the same server says which one it is.
  c->origin = earlier ? c->address + " (attach " + std::to_string(earlier + 1) + ")" : c->address;
  c->socket = socket;
  c->parser = std::make_shared<ServerParser>(inbox, c->serial, c->address);
  servers.push_back(c);
  sys::log("Receiving frame records from " + c->address + " as sessions s" + std::to_string(c->serial) + ":n");

  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  std::weak_ptr<ServerConnection> weak_c = c;
  c->keep_alive = GlobalTimer::setInterval(
      [weak_c]() {
        auto conn = weak_c.lock();
        if (conn && conn->socket && !conn->closed) conn->socket->writeInt(0);
      },
      KEEP_ALIVE_MS);
  c->on_close = display::Listener([weak, weak_c](display::Event&) {
    auto m = weak.lock();
    auto conn = weak_c.lock();
    if (!m || !conn || conn->closed) return;
    // Nothing more can be sent or come; what arrived before the close is still taken in.
    conn->closed = true;
    GlobalTimer::clearInterval(conn->keep_alive);
    sys::log("Server " + conn->address + " closed the connection");
  });
  socket->addEventListener(display::Event::CLOSE, c->on_close);
  c->on_frame = display::Listener([weak, weak_c](display::Event&) {
    auto m = weak.lock();
    auto conn = weak_c.lock();
    if (m && conn) m->receive_records(*conn);
  });
  _stage->addEventListener(display::Event::ENTER_FRAME, c->on_frame);
  if (!socket->connected()) {
    // Given a socket that is not open: nothing will come, and no close will be heard.
    c->closed = true;
    GlobalTimer::clearInterval(c->keep_alive);
  }
}

void Main::stop_reading(ServerConnection& c, const std::string& note) {
  if (c.read) return;
  c.read = true;
  c.closed = true;
  GlobalTimer::clearInterval(c.keep_alive);
  _stage->removeEventListener(display::Event::ENTER_FRAME, c.on_frame);
  if (c.socket) {
    c.socket->removeEventListener(display::Event::CLOSE, c.on_close);
    c.socket->close();
    c.socket.reset();
  }
  if (c.parser) c.parser->finish(note);
}

void Main::receive_records(ServerConnection& c) {
  if (c.ended || c.read || !c.socket) return;
  display::Socket& s = *c.socket;
  const auto until = ingest_clock() + ms(server_budget_ms * _ingest_share);
  bool more = false;  // stopped with bytes still buffered
  for (;;) {
    // A parser behind its server: what comes next waits in the socket, and then in TCP.
    if (c.parser && !c.parser->has_room()) {
      more = true;
      break;
    }
    s.endian(display::Socket::LITTLE);
    if (c.pending == 0 && s.bytesAvailable() > 4) {
      c.pending = s.readUnsignedInt();
      if (c.pending > MAX_RECORD_BYTES) {
        std::string note = "closed: record length " + Util::add_commas(c.pending) + " bytes (over " +
                           mib_text(MAX_RECORD_BYTES) + ")";
        sys::log("Server " + c.address + " sent a record length of " + std::to_string(c.pending) +
                 " bytes, more than any record: closing the connection");
        stop_reading(c, note);
        return;
      }
      // An empty message (the server's keep-alive) hands nothing on and costs nothing.
      if (c.pending == 0) continue;
      // The body must fit in what the socket buffers, or it would never be complete.
      if (c.pending > s.readAhead()) s.readAhead(c.pending);
    }
    if (c.pending == 0 || s.bytesAvailable() < c.pending) break;
    std::string body = s.readUTFBytes(c.pending);
    c.pending = 0;
    if (s.readAhead() != display::Socket::DEFAULT_READ_AHEAD) s.readAhead(display::Socket::DEFAULT_READ_AHEAD);
    if (c.parser) c.parser->give(std::move(body));
    if (ingest_clock() >= until) {
      more = s.bytesAvailable() > 0;
      break;
    }
  }
  if (c.closed && !more) {
    std::size_t left = s.bytesAvailable();
    if (c.pending > 0 || left > 0)
      sys::log("Server " + c.address + " closed in the middle of a record: " + std::to_string(left) +
               " bytes left unread");
    stop_reading(c, "");
  }
}

void Main::end_server(ServerConnection& c, const std::string& given) {
  if (c.ended) return;
  // A server that said why it closes: that is the reason its tiles show.
  const std::string note = given.empty() ? c.closing : given;
  c.ended = true;
  stop_reading(c, note);
  // Its last record has been taken (or is let go, when the window ends first): the thread goes.
  if (c.parser) c.parser->stop();
  for (const auto& key : c.session_keys)
    if (auto it = flm_sessions.find(key); it != flm_sessions.end()) it->second->end_connection(note);
  if (c.session_keys.empty() && gui)
    gui->show_attach_note(c.address + (note.empty() ? ": closed, no sessions came" : ": " + note), 0xff7766);
  sys::log("Server " + c.address + " ended" + (note.empty() ? "" : ": " + note));
}

// ---- Captures

std::string Main::launch_folder;

std::string Main::file_session_key(int n) { return "f" + std::to_string(n); }

void Main::setup_recording() {
  // Read once at start: the folder and its limit hold for the program's life.
  _capture_folder = sys::Paths::capture_folder();
  _capture_limit = sys::Settings::load(sys::Paths::settings_file()).capture_limit();
  sys::log("Recording player connections into " + _capture_folder + " (size limit " +
           std::to_string(_capture_limit / 1000000) + " MB)");
  // Older captures past the limit go before anything else looks at the folder.
  {
    ingest::CaptureFolder folder(_capture_folder);
    folder.make();
    folder.remove_leftovers();
  }
  ingest::FLMListener::enforce_capture_limit(_capture_folder, _capture_limit, nullptr, &_capture_bytes_at_start);
  // The folder's owner: its thread keeps the size limit and the side files while readers record.
  std::weak_ptr<ingest::Inbox> to = inbox;
  _recordings = std::make_shared<ingest::CaptureFolder>(ingest::CaptureFolder::Settings{
      _capture_folder, _capture_limit,
      [to](const ingest::CaptureInfo& c) {
        if (auto in = to.lock()) in->post(ingest::CaptureRemoved{c.path});
      },
      [to](std::uint64_t bytes, std::uint64_t limit) {
        if (auto in = to.lock()) in->post(ingest::CaptureUsage{bytes, limit});
      }});
}

Main::~Main() { close_recordings(); }

void Main::close_recordings() {
  // The readers first: each ends its connection's capture as a player's leaving does, in order;
  // then whatever the folder still holds open.
  stop_ingest();
  if (_recordings) _recordings->close_all();
}

void Main::setup_captures() {
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  display::AEL::add(_stage, display::KeyboardEvent::KEY_DOWN, display::Listener([weak](display::Event& e) {
             if (auto m = weak.lock()) m->handle_open_key(e.as<display::KeyboardEvent>());
           }));
  display::AEL::add(_stage, display::FileDropEvent::DROP_FILE, display::Listener([weak](display::Event& e) {
             if (auto m = weak.lock()) m->open_capture(e.as<display::FileDropEvent>().path);
           }));
  show_capture_usage(_capture_bytes_at_start);
  gui->copy_text = [](const std::string& text) {
    if (auto* app = display::Application::current()) app->backend().set_clipboard_text(text);
  };
  offer_left_open();
}

void Main::handle_open_key(display::KeyboardEvent& e) {
  if (e.ctrlKey && !e.shiftKey && e.keyCode == 'O') {
    request_open();
  } else if (e.ctrlKey && (e.keyCode == 'R' || e.keyCode == 'E') && open_prompt && open_prompt->open()) {
    open_prompt->close();  // the other prompts take the same place
  }
}

std::string Main::absolute(const std::string& path) const {
  std::string p = path;
  if (p.rfind("~/", 0) == 0) {
    const char* home = std::getenv("HOME");
    if (home && *home) p = std::string(home) + p.substr(1);
  }
  std::filesystem::path fp(p);
  if (fp.is_relative() && !launch_folder.empty()) fp = std::filesystem::path(launch_folder) / fp;
  std::error_code ec;
  auto a = std::filesystem::absolute(fp, ec);
  return (ec ? fp : a).lexically_normal().string();
}

std::string Main::why_not_openable(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return "Type the path of a capture file";
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (!fs::exists(st)) return "No such file: " + path;
  if (fs::is_directory(st)) return path + " is a folder, not a capture file";
  if (!fs::is_regular_file(st)) return path + " is not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return "Cannot read " + path + ": " + std::strerror(errno);
  return "";
}

std::string Main::open_capture(const std::string& given) {
  const std::string path = absolute(given);
  const std::string key = file_session_key(++_files_opened);
  auto session = std::make_shared<store::FLMSession>(key);
  session->set_origin("file " + std::filesystem::path(path).filename().string());
  flm_sessions[key] = session;
  gui->add_session(session);
  gui->set_file(session.get(), path);
  files[key] = OpenFile{path};
  sys::log("Session " + key + " opens " + path);
  load_file(key);
  return key;
}

void Main::offer_left_open() {
  // Captures of a profiler that ended without closing them: offered, not opened unasked.
  ingest::CaptureFolder folder(_capture_folder);
  for (const ingest::CaptureInfo& c : folder.left_open()) {
    const std::string key = file_session_key(++_files_opened);
    auto session = std::make_shared<store::FLMSession>(key);
    std::string file = std::filesystem::path(c.path).filename().string();
    session->set_origin("file " + file);
    session->end_connection("left open \u2014 click to open");
    flm_sessions[key] = session;
    gui->add_offer(session);
    gui->set_file(session.get(), c.path);
    gui->update_name(c.name.empty() ? file : c.name, key);
    files[key] = OpenFile{c.path, false, true, true};
    // Seen once: from now on the size limit may take it like any other.
    if (_recordings) _recordings->offered(c.path);
    sys::log("Capture left open by a profiler that ended: " + c.path + " (session " + key + ", click to open)");
    std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
    display::AEL::add(gui->tile_of(session.get()), display::MouseEvent::CLICK, display::Listener([weak, key](display::Event&) {
               auto m = weak.lock();
               if (!m) return;
               auto f = m->files.find(key);
               if (f != m->files.end() && f->second.left_open && !f->second.loading) m->load_file(key);
             }));
  }
}

void Main::load_file(const std::string& key) {
  OpenFile& f = files[key];
  f.left_open = false;
  f.loading = true;
  auto it = flm_sessions.find(key);
  if (it == flm_sessions.end()) return;
  if (!it->second->note().empty() || !it->second->connected()) {
    // A tile that offered the file gets a fresh session: its note goes.
    auto fresh = std::make_shared<store::FLMSession>(key);
    fresh->set_origin(it->second->origin());
    gui->replace_session(it->second.get(), fresh);
    it->second = fresh;
  }
  gui->set_tile_status(it->second.get(), "loading 0 %");
  // A capture left open, once opened, is an ordinary capture: no longer offered at a start.
  if (_recordings) _recordings->opened(f.path);
  CaptureLoader::start(f.path, key, sys::Thread::current());
}

std::uint64_t Main::live_capture_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [key, c] : captures) {
    if (!c.live || c.path.empty()) continue;
    std::error_code ec;
    auto size = std::filesystem::file_size(c.path, ec);
    if (!ec) total += size;
  }
  return total;
}

void Main::show_capture_usage(std::uint64_t reported) {
  // The report counts what the live captures held then; what they have written since is added
  // until the next report, so that the line grows while players are recorded.
  _usage_reported = reported;
  _usage_live_then = live_capture_bytes();
  _usage_shown = reported;
  if (gui) gui->show_capture_usage(reported, _capture_limit);
}

void Main::look_at_live_captures() {
  if (!gui || _capture_folder.empty()) return;
  const std::uint64_t live = live_capture_bytes();
  const std::uint64_t shown = _usage_reported + (live > _usage_live_then ? live - _usage_live_then : 0);
  if (shown == _usage_shown) return;
  _usage_shown = shown;
  gui->show_capture_usage(shown, _capture_limit);
}

void Main::show_capture_of(const std::string& key) {
  auto c = captures.find(key);
  auto s = flm_sessions.find(key);
  if (c == captures.end() || s == flm_sessions.end()) return;
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  if (!c->second.path.empty())
    gui->set_capture(s->second.get(), c->second.path, c->second.kept, [weak, key](bool kept) {
      if (auto m = weak.lock()) m->keep_capture(key, kept);
    });
  if (!c->second.note.empty()) gui->set_capture_note(s->second.get(), short_note(c->second.note), c->second.note);
}

std::string Main::short_note(const std::string& reason) {
  // The tile has room for a word or two; its tip has the whole reason.
  if (reason.rfind("not recorded", 0) == 0) return "not recorded";
  if (reason.find(std::strerror(ENOSPC)) != std::string::npos) return "disk full";
  if (reason.find(std::strerror(EFBIG)) != std::string::npos) return "too large";
  if (reason.find("removed") != std::string::npos) return "removed";
  return "stopped";
}

void Main::keep_capture(const std::string& key, bool kept) {
  auto it = captures.find(key);
  if (it == captures.end() || it->second.path.empty()) return;
  Capture& c = it->second;
  c.kept = kept;
  // The folder's thread marks it, recorded now or not, in order with all it does to side files.
  if (!_recordings || !_recordings->keep(c.path, kept)) {
    sys::log("Cannot mark the capture " + c.path + (kept ? " kept" : " not kept") + ": its side file is gone");
  }
  sys::log("Capture " + c.path + (kept ? " kept" : " no longer kept"));
}

void Main::handle_capture(const ingest::CaptureStarted& started) {
  const std::string key = std::to_string(started.inst_id);
  Capture& c = captures[key];
  c.path = started.path;
  c.reader = started.reader;
  show_capture_of(key);
}

void Main::handle_capture(const ingest::CaptureFailed& failed) {
  const std::string key = std::to_string(failed.inst_id);
  captures[key].note = failed.reason;
  show_capture_of(key);
}

void Main::handle_capture(const ingest::CaptureRemoved& removed) {
  for (auto& [key, c] : captures) {
    if (c.path != removed.path) continue;
    c.path.clear();
    c.note = "capture removed by the size limit";
    auto s = flm_sessions.find(key);
    if (s != flm_sessions.end()) {
      gui->set_capture(s->second.get(), "", false, nullptr);
      gui->set_capture_note(s->second.get(), short_note(c.note), c.note + ": " + removed.path);
    }
  }
  for (auto& [key, f] : files) {
    if (f.path != removed.path || !f.left_open) continue;
    f.left_open = false;
    auto s = flm_sessions.find(key);
    if (s != flm_sessions.end()) {
      auto gone = std::make_shared<store::FLMSession>(key);
      gone->set_origin(s->second->origin());
      gone->end_connection("removed by the size limit");
      gui->replace_session(s->second.get(), gone);
      s->second = gone;
    }
  }
}

bool Main::handle_capture_message(const std::any& message) {
  if (const auto* progress = std::any_cast<CaptureLoader::Progress>(&message)) {
    auto s = flm_sessions.find(progress->key);
    if (s != flm_sessions.end())
      gui->set_tile_status(s->second.get(),
                           "loading " + std::to_string(static_cast<int>(progress->fraction * 100)) + " %");
    return true;
  }
  if (const auto* loaded = std::any_cast<CaptureLoader::Loaded>(&message)) {
    auto s = flm_sessions.find(loaded->key);
    auto f = files.find(loaded->key);
    if (s == flm_sessions.end() || f == files.end() || !loaded->session) return true;
    f->second.loading = false;
    // The message held the only reference: the session is this thread's alone from here on.
    std::shared_ptr<store::FLMSession> session = loaded->session;
    session->set_origin(s->second->origin());
    session->end_connection(loaded->error);
    gui->replace_session(s->second.get(), session);
    s->second = session;
    gui->set_tile_status(session.get(), "");
    if (!f->second.named) {
      f->second.named = true;
      std::string name = session->name() != loaded->key ? session->name()
                                                        : std::filesystem::path(loaded->path).filename().string();
      gui->update_name(name, loaded->key);
    }
    if (loaded->error.empty())
      sys::log("Session " + loaded->key + " opened from " + loaded->path + ": " +
               std::to_string(session->frame_count()) + " frames");
    else
      sys::log("Session " + loaded->key + " from " + loaded->path + ": " + loaded->error + " (" +
               std::to_string(session->frame_count()) + " frames)");
    return true;
  }
  return false;
}

void Main::request_open() {
  if (open_prompt && open_prompt->open()) {
    open_prompt->focus();
    return;
  }
  if (prompt && !prompt->connected) close_prompt();  // the prompts take the same place
  if (export_prompt) export_prompt->close();  // its note too
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  std::string start = _capture_folder.empty() ? "" : _capture_folder + "/";
  open_prompt = TextPrompt::show(
      *this, "Open capture file: ", start, 420,
      [weak](const std::string& text, bool) {
        auto m = weak.lock();
        std::string why = m ? m->submit_open_path(text) : std::string();
        return why.empty() ? TextPrompt::Reply::done() : TextPrompt::Reply::wrong(why);
      },
      [](const std::string& text) { return TextPrompt::complete_path(text, launch_folder); });
}

std::string Main::submit_open_path(const std::string& text) {
  std::string given = text;
  while (!given.empty() && std::isspace(static_cast<unsigned char>(given.back()))) given.pop_back();
  while (!given.empty() && std::isspace(static_cast<unsigned char>(given.front()))) given.erase(0, 1);
  const std::string path = given.empty() ? given : absolute(given);
  const std::string why = why_not_openable(path);
  if (!why.empty()) {
    sys::log("Cannot open " + (path.empty() ? std::string("an empty path") : path) + ": " + why);
    return why;
  }
  open_capture(path);
  return "";
}
void Main::setup_export() {
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  display::AEL::add(_stage, display::KeyboardEvent::KEY_DOWN, display::Listener([weak](display::Event& e) {
             auto& k = e.as<display::KeyboardEvent>();
             if (k.ctrlKey && !k.shiftKey && k.keyCode == 'E')
               if (auto m = weak.lock()) m->request_export();
           }));
}

std::string Main::default_export_path() const {
  std::string home = std::getenv("HOME") && std::getenv("HOME")[0] == '/' ? std::getenv("HOME") : "/tmp";
  const store::FLMSession* s = gui ? gui->get_active_session() : nullptr;
  if (!s) return home + "/lumora.speedscope.json";
  std::string name = ingest::CaptureFolder::safe_name(s->name());
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".swf") == 0) name.resize(name.size() - 4);
  if (name.empty()) name = "session";
  auto r = store::FrameRange::from_selection(gui->sel_ctrl->start_sel, gui->sel_ctrl->end_sel, s->frame_count());
  if (!r) r = store::FrameRange::all(s->frame_count());
  std::string frames = r ? "-frames-" + std::to_string(r->first + 1) + "-" + std::to_string(r->last + 1) : "";
  return home + "/" + name + frames + ".speedscope.json";
}

void Main::request_export() {
  if (export_prompt && export_prompt->open()) {
    export_prompt->focus();
    return;
  }
  if (export_prompt) export_prompt->close();  // the note of the last export
  std::weak_ptr<Main> weak = std::static_pointer_cast<Main>(shared_from_this());
  export_prompt = TextPrompt::show(
      *this, "Export to: ", default_export_path(), 420,
      [weak](const std::string& text, bool confirmed) {
        auto m = weak.lock();
        return m ? m->submit_export(text, confirmed) : TextPrompt::Reply::done();
      },
      [](const std::string& text) { return TextPrompt::complete_path(text, launch_folder); });
}

namespace {

// The export a file name asks for by its ending, or "" for none.
std::string export_format(const std::string& path) {
  auto ends = [&](const char* suffix) {
    std::string x = suffix;
    return path.size() > x.size() && path.compare(path.size() - x.size(), x.size(), x) == 0;
  };
  if (ends(".csv")) return "CSV";
  if (ends(".trace.json")) return "Chrome trace";
  if (ends(".json")) return "speedscope";
  return "";
}

constexpr const char* EXPORT_ENDINGS = "End the name in .speedscope.json, .trace.json or .csv.";

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  return s;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  char buf[32];
  if (bytes < 1000 * 1000) std::snprintf(buf, sizeof buf, "%.1f kB", double(bytes) / 1e3);
  else std::snprintf(buf, sizeof buf, "%.1f MB", double(bytes) / 1e6);
  return buf;
}

}  // namespace

TextPrompt::Reply Main::submit_export(const std::string& text, bool confirmed) {
  const store::FLMSession* s = gui ? gui->get_active_session() : nullptr;
  if (!s || s->frame_count() == 0) return TextPrompt::Reply::wrong("There is no session to export.");
  const std::string given = trimmed(text);
  if (export_format(given).empty()) return TextPrompt::Reply::wrong(EXPORT_ENDINGS);
  const std::string path = absolute(given);
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(st)) return TextPrompt::Reply::wrong(path + " is a folder");
  // A file of that name is the user's (an earlier export, or something else): replaced only
  // when asked for twice.
  if (std::filesystem::exists(st) && !confirmed)
    return TextPrompt::Reply::ask(path + " exists. Enter again replaces it; another name keeps it.");
  std::string note;
  const std::string why = export_selection(path, &note);
  return why.empty() ? TextPrompt::Reply::done(note) : TextPrompt::Reply::wrong(why);
}

std::string Main::export_selection(const std::string& text, std::string* note) {
  const store::FLMSession* s = gui ? gui->get_active_session() : nullptr;
  if (!s || s->frame_count() == 0) return "There is no session to export.";
  auto range = store::FrameRange::from_selection(gui->sel_ctrl->start_sel, gui->sel_ctrl->end_sel, s->frame_count());
  if (!range) range = store::FrameRange::all(s->frame_count());
  const std::string given = trimmed(text);
  const std::string format = export_format(given);
  if (format.empty()) return EXPORT_ENDINGS;
  const std::string path = absolute(given);
  std::string body;
  if (format == "CSV") body = store::Export::csv(*s, *range);
  else if (format == "Chrome trace") body = store::Export::chrome_trace(*s, *range);
  else body = store::Export::speedscope(*s, *range);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return "Cannot write " + path + ": " + std::strerror(errno);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
  out.close();
  if (!out) return "Writing " + path + " failed: " + std::strerror(errno);
  const std::string frames = "frames " + std::to_string(range->first + 1) + "-" + std::to_string(range->last + 1);
  sys::log("Exported " + frames + " of " + s->name() + " as " + format + " to " + path);
  if (note) *note = "Wrote " + frames + " as " + format + " (" + size_text(body.size()) + ") to " + path;
  return "";
}
