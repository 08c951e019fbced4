// lumora-server: takes players beside it on 7934 and serves their records to profilers elsewhere on 7933.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tools/server/Relay.h"
#include "tools/server/ServerOptions.h"
#include "sys/Descriptors.h"
#include "sys/Version.h"

int main(int argc, char** argv) {
  // A profiler that goes away must end our writes with an error, not with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  relay::ServerOptions o;
  try {
    o = relay::ServerOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora-server: %s\n(lumora-server --help lists the options)\n", e.what());
    return 2;
  }
  if (o.help) {
    std::fputs(relay::ServerOptions::usage().c_str(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("lumora-server %s\n", lumora::VERSION);
    return 0;
  }

  // Every player and profiler holds a socket: the default limit runs out in a burst of them.
  sys::Descriptors::raise_soft_limit();
  relay::Relay::Settings settings;
  settings.serve_host = o.serve.host;
  settings.serve_port = o.serve.port;
  settings.allow = o.allow;
  settings.keep = o.keep;
  settings.profiler_queue = o.profiler_queue;
  relay::Relay server(settings);
  try {
    server.open();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora-server: cannot serve profilers on %s: %s\n", o.serve.text().c_str(), e.what());
    return 1;
  }
  server.stop_on_signals();
  server.start_players(o.players.host, o.players.port);
  int status = server.run();
  std::fflush(stdout);
  std::fflush(stderr);
  // Reader threads may still be blocked on their players' sockets: leave without waiting for them.
  std::_Exit(status);
}
