// A profiler as the relay's tests attach it: a client of the serve port, and what its records say.
#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relay_testing {

using namespace std::chrono_literals;

// A profiler attached to the serve port: reads length-prefixed records (unless held), and sends
// the 4-byte keep-alive every 100 ms when asked to.
class ProfilerClient {
 public:
  ProfilerClient(std::uint16_t port, bool keep_alive, bool held = false, const char* from = nullptr)
      : _held(held) {
    _fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    connected = true;
    _thread = std::thread([this, keep_alive] { loop(keep_alive); });
  }
  ~ProfilerClient() {
    _quit = true;
    if (_thread.joinable()) _thread.join();
    ::close(_fd);
  }

  void hold(bool held) { _held = held; }
  void send_word(std::uint32_t w) {
    std::uint8_t b[4] = {std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(w >> 16), std::uint8_t(w >> 24)};
    ::send(_fd, b, 4, MSG_NOSIGNAL);
  }
  bool wait_records(std::size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return _records.size() >= n; });
  }
  bool wait_closed(std::chrono::seconds limit = 30s) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return _closed; });
  }
  std::vector<std::string> records() {
    std::lock_guard lock(_mutex);
    return _records;
  }

  bool connected = false;

 private:
  void loop(bool keep_alive) {
    std::string buf;
    auto next_keep_alive = std::chrono::steady_clock::now() + 100ms;
    char chunk[65536];
    while (!_quit) {
      if (keep_alive && std::chrono::steady_clock::now() >= next_keep_alive) {
        send_word(0);
        next_keep_alive += 100ms;
      }
      if (_held) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(_fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::shutdown(_fd, SHUT_WR);  // as a profiler closes its end once the server has closed
        break;
      }
      buf.append(chunk, std::size_t(n));
      std::size_t at = 0;
      std::vector<std::string> got;
      while (buf.size() - at >= 4) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(buf.data() + at);
        std::uint32_t len = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
        if (buf.size() - at - 4 < len) break;
        got.push_back(buf.substr(at + 4, len));
        at += 4 + len;
      }
      buf.erase(0, at);
      std::lock_guard lock(_mutex);
      for (auto& r : got) _records.push_back(std::move(r));
      _changed.notify_all();
    }
    std::lock_guard lock(_mutex);
    _closed = true;
    _changed.notify_all();
  }

  int _fd = -1;
  std::atomic<bool> _held;
  std::atomic<bool> _quit{false};
  std::thread _thread;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::vector<std::string> _records;
  bool _closed = false;
};

struct Parsed {
  int inst_id = -1;
  int id = -1;  // -1 for a session-name or session-ended record
  long long total = 0;
  long long ended_frames = -1;  // for a session-ended record: the frames the session had
  std::string closing;          // for the server's notice before it closes: the reason
};
inline Parsed parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str());
  Parsed p;
  if (d.HasParseError() || !d.IsObject()) return p;
  if (d.HasMember("server_closing")) {
    p.closing = d["server_closing"].GetString();
    return p;
  }
  p.inst_id = d["inst_id"].GetInt();
  if (d.HasMember("id")) {
    p.id = d["id"].GetInt();
    p.total = d["duration"]["total"].GetInt64();
  } else if (d.HasMember("session_ended")) {
    EXPECT_TRUE(d["session_ended"].IsBool() && d["session_ended"].GetBool()) << text;
    p.ended_frames = d["frames"].GetInt64();
  }
  return p;
}

// Frame ids per session, each session's totals and how it ended, from a profiler's records.
struct BySession {
  std::map<int, std::vector<int>> ids;
  std::map<int, std::vector<long long>> totals;
  std::map<int, int> names;
  std::map<int, long long> ended;  // session -> the frames its end record gives
  std::vector<std::string> closing;  // the server's notices (only ever the last record)
};
inline BySession by_session(const std::vector<std::string>& records) {
  BySession b;
  for (auto& r : records) {
    EXPECT_TRUE(b.closing.empty()) << "nothing follows the server's closing notice";
    Parsed p = parse(r);
    if (!p.closing.empty()) {
      b.closing.push_back(p.closing);
      continue;
    }
    EXPECT_FALSE(b.ended.count(p.inst_id)) << "nothing of session " << p.inst_id << " follows its end";
    if (p.ended_frames >= 0) {
      b.ended[p.inst_id] = p.ended_frames;
    } else if (p.id < 0) {
      ++b.names[p.inst_id];
      EXPECT_TRUE(b.ids[p.inst_id].empty()) << "the session name comes before its frames";
    } else {
      b.ids[p.inst_id].push_back(p.id);
      b.totals[p.inst_id].push_back(p.total);
    }
  }
  return b;
}

inline std::vector<int> iota(int first, int last) {
  std::vector<int> v;
  for (int k = first; k <= last; ++k) v.push_back(k);
  return v;
}

}  // namespace relay_testing
