// The profiler's main object: frame-rate counter, session window, telemetry listener, and the hand-off of records.
#pragma once
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "display/Event.h"
#include "display/FPS.h"
#include "display/KeyboardEvent.h"
#include "display/Listener.h"
#include "display/Shape.h"
#include "display/Socket.h"
#include "display/Sprite.h"
#include "display/Stage.h"
#include "store/FLMSession.h"
#include "ingest/FLMListener.h"
#include "ingest/Inbox.h"
#include "ingest/Message.h"
#include "ingest/Record.h"
#include "ingest/RecordParser.h"
#include "sys/Thread.h"
#include "views/LumoraClientGUI.h"
#include "views/TextPrompt.h"
#include "views/Util.h"

namespace ingest {
class CaptureFolder;
}

class Main : public display::Sprite {
 public:
  // The share of each rendered frame (30 fps: 33 ms) that taking in records may use; what is left
  // waits in the inbox, which holds the readers (and through TCP the players) back. Records come
  // parsed, so taking one is storing it: drawing the window needs far less than the other half.
  static constexpr double INGEST_BUDGET_MS = 16;

  // -- Attaching to a server that relays frame records: TCP, each record a 4-byte little-endian
  // length and that many bytes of its JSON text; the profiler sends a 4-byte 0 every 2 s.
  static constexpr int SERVER_PORT = 7933;
  static constexpr const char* SERVER_TEXT = "localhost:7933";  // what the prompt offers
  static constexpr int KEEP_ALIVE_MS = 2000;
  // The largest real frame record is a few megabytes (a first frame naming every method); a larger
  // length is a broken or hostile stream, and waiting for its body would hold the connection (and
  // a buffer that size, and parsing several times that) for ever.
  static constexpr std::uint32_t MAX_RECORD_BYTES = 16u << 20;
  // After a record larger than this, what parsing it allocated is given back.
  static constexpr std::uint32_t LARGE_RECORD_BYTES = 1u << 20;
  // The share of a rendered frame that moving one server's records out of its socket may use
  // (parsing them is its parser's, off this thread); the rest wait in the socket, which then holds
  // the server back through TCP.
  static constexpr double SERVER_BUDGET_MS = 4;
  // Record text of one server waiting for its parser: past this the socket is left to fill, and
  // holds the server back through TCP.
  static constexpr std::size_t SERVER_PARSE_QUEUE_BYTES = 8u << 20;

  // Puts the counter and the session window up and starts the listener; the caller adds the
  // result to the stage's root.
  static std::shared_ptr<Main> create(const std::shared_ptr<display::Stage>& stage);
  ~Main() override;
  // Closes every capture still being recorded, in order (a quit does this before the program ends).
  void close_recordings();

  // Where the listener of the next Main listens (tests and benchmarks choose another address).
  static std::string listen_host;
  static std::uint16_t listen_port;

  // Where records arrive, one lane per source; the listener (which owns its readers) sends to it.
  // The listener is declared after the inbox: it goes first, its readers joined, when Main goes.
  std::shared_ptr<ingest::Inbox> inbox = std::make_shared<ingest::Inbox>();
  std::unique_ptr<ingest::FLMListener> listener;
  // Ends the listener and every reader (joined) and attached servers' sockets: what the program
  // does once its loop has ended, before anything the readers use may go. The stage (and so this
  // object) may outlive that, held by statics.
  void stop_ingest();

  std::shared_ptr<display::FPS> fps;
  std::map<std::string, std::shared_ptr<store::FLMSession>> flm_sessions;  // by session key
  std::shared_ptr<LumoraClientGUI> gui;

  // Keeps this object at the centre of the stage and the counter at its top-left corner.
  virtual void center(display::Event* e);
  virtual void setup_stage();
  virtual void setup_flm_listener();
  // Routes one record to its session, making the session on its first record.
  virtual void send_frame_data(const ingest::Record& record);
  // A tile's close control: the session leaves the window and what it holds is freed. Its capture
  // stays on disk (a live connection goes on being recorded there); records that still come for it
  // are let go.
  void close_session(const std::string& key);
  std::set<std::string> closed_sessions;

  // Once per rendered frame: the waiting messages, one from each source in turn, until the
  // ingest budget is spent (at least one message per frame, so a slow record cannot stall it).
  void drain_messages();
  double ingest_budget_ms = INGEST_BUDGET_MS;
  double ingest_share() const { return _ingest_share; }
  // The clock the budget is measured by: tests give one of their own, so that what a drain
  // takes does not depend on how busy the machine is.
  std::function<std::chrono::steady_clock::time_point()> ingest_clock = std::chrono::steady_clock::now;
  // One message of a source: 0 is the local listener, n > 0 the server attached n-th.
  void handle(int source, ingest::Message& message);
  // One message of this thread's own mailbox (what capture loaders send).
  void handle_message(const std::any& message);

  // The one-line hint shown while no player has connected.
  static std::string waiting_hint();

  using SocketCallback = std::function<void(const std::shared_ptr<display::Socket>&)>;
  // Shows the prompt for a server's address in the middle of the window; once a connection is
  // made the prompt fades out and `callback` gets the connected socket. While a prompt is shown,
  // a second request only gives its field the keyboard.
  virtual void ui_server_request(SocketCallback callback);
  // Starts connecting; exactly one of the two functions is called later. Returns the socket now.
  virtual std::shared_ptr<display::Socket> setup_socket(const std::string& host, int port,
                                                        std::function<void()> on_success,
                                                        std::function<void()> on_failure);
  // Takes the records a connected server sends, once per rendered frame within the server
  // budget, and keeps the connection alive; the server's sessions are its own, apart from the
  // local listener's and from every other attachment's, even to the same server.
  virtual void setup_frame_data_receiver(const std::shared_ptr<display::Socket>& socket);

  // What the prompt's text names: a trailing colon and digits give the port, everything before
  // them the host ("a:b:81" is host "a:b", port 81); otherwise the whole text is the host, port 7933.
  struct Address {
    std::string host;
    int port = SERVER_PORT;
  };
  static Address parse_address(const std::string& text);

  // The prompt while it is shown.
  struct Prompt {
    std::shared_ptr<display::Shape> backdrop;  // behind the two, so they read over busy graphs
    std::shared_ptr<display::TextField> label;
    Util::Input input;
    SocketCallback callback;
    bool connected = false;  // a submission connected: the prompt is fading out
    bool cancelled = false;  // closed with Escape: a connection still under way is let go
  };
  std::shared_ptr<Prompt> prompt;  // null while none is shown
  // Takes the prompt away at once (Escape).
  void close_prompt();
  // Ctrl+R and the session list's control: the prompt, and the records of the server it names.
  void request_attach();

  // Ctrl+E: a prompt for a file the shown session's selected frames (every frame when nothing is
  // selected) are written to; the name's ending chooses the format: .speedscope.json (the call
  // tree for speedscope), .trace.json (frames on a timeline for Perfetto) or .csv (per frame).
  void request_export();
  // Writes the export to `path` ("~/" is the home folder, a relative path starts in the folder
  // Lumora was started in), over a file of that name; "" when written, else why not. `note`, when
  // given, gets where and what was written, for the window.
  std::string export_selection(const std::string& path, std::string* note = nullptr);
  // The export prompt's Enter: asks before it replaces a file (a second Enter confirms).
  TextPrompt::Reply submit_export(const std::string& text, bool confirmed);
  // The file name offered: in the home folder, after the session and the frames.
  std::string default_export_path() const;
  std::shared_ptr<TextPrompt> export_prompt;

  // Parses one server connection's records on a thread of its own (see Main.cpp).
  struct ServerParser;
  // One attachment to a server.
  struct ServerConnection {
    int serial = 0;          // 1, 2, ... in the order of attaching: the prefix of its session keys
    std::string address;     // host:port as connected to
    std::string origin;      // what its sessions' tiles say they come from
    std::shared_ptr<display::Socket> socket;  // null once it has ended
    std::uint32_t pending = 0;  // the length of the record being waited for, 0 for none
    int keep_alive = -1;        // its GlobalTimer id
    display::Listener on_frame, on_close;
    bool closed = false;  // the socket closed; what it buffered is still taken in
    bool read = false;    // every byte that will be read has been: its parser finishes what it has
    bool ended = false;   // nothing more comes from it (its parser has handed on its last record)
    // Takes the record texts read from the socket and hands ready records to the inbox, in order,
    // in a lane of its own (source: serial); its last message says the connection has ended.
    std::shared_ptr<ServerParser> parser;
    std::string closing;  // why the server said it closes this connection, if it did
    std::vector<std::string> session_keys;  // in order of their first records
  };
  std::vector<std::shared_ptr<ServerConnection>> servers;  // every attachment, in order
  double server_budget_ms = SERVER_BUDGET_MS;
  // The key of session `inst_key` of server connection `serial`: "s<serial>:<inst_key>". The local
  // listener's keys are plain numbers, so no two sources share one.
  static std::string server_session_key(int serial, const std::string& inst_key);
  // send_frame_data for a record from a server connection: a session it makes belongs to it.
  void send_frame_data(const ingest::Record& record, ServerConnection* from);

  // -- Captures. Every connection of the listener is recorded into the capture folder as it
  // arrives (see FLMListener); capture files open as sessions, from the command line, a file
  // dropped on the window or Ctrl+O, each decoded on a thread of its own (see CaptureLoader).
  // Relative paths are taken from this folder (the program's start moves the working directory).
  static std::string launch_folder;
  // The key of the n-th file opened: "f<n>", apart from the listener's and the servers' keys.
  static std::string file_session_key(int n);

  // What the window knows of a recorded session's capture, by session key.
  struct Capture {
    std::string path;           // empty when the connection is not recorded
    sys::ThreadHandle reader;   // takes KeepCapture while the connection lasts
    bool live = true;
    bool kept = false;
    bool keep_changed = false;  // toggled while live: written again once the connection ends
    std::string note;           // why it is not (or no longer) recorded
  };
  std::map<std::string, Capture> captures;
  // A file shown as a session, by session key.
  struct OpenFile {
    std::string path;
    bool loading = false;
    bool left_open = false;  // offered at start, opened only when its tile is clicked
    bool named = false;      // its tile has its name label
  };
  std::map<std::string, OpenFile> files;

  // Opens the capture at `path` as a new session; its tile says "from file NAME" and how far it
  // has loaded. Returns the session key.
  std::string open_capture(const std::string& path);
  // Ctrl+O: the prompt for a capture's path (offering the capture folder). A path that names no
  // readable file shakes it, and it says why.
  void request_open();
  std::shared_ptr<TextPrompt> open_prompt;
  // Why `path` cannot be opened as a capture file; empty when it can be.
  static std::string why_not_openable(const std::string& path);
  // What a tile says, in a word or two, for why a connection is not (or no longer) recorded.
  static std::string short_note(const std::string& reason);
  // Marks a recorded session's capture kept (never removed by the size limit) or not.
  void keep_capture(const std::string& key, bool kept);

 protected:
  Main() = default;

 private:
  void setup_attach();
  void setup_export();
  void handle_stage_key(display::KeyboardEvent& e);
  void submit_address(const std::string& text);
  // One rendered frame's share of a server's record texts, handed to its parser.
  void receive_records(ServerConnection& c);
  // Reads nothing more from the connection (its socket closes) and lets its parser finish what
  // it holds; the parser's last message then ends the connection with `note`.
  void stop_reading(ServerConnection& c, const std::string& note);
  // Every record, local or from a server, is taken here.
  void take_record(int source, ingest::Record& record);
  // Stops everything the connection runs and tells its sessions (or, with none, the session list)
  // why it ended; `note` is empty for a plain close.
  void end_server(ServerConnection& c, const std::string& note);

  void setup_recording();
  void setup_captures();
  void handle_open_key(display::KeyboardEvent& e);
  // Messages about captures: recording, removal, loading. False when it is none of them.
  bool handle_capture_message(const std::any& message);
  void handle_capture(const ingest::CaptureStarted& started);
  void handle_capture(const ingest::CaptureFailed& failed);
  void handle_capture(const ingest::CaptureRemoved& removed);
  void connection_ended(const ingest::ConnectionEnded& ended);
  // A new session of the listener: its tile shows its capture.
  void show_capture_of(const std::string& key);
  void offer_left_open();
  void load_file(const std::string& key);
  // What the prompt shows under its field: why the path cannot be opened, or nothing (it opens).
  std::string submit_open_path(const std::string& text);
  std::string absolute(const std::string& path) const;
  // What the captures line shows: the folder's bytes as last reported, and the live captures'
  // bytes at that report; between reports the live captures' growth is added, looked at every
  // USAGE_LOOK_FRAMES rendered frames (about a second).
  static constexpr int USAGE_LOOK_FRAMES = 30;
  void show_capture_usage(std::uint64_t reported);
  void look_at_live_captures();
  std::uint64_t live_capture_bytes() const;
  std::uint64_t _usage_reported = 0;
  std::uint64_t _usage_live_then = 0;
  std::uint64_t _usage_shown = UINT64_MAX;
  int _frames_to_usage_look = USAGE_LOOK_FRAMES;
  int _files_opened = 0;
  std::string _capture_folder;
  std::uint64_t _capture_limit = 0;
  std::uint64_t _capture_bytes_at_start = 0;
  // The capture folder's owner that the listener records through (closed at the end: a quit
  // leaves no capture looking as if the profiler had crashed).
  std::shared_ptr<ingest::CaptureFolder> _recordings;

  std::shared_ptr<display::Stage> _stage;
  // When the last drain began, and the part of the budgets the next frames may use.
  std::chrono::steady_clock::time_point _last_drain{};
  double _ingest_share = 1.0;
  bool _drain_spent = false;  // the last drain stopped at its budget with records still waiting
  ingest::RecordParser _parser;
  ingest::Record _record;  // reused for every parse
};
