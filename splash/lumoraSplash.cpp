// The launcher's program entry: a small borderless window with the splash, which starts the profiler.
// It takes one option, --version; anything else on its command line is ignored.
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>

#include "display/Application.h"
#include "display/WindowConfig.h"
#include "display/backend/sdl/SdlBackend.h"
#include "splash/Main.h"
#include "splash/ProfilerLauncher.h"
#include "splash/Splash.h"
#include "sys/Version.h"

// Wires the launcher together and hands control to the event loop: the window is set up first,
// then Main is put on the stage with a callback that starts the profiler. Nothing is launched
// here; Main calls back later, on its timer or a mouse press.
int main(int argc, char** argv) {
  // Answered before any window is created, so it works without a display.
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("lumoraSplash %s\n", lumora::VERSION);
    return 0;
  }
  display::WindowConfig config;
  // Main places its version line from these same constants, so window and layout must keep one
  // size.
  config.width = splash::Splash::WIDTH;
  config.height = splash::Splash::HEIGHT;
  config.frameRate = 30;
  config.background = 0x333333;
  config.flags = display::WindowConfig::BORDERLESS | display::WindowConfig::HARDWARE |
                 display::WindowConfig::ALLOW_SHADERS;
  config.title = "Lumora";
  config.file = "lumoraSplash";
  config.version = lumora::VERSION;
  config.company = "Lumora";
  config.packageName = "org.lumora.splash";

  std::unique_ptr<display::Application> app;
  try {
    app = std::make_unique<display::Application>(config, std::make_unique<display::SdlBackend>());
  } catch (const std::exception& e) {
    // With no window to show the reason in, it goes to stderr.
    std::fprintf(stderr, "lumoraSplash: no display: %s\n", e.what());
    return 1;
  }
  app->stage().align(display::Stage::TOP_LEFT);
  app->stage().scaleMode(display::Stage::NO_SCALE);
  display::Application::set_working_directory_to_executable();
  // An empty path is not checked here: start() turns it into a message, which Main shows over the
  // picture.
  std::string profiler = splash::ProfilerLauncher::profiler_path();
  app->stage().addChild(splash::Main::create([profiler] { return splash::ProfilerLauncher::start(profiler); }));
  return app->run();
}
