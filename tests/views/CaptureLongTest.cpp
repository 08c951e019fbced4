// One connection cannot take the memory of the others: a gigabyte of valid AMF3 that is no
// telemetry (distinct top-level strings), sent to the real listener of the profiler, which records
// it; the profiler's anonymous memory stays small, and the capture counts against the size limit.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "ingest/CaptureFolder.h"
#include "ingest/FLMListener.h"
#include "sys/ProcessMemory.h"
#include "sys/TcpStream.h"
#include "sys/Thread.h"
#include "tests/display/HeadlessApp.h"

namespace fs = std::filesystem;

namespace {

using sys::rss_anon_bytes;

void put_u29(std::vector<std::uint8_t>& b, std::uint32_t v) {
  if (v < 0x80) {
    b.push_back(std::uint8_t(v));
  } else if (v < 0x4000) {
    b.push_back(std::uint8_t((v >> 7) | 0x80));
    b.push_back(std::uint8_t(v & 0x7F));
  } else {
    b.push_back(std::uint8_t((v >> 14) | 0x80));
    b.push_back(std::uint8_t(((v >> 7) & 0x7F) | 0x80));
    b.push_back(std::uint8_t(v & 0x7F));
  }
}

constexpr std::uint64_t GIB = std::uint64_t(1) << 30;

}  // namespace

TEST(CaptureLong, AGigabyteOfDistinctStringsKeepsTheProfilersMemorySmallAndCountsAgainstTheLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's own bookkeeping is anonymous memory: measured in the normal build";
#endif
  std::string home = (fs::temp_directory_path() / "lumora-capture-long-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(home.data()));
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  fs::create_directories(home + "/config/lumora");
  std::ofstream(home + "/config/lumora/settings.conf") << "capture_limit = 600 MB\n";
  // An older capture of 100 MB, not kept: it must make room once the live one grows.
  std::string older;
  {
    ingest::CaptureFolder folder(home + "/data/lumora/captures");
    auto rec = folder.begin(0, 1798000000000, "peer");
    fs::resize_file(rec->info().path, 100000000);
    rec->close();
    older = rec->info().path;
  }

  testing_display::HeadlessApp app(1280, 1024);
  Main::listen_host = "127.0.0.1";
  Main::listen_port = 0;
  auto main = Main::create(app.stage_ptr());
  app.stage().addChild(main);
  const std::uint16_t port = main->listener->bound_port();
  ASSERT_NE(port, 0);
  app.app->run_frame();
  const std::size_t before = rss_anon_bytes();

  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> done{false};
  std::thread player([&] {
    sys::TcpStream socket = sys::TcpStream::connect("127.0.0.1", port);
    std::vector<std::uint8_t> piece;
    char text[32];
    for (std::uint64_t n = 0; sent < GIB;) {
      piece.clear();
      for (int k = 0; k < 4096; ++k, ++n) {
        int len = std::snprintf(text, sizeof text, "distinct-%012llu", static_cast<unsigned long long>(n));
        piece.push_back(0x06);
        put_u29(piece, std::uint32_t(len) << 1 | 1);
        piece.insert(piece.end(), text, text + len);
      }
      socket.write_all(piece.data(), piece.size());
      sent += piece.size();
    }
    socket.close();
    done = true;
  });

  std::size_t peak = before;
  bool older_gone_while_live = false;
  auto ended = [&] {
    for (auto& [key, c] : main->captures)
      if (!c.live) return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
  for (int frame = 0; std::chrono::steady_clock::now() < deadline; ++frame) {
    app.app->run_frame();
    if (frame % 8 == 0) peak = std::max(peak, rss_anon_bytes());
    if (!done && !fs::exists(older)) older_gone_while_live = true;
    if (done && ended()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  player.join();
  peak = std::max(peak, rss_anon_bytes());
  ASSERT_TRUE(ended()) << "the connection did not end";

  // No session: these are no telemetry messages. The capture holds every byte.
  EXPECT_TRUE(main->flm_sessions.empty());
  ASSERT_EQ(main->captures.size(), 1u);
  const std::string path = main->captures.begin()->second.path;
  EXPECT_EQ(fs::file_size(path), sent.load());
  // Well under what the stream holds: the decoder keeps the first strings and an index.
  EXPECT_LT(peak, std::size_t(300) << 20) << "before " << before << ", peak " << peak;
  // The live capture counted against the limit: the older one made room while it grew.
  EXPECT_TRUE(older_gone_while_live);
  ASSERT_TRUE(main->gui->capture_usage());
  EXPECT_NE(main->gui->capture_usage()->text().find("1.1 GB of 600 MB"), std::string::npos)
      << main->gui->capture_usage()->text();
  std::printf("anonymous memory %.1f MB before, %.1f MB at the peak, over %.2f GB of distinct strings\n",
              before / 1e6, peak / 1e6, sent.load() / 1e9);
  app.stage().removeChild(main.get());
  main.reset();
  fs::remove_all(home);
}
