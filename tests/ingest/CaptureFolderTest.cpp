// The capture folder: names, side files, the size limit and captures left open.
#include "ingest/CaptureFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "sys/Settings.h"

#include <mutex>
#include <set>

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

// A profiler that dies while it records (nothing of it runs after: no destructor, no close):
// a child process begins a capture and ends at once. Returns the capture's path.
std::string killed_while_recording(const std::string& dir, std::int32_t inst_id, std::int64_t start_ms) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto* folder = new CaptureFolder(dir);
    auto rec = folder->begin(inst_id, start_ms, "peer");
    std::string path = rec ? rec->info().path : "";
    (void)!::write(fds[1], path.data(), path.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string path;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) path.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return path;
}

// Runs `body` in a child process (for what must not touch the test's own process: its descriptor
// limit, its mounts); the child's exit code: 0 passed, 77 skipped, else failed (it said why on
// standard error).
int in_child(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Files of the folder whose names end so.
std::vector<std::string> files_ending(const std::string& dir, const std::string& end) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string p = e.path().string();
    if (p.size() >= end.size() && p.compare(p.size() - end.size(), end.size(), end) == 0) out.push_back(p);
  }
  return out;
}

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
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
  const std::string crashed = killed_while_recording(dir.path, 0, T0);
  auto done = folder.begin(1, T0 + 1000, "peer");
  done->close();
  auto live = folder.begin(2, T0 + 2000, "peer");
  auto open = folder.left_open();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].path, crashed);
  EXPECT_TRUE(CaptureFolder::set_kept(crashed, true));
  EXPECT_TRUE(folder.left_open()[0].kept);
}

TEST(CaptureFolder, TheFolderEndingClosesEveryRecordingItBeganInOrder) {
  TempDir dir;
  std::vector<std::unique_ptr<CaptureFolder::Recording>> live;
  std::string dropped;
  {
    CaptureFolder folder(dir.path);
    for (int i = 0; i < 3; ++i) live.push_back(folder.begin(i, T0 + i * 1000, "peer"));
    {
      auto rec = folder.begin(7, T0, "peer");
      dropped = rec->info().path;
    }  // a reader that ends without closing its recording still closes it
    write_bytes(live[0]->info().path, 10);
  }  // a quit: the listener's folder goes while connections are still recorded
  for (auto& rec : live) {
    CaptureInfo info;
    ASSERT_TRUE(CaptureInfo::read(rec->info().path, info));
    EXPECT_TRUE(info.closed) << rec->info().path;
  }
  CaptureInfo info;
  ASSERT_TRUE(CaptureInfo::read(dropped, info));
  EXPECT_TRUE(info.closed);
  EXPECT_EQ(CaptureFolder(dir.path).list()[0].bytes, 10u);
  live.clear();  // the readers end after the folder: nothing more is written, nothing breaks
  EXPECT_TRUE(CaptureFolder(dir.path).left_open().empty());
}

TEST(CaptureFolder, ALeftOpenCaptureIsOfferedOnceBeforeTheLimitMayTakeItAndNotAgainOnceOpened) {
  TempDir dir;
  const std::string crashed = killed_while_recording(dir.path, 0, T0);
  ASSERT_FALSE(crashed.empty());
  write_bytes(crashed, 500);
  CaptureFolder folder(dir.path);
  auto rec = folder.begin(1, T0 + 1000, "peer");
  write_bytes(rec->info().path, 100);
  rec->close();
  // The limit at the very start finds it first: it stays until the user has seen it.
  auto removed = folder.enforce_limit(50, {});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].path, rec->info().path);
  ASSERT_TRUE(fs::exists(crashed));
  ASSERT_EQ(folder.left_open().size(), 1u);
  EXPECT_TRUE(CaptureFolder::set_offered(crashed));
  // Offered (and not opened): offered again at the next start, and the limit may take it now.
  ASSERT_EQ(folder.left_open().size(), 1u);
  EXPECT_TRUE(CaptureFolder::set_opened(crashed));
  EXPECT_TRUE(folder.left_open().empty());
  removed = folder.enforce_limit(50, {});
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].path, crashed);
  // A capture closed in order has nothing to mark.
  auto done = folder.begin(2, T0 + 2000, "peer");
  done->close();
  EXPECT_FALSE(CaptureFolder::set_opened(done->info().path));
}

TEST(CaptureFolder, CapturesAreTheUsersAlone) {
  TempDir dir;
  const std::string sub = dir.path + "/data/lumora/captures";
  CaptureFolder folder(sub);
  auto rec = folder.begin(0, T0, "peer");
  ASSERT_TRUE(rec);
  rec->name("Game.swf");
  EXPECT_EQ(mode_of(sub), 0700u);
  EXPECT_EQ(mode_of(rec->info().path), 0600u);
  EXPECT_EQ(mode_of(rec->info().side_path()), 0600u);
  rec->close();
  EXPECT_EQ(mode_of(rec->info().side_path()), 0600u);
  // A folder an older version made open to all is closed to others at the next capture.
  const std::string old = dir.path + "/old";
  fs::create_directory(old);
  ::chmod(old.c_str(), 0755);
  EXPECT_TRUE(CaptureFolder(old).make());  // as at the start, before any capture
  EXPECT_EQ(mode_of(old), 0700u);
}

TEST(CaptureFolder, SideFilesThatNoProfilerWroteAreIgnored) {
  TempDir dir;
  CaptureFolder folder(dir.path);
  auto rec = folder.begin(0, T0, "peer");
  rec->close();
  // A FIFO in a side file's place: reading it would wait for a writer that never comes.
  const std::string fifo = dir.path + "/20261223-042641-1.amf";
  write_bytes(fifo, 10);
  ASSERT_EQ(mkfifo((fifo + ".info").c_str(), 0600), 0);
  // A huge sparse one: its size on disk is nothing, reading it whole would take gigabytes.
  const std::string sparse = dir.path + "/20261223-042642-2.amf";
  write_bytes(sparse, 10);
  {
    int fd = ::open((sparse + ".info").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(3) << 30), 0);
    ::close(fd);
  }
  // Just above the largest side file read, and a directory.
  const std::string big = dir.path + "/20261223-042643-3.amf";
  write_bytes(big, 10);
  std::ofstream(big + ".info") << "closed=no\n" << std::string(CaptureInfo::MAX_SIDE_FILE, '#');
  const std::string folder_one = dir.path + "/20261223-042644-4.amf";
  write_bytes(folder_one, 10);
  fs::create_directory(folder_one + ".info");

  auto listed = std::async(std::launch::async, [&] { return folder.list(); });
  ASSERT_EQ(listed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "reading a FIFO hangs";
  auto all = listed.get();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, rec->info().path);
  CaptureInfo info;
  for (const auto& p : {fifo, sparse, big, folder_one}) EXPECT_FALSE(CaptureInfo::read(p, info)) << p;
  EXPECT_TRUE(folder.left_open().empty());
}

TEST(CaptureFolder, NoDescriptorLeftForTheSideFileLeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime opens files of its own, which this test leaves none for";
#endif
  TempDir dir;
  int code = in_child([&] {
    CaptureFolder folder(dir.path);
    rlimit low{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) return 77;
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
    // One descriptor free: the capture takes it, its side file finds none.
    ::close(held.back());
    held.pop_back();
    std::string why;
    auto rec = folder.begin(0, T0, "peer", &why);
    for (int fd : held) ::close(fd);
    if (rec) {
      std::fprintf(stderr, "begin succeeded without a descriptor for the side file\n");
      return 2;
    }
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "cannot lower the descriptor limit";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(files_ending(dir.path, ".amf"), std::vector<std::string>{});
  EXPECT_EQ(files_ending(dir.path, ".tmp"), std::vector<std::string>{});
}

TEST(CaptureFolder, FilesAnEarlierProfilerLeftBehindAreRemoved) {
  TempDir dir;
  CaptureFolder folder(dir.path);
  auto live = folder.begin(0, T0, "peer");  // empty, with its side file, recorded now: stays
  auto done = folder.begin(1, T0 + 1000, "peer");
  write_bytes(done->info().path, 10);
  done->close();
  const std::string empty = dir.path + "/20261223-042650-5.amf", stale_tmp = done->info().side_path() + ".tmp",
                    fresh_tmp = live->info().side_path() + ".tmp";
  write_bytes(empty, 0);
  write_bytes(stale_tmp, 20);
  fs::last_write_time(stale_tmp, fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_bytes(fresh_tmp, 20);  // being written this moment, maybe by another profiler
  EXPECT_EQ(folder.remove_leftovers(), 2u);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(stale_tmp));
  EXPECT_TRUE(fs::exists(fresh_tmp));
  EXPECT_TRUE(fs::exists(live->info().path));
  EXPECT_TRUE(fs::exists(done->info().path));
  EXPECT_EQ(folder.list().size(), 2u);
}

TEST(CaptureFolder, AFullDiskStillClosesTheRecordingAndLeavesNoTemporaryFile) {
  TempDir dir;
  int code = in_child([&] {
    // A small file system of the child's own, in a mount namespace of its own.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=64k") != 0)
      return 77;
    CaptureFolder folder(dir.path + "/captures");
    auto rec = folder.begin(0, T0, "peer");
    if (!rec) return 3;
    {
      std::ofstream fill(dir.path + "/filler", std::ios::binary);
      std::string block(4096, 'x');
      while (fill.write(block.data(), block.size())) fill.flush();
    }
    rec->close();
    CaptureInfo info;
    if (!CaptureInfo::read(rec->info().path, info) || !info.closed) {
      std::fprintf(stderr, "the side file still says closed=no\n");
      return 4;
    }
    if (!files_ending(dir.path + "/captures", ".tmp").empty()) {
      std::fprintf(stderr, "a temporary side file stayed behind\n");
      return 5;
    }
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "cannot mount a small file system here (needs root and mount namespaces)";
  EXPECT_EQ(code, 0);
}

TEST(CaptureFolder, TwoProfilersOnOneFolderInTheSameSecondEachGetANameOfTheirOwn) {
  TempDir dir;
  CaptureFolder a(dir.path), b(dir.path);
  constexpr int ROUNDS = 200;
  std::vector<std::unique_ptr<CaptureFolder::Recording>> got_a(ROUNDS), got_b(ROUNDS);
  std::atomic<int> ready{0};
  auto run = [&](CaptureFolder& f, std::vector<std::unique_ptr<CaptureFolder::Recording>>& got) {
    ready++;
    while (ready < 2) {
    }
    // Both number their connections from 0 and start in the same second.
    for (int i = 0; i < ROUNDS; ++i) got[i] = f.begin(i % 4, T0, "peer");
  };
  std::thread ta(run, std::ref(a), std::ref(got_a)), tb(run, std::ref(b), std::ref(got_b));
  ta.join();
  tb.join();
  std::set<std::string> paths;
  for (auto* got : {&got_a, &got_b})
    for (auto& rec : *got) {
      ASSERT_TRUE(rec) << "a recording lost to a name";
      paths.insert(rec->info().path);
    }
  EXPECT_EQ(paths.size(), 2u * ROUNDS);
  // Named after the same content, in the same second: each keeps a name of its own.
  got_a[0]->name("Game.swf");
  got_b[0]->name("Game.swf");
  got_a[4]->name("Game.swf");
  EXPECT_NE(got_a[0]->info().path, got_b[0]->info().path);
  EXPECT_NE(got_a[0]->info().path, got_a[4]->info().path);
  EXPECT_EQ(CaptureFolder(dir.path).list().size(), 2u * ROUNDS);
}

TEST(CaptureFolder, ItsThreadKeepsTheSizeLimitAsRecordingsReportGrowth) {
  TempDir dir;
  std::mutex m;
  std::vector<std::string> removed;
  std::uint64_t last_usage = 0;
  {
    CaptureFolder::Settings s{dir.path, 1000,
                              [&](const CaptureInfo& c) {
                                std::lock_guard<std::mutex> lock(m);
                                removed.push_back(c.path);
                              },
                              [&](std::uint64_t bytes, std::uint64_t) {
                                std::lock_guard<std::mutex> lock(m);
                                last_usage = bytes;
                              }};
    CaptureFolder folder(s);
    auto old = folder.begin(0, T0, "peer");
    write_bytes(old->info().path, 600);
    old->close();
    auto live = folder.begin(1, T0 + 1000, "peer");
    // Growth the file does not show yet (the writer is behind) counts all the same.
    live->grew(300 * 1024);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m);
        if ((!removed.empty() && last_usage) || std::chrono::steady_clock::now() > end) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard<std::mutex> lock(m);
      ASSERT_EQ(removed, std::vector<std::string>{old->info().path});
      EXPECT_FALSE(fs::exists(old->info().path));
      EXPECT_EQ(last_usage, 300u * 1024);
    }
    // Marks from the interface thread go through the same thread: on the live capture's own
    // record too, so that its close keeps the mark.
    EXPECT_TRUE(folder.keep(live->info().path, true));
    live->close();
    CaptureInfo info;
    ASSERT_TRUE(CaptureInfo::read(live->info().path, info));
    EXPECT_TRUE(info.kept && info.closed);
    EXPECT_FALSE(folder.keep(dir.path + "/none.amf", true));
  }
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
