// lumora-server relaying heavy players to profilers over loopback: records per second, the server's CPU, latency.
// Prints one line per figure: `name value unit`, with the size of the work in the name; log lines go
// to standard error.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/feed/StreamGenerator.h"
#include "tools/server/RecordText.h"

namespace {

using Clock = std::chrono::steady_clock;

// Player threads and profiler threads both stamp times with this one steady clock, so a send time
// can be subtracted from an arrival time without any correction.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

// The server's CPU time so far (user + system), in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The process name sits in parentheses and may itself hold spaces or parentheses, so only the
  // last ')' ends it for sure. The text two characters on starts at field 3, which is why the
  // count below starts at 3; fields 14 and 15 are user and system time in clock ticks.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::stoull(field);
    if (k == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the server's threads so far, added up by thread name.
std::map<std::string, double> cpu_by_thread(pid_t pid) {
  // Threads sharing a name are summed into one entry. A thread that has exited is no longer listed
  // under task, so its time is missing here: take the reading while the threads of interest still
  // live.
  std::map<std::string, double> out;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && rest >> field; ++k) {
      if (k == 14) utime = std::stoull(field);
      if (k == 15) stime = std::stoull(field);
    }
    out[name] += double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  ::closedir(dir);
  return out;
}

// The kernel gives VmRSS in kB, hence the division by 1024. The result is 0 when the line is not
// there, for instance once the process has exited.
double resident_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Returns a connected socket that the caller must close, or -1. TCP_NODELAY keeps the kernel from
// holding back small writes to merge them, which would show up as relay latency.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A send may accept only part of the data, so the loop goes on from where it stopped. False means
// the connection failed, possibly after some bytes had gone out.
bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= std::size_t(k);
  }
  return true;
}

// lumora-server as a child process on free loopback ports.
struct Server {
  pid_t pid = -1;
  std::uint16_t players = 0, serve = 0;
  std::thread log_reader;

  // Port 0 lets the system pick free ports, so the only way to learn them is from the child's log.
  // Returns true once both are known.
  bool start() {
    int out[2];
    if (::pipe(out) != 0) return false;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(LUMORA_SERVER, LUMORA_SERVER, "--players", "127.0.0.1:0", "--serve", "127.0.0.1:0", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // Read the log until both ports are known, then keep draining it (to standard error).
    std::string pending;
    // These patterns depend on the exact wording of the server's log. If a message changes there
    // without a change here, the loop below keeps reading and start() does not return while the
    // server runs.
    std::regex players_re("Waiting for FLM on ([0-9]+)"), serve_re("Serving profilers on [^ ]*:([0-9]+);");
    char buf[4096];
    while (players == 0 || serve == 0) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // The parent has closed its own write end, so a child that exits early, as with code 127
      // when exec fails, gives end of file here instead of a read that blocks for good.
      if (n <= 0) return false;
      pending.append(buf, std::size_t(n));
      std::smatch m;
      if (std::regex_search(pending, m, players_re)) players = std::uint16_t(std::stoi(m[1]));
      if (std::regex_search(pending, m, serve_re)) serve = std::uint16_t(std::stoi(m[1]));
    }
    std::fputs(pending.c_str(), stderr);
    // Without a reader the pipe would fill up and the server would block on its next log line, in
    // the middle of the measurement.
    log_reader = std::thread([fd = out[0]] {
      char b[4096];
      for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) std::fwrite(b, 1, std::size_t(n), stderr);
      ::close(fd);
    });
    return true;
  }
  // The order matters: the log thread ends only at end of file, which comes when the server has
  // exited and its end of the pipe is closed. Returns the raw wait status, not an exit code.
  int stop() {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (log_reader.joinable()) log_reader.join();
    return status;
  }
};

// One attached profiler: takes the records as they come, with the time each arrived.
struct Profiler {
  struct Arrival {
    std::int32_t inst_id;
    std::int32_t id;  // -1: a session-name record
    std::int64_t at_ns;
    std::string name;
  };
  // Only the profiler's thread appends here; main reads the list after joining that thread and
  // until then looks at `received` alone.
  std::vector<Arrival> arrivals;
  std::uint64_t bytes = 0;
  std::atomic<std::size_t> received{0};  // arrivals so far, for the waiting thread
  std::atomic<bool> quit{false};
  std::thread thread;

  void run(std::uint16_t port) {
    // The thread keeps `this`, so the Profiler must stay at its address until it is joined.
    thread = std::thread([this, port] {
      int fd = connect_to(port);
      if (fd < 0) return;
      std::vector<char> buf;
      std::size_t have = 0;
      buf.resize(1 << 20);
      auto next_keep_alive = Clock::now() + std::chrono::seconds(2);
      while (!quit) {
        if (Clock::now() >= next_keep_alive) {
          const std::uint8_t zero[4] = {0, 0, 0, 0};
          write_all(fd, zero, 4);
          next_keep_alive += std::chrono::seconds(2);
        }
        pollfd p{fd, POLLIN, 0};
        // The 50 ms limit bounds how long a quiet connection takes to notice `quit` or a
        // keep-alive that is due.
        if (::poll(&p, 1, 50) <= 0) continue;
        // Leaves at least 64 KiB free for each receive. An unfinished record stays in the buffer,
        // so one larger than the buffer makes it double until the record fits.
        if (buf.size() - have < 65536) buf.resize(buf.size() * 2);
        ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n <= 0) break;
        // Stamped once per receive and before parsing, so all records completed by this chunk
        // share a time and parsing them adds nothing to their latency.
        const std::int64_t t = now_ns();
        have += std::size_t(n);
        bytes += std::size_t(n);
        std::size_t at = 0;
        while (have - at >= 4) {
          const auto* b = reinterpret_cast<const std::uint8_t*>(buf.data() + at);
          // Each record follows a four-byte little-endian length: bytes 5, 1, 0, 0 give 5 + 256 =
          // 261, so the next record starts 265 bytes on. The last byte is widened first so that
          // its shift cannot run into the sign bit.
          std::uint32_t len = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
          if (have - at - 4 < len) break;
          take(std::string_view(buf.data() + at + 4, len), t);
          at += 4 + len;
        }
        // Moves the unfinished tail to the front for the next receive to extend; source and target
        // may overlap, which memcpy would not allow.
        std::memmove(buf.data(), buf.data() + at, have - at);
        have -= at;
      }
      ::close(fd);
    });
  }

  void take(std::string_view record, std::int64_t t) {
    Arrival a{-1, -1, t, {}};
    relay::RecordText::for_each_member(record, [&](std::string_view key, std::string_view value) {
      if (key == "inst_id") std::from_chars(value.data(), value.data() + value.size(), a.inst_id);
      else if (key == "id") std::from_chars(value.data(), value.data() + value.size(), a.id);
      else if (key == "session_name") a.name = std::string(value);
      // True while something is still wanted: the instance, and either a frame id or a session
      // name. A value that does not parse as a number leaves its field at -1.
      return a.inst_id < 0 || (a.id < 0 && a.name.empty());
    });
    arrivals.push_back(std::move(a));
    received.store(arrivals.size(), std::memory_order_release);
  }
};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::size_t k = std::min(v.size() - 1, std::size_t(q * double(v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
  return v[k];
}

}  // namespace

int main(int argc, char** argv) {
  int players = 16, profilers = 2;
  double seconds = 20, fps = 60;
  for (int k = 1; k < argc; ++k) {
    std::string a = argv[k];
    // Consumes the following argument. An option left without its value reads as 0, which the
    // range check after the loop turns into exit code 2.
    auto next = [&]() -> double { return k + 1 < argc ? std::atof(argv[++k]) : 0; };
    if (a == "--players") players = int(next());
    else if (a == "--profilers") profilers = int(next());
    else if (a == "--seconds") seconds = next();
    else if (a == "--fps") fps = next();
    else if (a == "--quick") seconds = 5;
    else {
      std::fprintf(stderr,
                   "usage: lumora-bench-server [--players N] [--profilers M] [--seconds S] [--fps F] [--quick]\n"
                   "  N heavy synthetic players (default 16) at F frames per second (default 60) for S seconds\n"
                   "  (default 20) through lumora-server to M profilers (default 2), all on loopback\n");
      return 2;
    }
  }
  if (players < 1 || profilers < 1 || seconds <= 0 || fps <= 0) return 2;
  const int frames = int(seconds * fps);
  // An ignored signal stays ignored across fork and exec, so the server started below inherits
  // this setting too.
  std::signal(SIGPIPE, SIG_IGN);

  Server server;
  if (!server.start()) {
    std::fprintf(stderr, "lumora-bench-server: cannot start %s\n", LUMORA_SERVER);
    return 1;
  }
  // Sized once and never grown, since each running thread points into its own element.
  std::vector<Profiler> clients(static_cast<std::size_t>(profilers));
  for (auto& c : clients) c.run(server.serve);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Each player's frames are made ahead, so that the run measures the relay, not the generator.
  std::vector<std::vector<std::vector<std::uint8_t>>> streams(static_cast<std::size_t>(players));
  std::vector<std::vector<std::int64_t>> written(static_cast<std::size_t>(players));
  for (int p = 0; p < players; ++p) {
    feed::FeedProfile profile = feed::FeedProfile::heavy();
    profile.fps = fps;
    // The number in this name is how the latency pass later ties a session back to its player.
    profile.swf_name = "Player" + std::to_string(p) + ".swf";
    feed::StreamGenerator gen(profile, std::uint64_t(100 + p));
    for (int f = 0; f < frames; ++f) streams[p].push_back(gen.next_frame());
    // Full size from the start, so each player thread fills its own slots without a lock or a
    // reallocation.
    written[p].assign(std::size_t(frames), 0);
  }

  const double cpu_before = cpu_seconds(server.pid);
  const std::map<std::string, double> threads_before = cpu_by_thread(server.pid);
  // Players hold their connections open after their last frame until the readers' CPU is taken.
  std::latch sent(players + 1), release(1);
  const auto start = Clock::now();
  const auto period = std::chrono::duration<double>(1.0 / fps);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int p = 0; p < players; ++p) {
    threads.emplace_back([&, p] {
      int fd = connect_to(server.players);
      if (fd < 0) {
        // A player that cannot connect must still count down, or main would wait on the latch
        // forever.
        ++failed;
        sent.count_down();
        return;
      }
      // Players start spread over one frame, as independent players would.
      const auto first = start + std::chrono::duration_cast<Clock::duration>(period * (double(p) / players));
      for (int f = 0; f < frames; ++f) {
        // Each wake-up is computed from the first frame, so delays do not add up; a player that
        // falls behind sends at once until it has caught up.
        std::this_thread::sleep_until(first + std::chrono::duration_cast<Clock::duration>(period * f));
        const auto& bytes = streams[p][std::size_t(f)];
        if (!write_all(fd, bytes.data(), bytes.size())) {
          ++failed;
          break;
        }
        written[p][std::size_t(f)] = now_ns();  // the frame's last byte has been written
      }
      sent.count_down();
      release.wait();
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    });
  }
  // Main is the extra one in the latch's count of players + 1.
  sent.arrive_and_wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last records on their way
  std::map<std::string, double> threads_cpu = cpu_by_thread(server.pid);
  // Threads that started after the first reading have no entry to subtract and keep their whole
  // time.
  for (auto& [name, seconds_used] : threads_before) threads_cpu[name] -= seconds_used;
  const double threads_wall = std::chrono::duration<double>(Clock::now() - start).count();
  release.count_down();
  for (auto& t : threads) t.join();

  // Wait until every profiler has every frame (or 10 s more).
  const std::size_t expected = std::size_t(players) * std::size_t(frames + 1);
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool all = true;
    for (auto& c : clients) all = all && c.received.load(std::memory_order_acquire) >= expected;
    if (all || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(server.pid) - cpu_before;
  // Memory and CPU have to be read before stop(), because the /proc entries go away with the
  // process.
  const double rss = resident_mb(server.pid);
  // All are told to quit before the first join, so their last poll timeouts overlap.
  for (auto& c : clients) c.quit = true;
  for (auto& c : clients) c.thread.join();
  server.stop();

  // Latency: from a frame's last byte written by its player to its record at each profiler.
  std::vector<double> latency_ms;
  std::size_t records = 0, lost = 0;
  for (auto& c : clients) {
    std::map<std::int32_t, int> player_of;  // inst_id -> player, from the session names
    std::size_t got = 0;
    for (auto& a : c.arrivals) {
      ++records;
      if (a.id < 0) {
        std::string n = a.name;
        // The match starts at the second character: one leading character and then Player12.swf
        // gives 12, as atoi stops at the dot.
        if (n.size() > 8 && n.compare(1, 6, "Player") == 0) player_of[a.inst_id] = std::atoi(n.c_str() + 7);
        continue;
      }
      auto it = player_of.find(a.inst_id);
      // Skips frames whose session name has not come earlier in the list, and ids that would index
      // past `written`. Skipped frames count as missing.
      if (it == player_of.end() || a.id >= frames) continue;
      ++got;
      std::int64_t w = written[std::size_t(it->second)][std::size_t(a.id)];
      // A profiler can stamp a record before the player's thread gets to stamp its finished write;
      // such a negative difference counts as 0.
      latency_ms.push_back(double(std::max<std::int64_t>(0, a.at_ns - w)) / 1e6);
    }
    // Missing frames add up over the profilers. The min keeps the unsigned subtraction from
    // wrapping if more frames arrive than were expected.
    lost += std::size_t(players) * std::size_t(frames) - std::min(got, std::size_t(players) * std::size_t(frames));
  }

  const std::string tag = std::to_string(players) + "players_" + std::to_string(int(fps)) + "fps_" +
                          std::to_string(profilers) + "profilers_" + std::to_string(int(seconds)) + "s";
  figure("server_records_per_s_in_" + tag, double(players) * (frames + 1) / wall, "records/s");
  figure("server_records_per_s_out_" + tag, double(records) / wall, "records/s");
  // Scales the first profiler's bytes, length prefixes included, by the number of profilers
  // instead of adding up each one's own count.
  figure("server_mb_per_s_out_" + tag, double(clients[0].bytes) * profilers / wall / 1e6, "MB/s");
  // Percent of one core, so a server busy on several cores can exceed 100: 30 CPU seconds in 20 s
  // give 150.
  figure("server_cpu_share_all_players_" + tag, 100.0 * cpu / wall, "%core");
  figure("server_cpu_share_per_player_" + tag, 100.0 * cpu / wall / players, "%core");
  double readers = threads_cpu["flm-reader"];
  double rest = 0;
  for (auto& [name, used] : threads_cpu)
    if (name != "flm-reader") rest += used;
  // Divided by the wall time up to the per-thread reading, which ends before the wait for the
  // profilers that `wall` includes.
  figure("server_cpu_share_readers_" + tag, 100.0 * readers / threads_wall, "%core");
  figure("server_cpu_share_relay_" + tag, 100.0 * rest / threads_wall, "%core");
  figure("server_latency_median_" + tag, percentile(latency_ms, 0.5), "ms");
  figure("server_latency_p99_" + tag, percentile(latency_ms, 0.99), "ms");
  figure("server_latency_max_" + tag, latency_ms.empty() ? 0 : *std::max_element(latency_ms.begin(), latency_ms.end()), "ms");
  figure("server_resident_at_end_" + tag, rss, "MB");
  figure("server_frames_missing_" + tag, double(lost), "frames");
  if (failed) std::fprintf(stderr, "lumora-bench-server: %d players could not send\n", failed.load());
  return failed || lost ? 1 : 0;
}
