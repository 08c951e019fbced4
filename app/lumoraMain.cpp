// The profiler's program entry: reads the command line, opens the window and puts the main object on its stage.
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/Main.h"
#include "display/Application.h"
#include "display/WindowConfig.h"
#include "display/backend/sdl/SdlBackend.h"
#include "sys/Version.h"
#include "sys/Descriptors.h"

namespace {

const char* USAGE =
    "usage: lumoraMain [FILE...]\n"
    "\n"
    "Opens the Lumora profiler window and listens for Flash Player and AIR telemetry on\n"
    "TCP port 7934; every player that connects becomes a session in the window.\n"
    "\n"
    "  FILE...     capture files to open, each as a session of its own (raw telemetry\n"
    "              streams, as Lumora records them or lumora-feed --write makes them)\n"
    "  --help      show this text and exit\n"
    "  --version   show the version and exit\n"
    "\n"
    "Every player connection is recorded as it arrives into $XDG_DATA_HOME/lumora/captures\n"
    "(~/.local/share/lumora/captures); the oldest captures not kept are removed beyond the size\n"
    "limit, capture_limit in $XDG_CONFIG_HOME/lumora/settings.conf (default 10GB). In the\n"
    "window, Ctrl+O opens a capture by its path, and so does dropping a file on it.\n"
    "\n"
    "Needs a display (DISPLAY or WAYLAND_DISPLAY); without one it says so and exits with 1.\n";

// What the command line asks for: capture files, or (exit_code >= 0) to end at once with that code.
struct CommandLine {
  std::vector<std::string> files;
  int exit_code = -1;
};

CommandLine read_command_line(int argc, char** argv) {
  CommandLine c;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && (a == "--help" || a == "-h")) {
      std::fputs(USAGE, stdout);
      c.exit_code = 0;
      return c;
    } else if (options && a == "--version") {
      std::printf("lumoraMain %s\n", lumora::VERSION);
      c.exit_code = 0;
      return c;
    } else if (options && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "lumoraMain: unknown option %s (see lumoraMain --help)\n", a.c_str());
      c.exit_code = 2;
      return c;
    } else {
      c.files.push_back(a);
    }
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  // A log line written to a terminal or pipe that has gone must not end the profiler.
  std::signal(SIGPIPE, SIG_IGN);
  // Every player connection holds a socket and its capture: the default limit runs out early.
  sys::Descriptors::raise_soft_limit();
  CommandLine command_line = read_command_line(argc, argv);
  if (command_line.exit_code >= 0) return command_line.exit_code;
  // Files named on the command line are where the user started the program; the working
  // directory moves to the program's own folder below.
  std::error_code ec;
  Main::launch_folder = std::filesystem::current_path(ec).string();

  display::WindowConfig config;
  config.width = 1280;
  config.height = 1024;
  config.minWidth = LumoraClientGUI::MIN_WIDTH;
  config.minHeight = LumoraClientGUI::MIN_HEIGHT;
  config.frameRate = 30;
  config.background = 0x333333;
  config.flags = display::WindowConfig::HARDWARE | display::WindowConfig::ALLOW_SHADERS |
                 display::WindowConfig::RESIZABLE;
  config.title = "Lumora";
  config.file = "lumoraMain";
  config.version = lumora::VERSION;
  config.company = "Lumora";
  config.packageName = "org.lumora.profiler";

  // The window first: without one there is nothing to profile into, and the listener is not
  // started (it would hold port 7934 for a program nobody can see).
  std::unique_ptr<display::Application> app;
  try {
    app = std::make_unique<display::Application>(config, std::make_unique<display::SdlBackend>());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumoraMain: no display: %s\n", e.what());
    return 1;
  }
  try {
    app->stage().align(display::Stage::TOP_LEFT);
    app->stage().scaleMode(display::Stage::NO_SCALE);
    display::Application::set_working_directory_to_executable();
    auto main = Main::create(app->stage_ptr());
    app->stage().addChild(main);
    for (const auto& f : command_line.files) main->open_capture(f);
    const int code = app->run();
    // Readers end (each recording closed) while everything they use is still there: the stage
    // that holds the main object lives on in statics until the program's very end. Then the
    // folder closes whatever recording is left, so no capture is left looking crashed.
    main->stop_ingest();
    main->close_recordings();
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumoraMain: %s\n", e.what());
    return 1;
  }
}
