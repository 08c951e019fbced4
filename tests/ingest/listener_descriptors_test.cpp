// The listener when the process has run out of file descriptors: connections it cannot hold are
// taken out of the queue and closed at once (the player learns it was refused), the listener goes
// on without spinning, says so once per run of failures, and sums it up when it accepts again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ingest/FLMListener.h"
#include "ingest/Inbox.h"
#include "sys/Log.h"
#include "tests/sys/LogCapture.h"

using namespace std::chrono_literals;

namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

using testing_support::LogCapture;

}  // namespace

TEST(ListenerDescriptors, OutOfDescriptorsRefusesAtOnceLogsOnceAndSumsUpWhenItAcceptsAgain) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks open descriptors (they probe memory through a pipe), "
                  "and this test leaves the process none to spare: they would report what they cannot look at";
#endif
  LogCapture log;
  auto inbox = std::make_shared<ingest::Inbox>();
  ingest::FLMListener::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  settings.report_connections = true;
  auto listener = std::make_unique<ingest::FLMListener>(settings, inbox);
  ASSERT_TRUE(listener->start());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(listener->bound_port());

  // The players' sockets exist before the limit is lowered; connecting them takes no descriptor.
  constexpr int PLAYERS = 20;
  std::vector<int> players;
  for (int i = 0; i < PLAYERS; ++i) players.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = open_descriptors() + 3;  // room for three players' connections
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{was};
  for (int fd : players)
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);

  // Each player is either taken (reported) or refused (its connection closed at once).
  std::size_t started = 0, refused = 0;
  std::vector<bool> closed(PLAYERS, false);
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (started + refused < PLAYERS && std::chrono::steady_clock::now() < limit) {
    inbox->take([] { return true; }, [&](int, ingest::Message& m) {
      if (std::holds_alternative<ingest::ConnectionStarted>(m)) ++started;
    });
    for (int i = 0; i < PLAYERS; ++i) {
      if (closed[i]) continue;
      pollfd p{players[i], POLLIN, 0};
      char byte;
      if (::poll(&p, 1, 0) == 1 && ::recv(players[i], &byte, 1, MSG_DONTWAIT) == 0) {
        closed[i] = true;
        ++refused;
      }
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(started + refused, std::size_t(PLAYERS));
  EXPECT_GE(started, 1u);
  EXPECT_GE(refused, 1u);
  EXPECT_EQ(count(log.text(), "out of file descriptors"), 1u) << log.text();

  // With descriptors to spare again the next player is taken, and the run of refusals summed up.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
  int late = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  bool taken = false;
  const auto later = std::chrono::steady_clock::now() + 60s;
  while (!taken && std::chrono::steady_clock::now() < later) {
    inbox->take([] { return true; }, [&](int, ingest::Message& m) {
      taken = taken || std::holds_alternative<ingest::ConnectionStarted>(m);
    });
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(taken);
  EXPECT_NE(log.text().find("accepts connections again: " + std::to_string(refused) + " refused"), std::string::npos)
      << log.text();
  listener.reset();
  for (int fd : players) ::close(fd);
  ::close(late);
}
