// The capture folder: names, side files, the size limit and captures left open.
#include "ingest/CaptureFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sys/Settings.h"

using ingest::CaptureFolder;
using ingest::CaptureInfo;
namespace fs = std::filesystem;

namespace {
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/lumora-captures-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};
void write_bytes(const std::string& path, std::size_t n) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << std::string(n, 'x');
}
constexpr std::int64_t T0 = 1798000000000;  // 2026-12-23T04:26:40Z
}  // namespace

TEST(CaptureFolder, NamesCapturesByStartAndContentAndKeepsTheirSideFiles) {
  TempDir dir;
  CaptureFolder folder(dir.path + "/captures");  // made on first use
  auto rec = folder.begin(3, T0, "10.0.0.7:51234");
  ASSERT_TRUE(rec);
  EXPECT_EQ(fs::path(rec->info().path).filename(), "20261223-042640-3.amf");
  std::ofstream writer(rec->info().path, std::ios::binary | std::ios::app);
  writer << "abc";
  writer.flush();
  // A name with what a path must not hold keeps only safe characters.
  rec->name("../Game One;rm.swf");
  EXPECT_EQ(fs::path(rec->info().path).filename(), "20261223-042640-3-_Game_One_rm.swf.amf");
  writer << "def";  // the writer's file followed the rename
  writer.close();
  rec->close();

  CaptureInfo info;
  ASSERT_TRUE(CaptureInfo::read(rec->info().path, info));
  EXPECT_EQ(info.start_ms, T0);
  EXPECT_EQ(info.peer, "10.0.0.7:51234");
  EXPECT_EQ(info.name, "../Game One;rm.swf");
  EXPECT_TRUE(info.closed);
  EXPECT_FALSE(info.kept);
  EXPECT_EQ(info.bytes, 6u);
  // A key a later version added is ignored.
  std::ofstream(info.side_path(), std::ios::app) << "future_key=1\n";
  ASSERT_TRUE(CaptureInfo::read(info.path, info));
  EXPECT_EQ(info.peer, "10.0.0.7:51234");
  ASSERT_EQ(folder.list().size(), 1u);
}

TEST(CaptureFolder, SizeLimitRemovesTheOldestUnkeptCapturesFirst) {
  TempDir dir;
  CaptureFolder folder(dir.path);
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    auto rec = folder.begin(i, T0 + i * 1000, "peer");
    write_bytes(rec->info().path, 100);
    if (i == 0) rec->keep(true);
    rec->close();
    paths.push_back(rec->info().path);
  }
  auto live = folder.begin(9, T0 + 9000, "peer");  // being recorded: never removed
  write_bytes(live->info().path, 100);
  auto removed = folder.enforce_limit(300, {});
  // Kept capture 0 and the live one stay; 1 and 2 go, oldest first, until 300 bytes remain.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].path, paths[1]);
  EXPECT_EQ(removed[1].path, paths[2]);
  EXPECT_TRUE(fs::exists(paths[0]));
  EXPECT_TRUE(fs::exists(paths[3]));
  EXPECT_FALSE(fs::exists(paths[1] + ".info"));
  EXPECT_TRUE(fs::exists(live->info().path));
}

TEST(CaptureFolder, CapturesLeftOpenAreThoseNoProfilerRecords) {
  TempDir dir;
  CaptureFolder folder(dir.path);
  std::string crashed;
  {
    auto rec = folder.begin(0, T0, "peer");
    crashed = rec->info().path;
  }  // gone without close(): as when the profiler was killed
  auto done = folder.begin(1, T0 + 1000, "peer");
  done->close();
  auto live = folder.begin(2, T0 + 2000, "peer");
  auto open = folder.left_open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].path, crashed);
  EXPECT_TRUE(CaptureFolder::set_kept(crashed, true));
  EXPECT_TRUE(folder.left_open()[0].kept);
}

TEST(Settings, SizesAndTheCaptureLimit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {{"10GB", 10000000000ull}, {"512 MB", 512000000ull}, {"2.5G", 2500000000ull},
               {"1048576", 1048576ull}, {"1GiB", 1073741824ull},  {"lots", std::nullopt},
               {"-5GB", std::nullopt},   {"5 parsecs", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(sys::Settings::parse_size(c.text), c.bytes) << c.text;
  TempDir dir;
  std::string path = dir.path + "/settings.conf";
  EXPECT_EQ(sys::Settings::load(path).capture_limit(), sys::Settings::DEFAULT_CAPTURE_LIMIT);  // no file
  std::ofstream(path) << "# comment\n\ncapture_limit = 2GB\nunknown = 1\nno equals sign\n";
  EXPECT_EQ(sys::Settings::load(path).capture_limit(), 2000000000ull);
}
