// lumora-feed: a synthetic player that streams telemetry to a profiler, writes captures, or replays them.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sys/TcpStream.h"
#include "sys/Version.h"
#include "tools/feed/FeedOptions.h"
#include "tools/feed/StreamGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Session threads add to these counters at the same time, so they are atomic. The closing summary
// in main reads them after those threads are joined.
struct Tally {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
};

// Writes to a connection or a file, stopping for good once the cut-off is reached.
class Sink {
 public:
  Sink(std::optional<std::uint64_t> cut_after, Tally& tally) : _cut_after(cut_after), _tally(tally) {}
  virtual ~Sink() = default;
  // Returns false once the cut-off has been reached: nothing more is to be sent.
  bool put(const std::vector<std::uint8_t>& bytes) {
    std::size_t n = bytes.size();
    // Clips the write to what is left before the cut-off. With a cut-off of 1000 and 900 already
    // sent, a 300-byte frame is reduced to 100 bytes. The inner min keeps the unsigned subtraction
    // from wrapping.
    if (_cut_after) n = std::size_t(std::min<std::uint64_t>(n, *_cut_after - std::min(*_cut_after, _sent)));
    if (n > 0) write(bytes.data(), n);
    // Both counts move after write returns, so a write that throws adds nothing to them.
    _sent += n;
    _tally.bytes += n;
    // Landing exactly on the cut-off also gives false, even when the whole of `bytes` went out.
    return !_cut_after || _sent < *_cut_after;
  }

 protected:
  virtual void write(const std::uint8_t* data, std::size_t n) = 0;

 private:
  std::optional<std::uint64_t> _cut_after;
  Tally& _tally;
  // Counted per sink: with several sessions the cut-off applies to each connection on its own,
  // while the tally adds them all up.
  std::uint64_t _sent = 0;
};

class SocketSink : public Sink {
 public:
  SocketSink(sys::TcpStream& stream, std::optional<std::uint64_t> cut, Tally& tally) : Sink(cut, tally), _stream(stream) {}

 protected:
  void write(const std::uint8_t* data, std::size_t n) override { _stream.write_all(data, n); }

 private:
  // Borrowed, so the stream must outlive the sink; run_session and run_replay declare the stream
  // first for that reason.
  sys::TcpStream& _stream;
};

class FileSink : public Sink {
 public:
  FileSink(std::ofstream& file, std::optional<std::uint64_t> cut, Tally& tally) : Sink(cut, tally), _file(file) {}

 protected:
  void write(const std::uint8_t* data, std::size_t n) override {
    _file.write(reinterpret_cast<const char*>(data), std::streamsize(n));
    // An ofstream reports failure through its state by default, so the state is tested after each
    // write to stop at the first one that fails.
    if (!_file) throw std::runtime_error("cannot write the capture file");
  }

 private:
  std::ofstream& _file;
};

sys::TcpStream connect_to(const feed::FeedOptions& o) {
  // The socket layer's error already names the host, the port and the reason.
  return sys::TcpStream::connect(o.host, o.port);
}

// Sends frames into the sink, at the frame rate's pace unless `fast`.
void send_frames(const feed::FeedOptions& o, const feed::FeedProfile& profile, std::uint64_t seed, Sink& sink,
                 bool fast, Tally& tally) {
  feed::StreamGenerator gen(profile, seed);
  // Kept as fractional microseconds so that rounding does not build up: at 30 fps the period is
  // 33333.33, not 33333.
  const auto period = std::chrono::duration<double, std::micro>(1e6 / gen.profile().fps);
  const auto start = Clock::now();
  for (int i = 0; i < o.frames; ++i) {
    // The frame that reaches the cut-off is not counted in tally.frames, though the bytes of it
    // that were sent are in tally.bytes.
    if (!sink.put(gen.next_frame())) return;
    ++tally.frames;
    // Deadlines are counted from the start, not from the last wake-up, so delays do not add up. At
    // 25 fps the third frame (i = 2) is followed by a wait until 120 ms after the start. After a
    // slow write the deadlines already past cause no wait, and the stream catches up.
    if (!fast) std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(period * (i + 1)));
  }
}

// Runs on a thread of its own with its own connection, sink and generator; the options are only
// read, and the tally is the one thing it changes that other sessions share.
void run_session(const feed::FeedOptions& o, int index, Tally& tally) {
  sys::TcpStream stream = connect_to(o);
  SocketSink sink(stream, o.cut_after, tally);
  // The index is added to the seed so that sessions do not share one: with seed 7, session 2 runs
  // on seed 9.
  send_frames(o, o.session_profile(index), o.seed + std::uint64_t(index), sink, o.fast, tally);
  // Reached after a cut-off as well as after a full run, since send_frames returns normally in
  // both cases.
  stream.shutdown_send();
  stream.close();
}

void run_write(const feed::FeedOptions& o, Tally& tally) {
  std::ofstream file(o.write_file, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot open '" + o.write_file + "' for writing");
  FileSink sink(file, o.cut_after, tally);
  // Passes true for `fast` whatever the options say, as a file has no reader to keep pace with.
  send_frames(o, o.profile, o.seed, sink, true, tally);
  // Closing flushes what the stream still buffers, so a full disk may show up only here; the state
  // has to be tested again afterwards.
  file.close();
  if (!file) throw std::runtime_error("cannot write '" + o.write_file + "'");
}

void run_replay(const feed::FeedOptions& o, Tally& tally) {
  std::error_code ec;
  // The error_code overload returns false for a missing path instead of throwing. The test also
  // refuses directories, which some systems let an ifstream open.
  if (!std::filesystem::is_regular_file(o.replay_file, ec))
    throw std::runtime_error("cannot open the capture '" + o.replay_file + "': not a readable file");
  std::ifstream file(o.replay_file, std::ios::binary);
  if (!file) throw std::runtime_error("cannot open the capture '" + o.replay_file + "'");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration. The whole capture is read before connecting, so a read error opens no connection.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw std::runtime_error("cannot read the capture '" + o.replay_file + "'");
  sys::TcpStream stream = connect_to(o);
  SocketSink sink(stream, o.cut_after, tally);
  // The capture goes out as one block without being split into frames, so the summary shows 0
  // frames for a replay.
  sink.put(bytes);
  stream.shutdown_send();
  stream.close();
}

// Returns the exit status. It writes to the stream directly rather than through a Sink, so the
// cut-off does not apply and the bytes are tallied by hand.
int run_policy(const feed::FeedOptions& o, Tally& tally) {
  sys::TcpStream stream = connect_to(o);
  static const char REQUEST[] = "<policy-file-request/>";
  stream.write_all(REQUEST, sizeof REQUEST);  // the text and its terminating zero byte
  tally.bytes += sizeof REQUEST;
  std::string answer;
  std::uint8_t buffer[4096];
  for (;;) {
    std::size_t n = stream.read_some(buffer, sizeof buffer);
    // The answer may arrive in pieces and its length is not known beforehand, so reading goes on
    // until the server closes its side.
    if (n == 0) break;
    answer.append(reinterpret_cast<const char*>(buffer), n);
  }
  stream.close();
  if (answer.empty()) {
    std::fprintf(stderr, "lumora-feed: the server closed without answering the policy-file request\n");
    return 1;
  }
  // The answer ends in a zero byte; print it as a line of text.
  if (answer.back() == '\0') answer.pop_back();
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Exit status 2 means the command line was refused, 1 that a run failed, and 0 that it succeeded
// or only printed help or the version.
int main(int argc, char** argv) {
  // A profiler that goes away must end our writes with an error, not with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  feed::FeedOptions o;
  try {
    o = feed::FeedOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora-feed: %s\n", e.what());
    return 2;
  }
  if (o.help) {
    std::fputs(feed::FeedOptions::usage().c_str(), stdout);
    return 0;
  }
  if (o.version) {
    std::printf("lumora-feed %s\n", lumora::VERSION);
    return 0;
  }

  Tally tally;
  const auto start = Clock::now();
  int status = 0;
  try {
    // When several modes are given, the first in this order wins: policy, replay, write, then live
    // sessions.
    if (o.policy) {
      status = run_policy(o, tally);
    } else if (!o.replay_file.empty()) {
      run_replay(o, tally);
    } else if (!o.write_file.empty()) {
      run_write(o, tally);
    } else {
      std::mutex failures_lock;
      std::vector<std::string> failures;
      std::vector<std::thread> threads;
      for (int i = 0; i < o.sessions; ++i) {
        // `i` is copied because the loop goes on changing it; the rest is captured by reference
        // and stays alive until the joins below.
        threads.emplace_back([&, i] {
          try {
            // An exception leaving a thread's function would end the whole process. Catching it
            // here lets the other sessions run on.
            run_session(o, i, tally);
          } catch (const std::exception& e) {
            std::lock_guard<std::mutex> guard(failures_lock);
            failures.push_back("session " + std::to_string(i) + ": " + e.what());
          }
        });
      }
      // Once all threads are joined, `failures` can be read without the lock.
      for (auto& t : threads) t.join();
      for (const auto& f : failures) std::fprintf(stderr, "lumora-feed: %s\n", f.c_str());
      if (!failures.empty()) status = 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lumora-feed: %s\n", e.what());
    status = 1;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Printed after failed runs too, and to stderr, so that stdout carries just the policy answer.
  std::fprintf(stderr, "lumora-feed: %llu frames, %llu bytes, %.2f s\n", (unsigned long long)tally.frames.load(),
               (unsigned long long)tally.bytes.load(), seconds);
  return status;
}
