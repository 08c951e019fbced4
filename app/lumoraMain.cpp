// The profiler's program entry: opens the window and puts the main object on its stage.
#include <cstdio>
#include <exception>

#include "app/Main.h"
#include "display/Application.h"
#include "display/WindowConfig.h"
#include "display/backend/sdl/SdlBackend.h"

int main() {
  display::WindowConfig config;
  config.width = 1280;
  config.height = 1024;
  config.frameRate = 30;
  config.background = 0x333333;
  config.flags = display::WindowConfig::HARDWARE | display::WindowConfig::ALLOW_SHADERS |
                 display::WindowConfig::RESIZABLE;
  config.title = "Lumora";
  config.file = "lumoraMain";
  config.version = "1.0.0";
  config.company = "Lumora";
  config.packageName = "org.lumora.profiler";
  try {
    return display::Application::launch(
        config,
        [](display::Application& app) {
          app.stage().align(display::Stage::TOP_LEFT);
          app.stage().scaleMode(display::Stage::NO_SCALE);
          display::Application::set_working_directory_to_executable();
          app.stage().addChild(Main::create(app.stage_ptr()));
        },
        std::make_unique<display::SdlBackend>());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumoraMain: %s\n", e.what());
    return 1;
  }
}
