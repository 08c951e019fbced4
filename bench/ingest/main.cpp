// Ingest benchmarks: decode speed, loopback ingest into the session store, memory per frame.
// Prints one line per figure: `name value unit`, with the size of the work in the name.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ingest/CaptureFile.h"
#include "ingest/FLMListener.h"
#include "ingest/Inbox.h"
#include "ingest/FLMReader.h"
#include "store/FLMSession.h"
#include "ingest/RecordParser.h"
#include "sys/Log.h"
#include "sys/MemorySource.h"
#include "sys/ProcessMemory.h"
#include "sys/Thread.h"
#include "tools/feed/StreamGenerator.h"
#include "bench/ingest/DecodePeers.h"

namespace {

using Clock = std::chrono::steady_clock;

using sys::MemorySource;

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s %.6g %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Where the benchmarks write captures: LUMORA_BENCH_DIR, else the system's temporary folder.
std::string capture_dir() {
  const char* dir = std::getenv("LUMORA_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}
std::string capture_path(const std::string& name) {
  return capture_dir() + "/lumora-bench-" + name + "-" + std::to_string(getpid()) + ".amf";
}

using sys::rss_anon_bytes;

// Decoder + frame building over a stream in memory: RUNS runs, each of the walker (the measuring
// peer: it skips every value, bounds-checked) and then the reader over the same bytes, so that
// each ratio compares two runs made one right after the other; the figures are the medians.
// Three ways: the stream's bytes kept in memory as the object table (no capture); recorded to a
// capture that backs the object table, as a live connection is; and decoded straight from that
// capture's mapping, as opening it later is.
// Streams of the decode benchmark whose name holds this text (all when it is empty).
std::string only_streams;
constexpr int RUNS = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Where the reader's time goes, stage by stage, on the in-memory stream: the decoder alone
// building every message as values; the decoder handing the same payloads as the reader does
// (samples and allocation records) to be written as JSON; and, in the figures above, the reader
// that also makes the frame records. Each stage is timed right after a walker run of its own.
struct PayloadsAsJson : ingest::JsonMemberSink {
  ingest::JsonText json;
  ingest::JsonText* json_target(const amf::Member* before, std::uint32_t count, bool* comma) override {
    bool payload = false;
    for (std::uint32_t k = 0; k < count; ++k) {
      std::string_view key = before[k].key;
      if (key == "delta" || key == "span") return nullptr;
      if (key == "name" && before[k].value.is_text()) {
        std::string_view name = before[k].value.as_text();
        payload = name == ".sampler.sample" || (name.starts_with(".memory.") && name != ".memory.stackIdMap");
      }
    }
    if (!payload) return nullptr;
    if (json.size() > (std::size_t(1) << 20)) json.clear();
    *comma = !json.empty();
    return &json;
  }
};

void bench_decode_stages(const std::string& tag, const std::vector<std::uint8_t>& stream) {
  std::vector<double> ratio[2];
  for (int run = 0; run < RUNS; ++run) {
    for (int stage = 0; stage < 2; ++stage) {
      bench::Walker w;
      auto t0 = Clock::now();
      w.walk(stream.data(), stream.size());
      const double walked = seconds_since(t0);
      MemorySource src(stream);
      ingest::Amf3Reader reader(src);
      PayloadsAsJson sink;
      if (stage == 1) reader.pass_through(ingest::FLMReader::PAYLOAD_MEMBER, &sink);
      std::size_t members = 0;
      t0 = Clock::now();
      try {
        for (;;) members += reader.read().size;
      } catch (const amf::EndOfStream&) {
      }
      ratio[stage].push_back(walked / seconds_since(t0));
      if (members == 0) std::fprintf(stderr, "no message had members\n");
    }
  }
  figure("decode_" + tag + "_stage_values_only_of_walker", median(ratio[0]), "x");
  figure("decode_" + tag + "_stage_payloads_as_json_of_walker", median(ratio[1]), "x");
}

void bench_decode(const std::string& label, const std::vector<std::uint8_t>& stream, int frames) {
  if (label.find(only_streams) == std::string::npos) return;
  std::string tag = label + "_" + std::to_string(frames) + "frames";
  const std::string path = capture_path("decode");
  std::vector<double> seconds[3], walker, ratio[3];
  std::size_t retained[2] = {0, 0};
  std::size_t index_bytes = 0;
  std::uint64_t objects = 0;
  std::size_t anon_growth = 0;
  for (int run = 0; run < RUNS; ++run) {
    for (int way = 0; way < 3; ++way) {
      double walked;
      {
        bench::Walker w;
        auto t0 = Clock::now();
        w.walk(stream.data(), stream.size());
        walked = seconds_since(t0);
        walker.push_back(walked);
      }
      std::size_t records = 0;
      auto emit = [&](std::string&& s) { records += !s.empty(); };
      Clock::time_point t0;
      double took;
      if (way == 2) {
        ingest::CaptureFile opened = ingest::CaptureFile::open(path);
        ingest::FLMReader reader(opened, 0, emit);
        t0 = Clock::now();
        reader.run();
        took = seconds_since(t0);
      } else {
        std::remove(path.c_str());
        std::optional<ingest::CaptureFile> capture;
        if (way == 1) capture.emplace(ingest::CaptureFile::create(path));
        MemorySource src(stream);
        ingest::FLMReader reader(src, 0, emit, true, capture ? &*capture : nullptr);
        t0 = Clock::now();
        reader.run();
        took = seconds_since(t0);
        retained[way] = reader.decoder().retained_bytes();
        if (way == 1) {
          index_bytes = reader.decoder().index_bytes();
          objects = reader.decoder().object_count();
        }
      }
      seconds[way].push_back(took);
      ratio[way].push_back(walked / took);
    }
  }
  // Anonymous memory a recording reader adds while it decodes (untimed: the heap is trimmed first).
  {
    std::remove(path.c_str());
    ingest::CaptureFile capture = ingest::CaptureFile::create(path);
    MemorySource src(stream);
    malloc_trim(0);
    const std::size_t before = rss_anon_bytes();
    ingest::FLMReader reader(src, 0, [](std::string&&) {}, true, &capture);
    reader.run();
    const std::size_t after = rss_anon_bytes();
    anon_growth = after > before ? after - before : 0;
  }
  std::remove(path.c_str());
  const double mb = double(stream.size()) / 1e6;
  figure("walker_" + tag, mb / median(walker), "MB/s");
  auto beside = [&](const std::string& name, int way) {
    figure(name, mb / median(seconds[way]), "MB/s");
    figure(name + "_of_walker", median(ratio[way]), "x");
  };
  beside("decode_" + tag, 0);
  beside("decode_" + tag + "_file_backed", 1);
  beside("decode_" + tag + "_from_mapped_capture", 2);
  bench_decode_stages(tag, stream);
  figure("decode_frames_per_s_" + tag, double(frames) / median(seconds[0]), "frames/s");
  figure("stream_bytes_per_frame_" + tag, double(stream.size()) / frames, "B");
  figure("reader_retained_bytes_per_frame_" + tag, double(retained[0]) / frames, "B");
  figure("reader_retained_bytes_per_frame_" + tag + "_file_backed", double(retained[1]) / frames, "B");
  figure("reader_index_bytes_per_value_" + tag, objects ? double(index_bytes) / double(objects) : 0.0, "B");
  figure("reader_anon_growth_bytes_per_frame_" + tag + "_file_backed", double(anon_growth) / frames, "B");
}

void bench_decode(const char* label, const feed::FeedProfile& profile, int frames) {
  bench_decode(label, feed::StreamGenerator::generate(profile, 1, frames), frames);
}

// The heavy content written again with either envelope, with and without call stacks that are
// sent a second time by reference.
void bench_decode_rewritten(int frames) {
  std::vector<std::uint8_t> heavy = feed::StreamGenerator::generate(feed::FeedProfile::heavy(), 1, frames);
  for (bool dynamic : {false, true}) {
    for (bool references : {true, false}) {
      bench::Rewritten r = bench::rewrite(heavy, dynamic, references);
      std::string label = std::string("heavy_") + (dynamic ? "dynamic" : "sealed") + (references ? "_references" : "");
      if (references)
        figure("stacks_by_reference_" + label, double(r.references) / double(std::max<std::uint64_t>(r.stacks, 1)),
               "share");
      bench_decode(label, r.bytes, frames);
    }
  }
}

// Opening an hour of a heavy player (60 fps): the capture made by lumora-feed, then decoded from
// its mapping into records (decode only; the file was just written, so its pages are cached).
void bench_open_hour() {
  const int frames = 60 * 60 * 60;
  const std::string path = capture_path("hour");
  std::string write = std::string(LUMORA_FEED) + " --heavy --frames " + std::to_string(frames) + " --write " + path +
                      " 2>/dev/null";
  if (std::system(write.c_str()) != 0) {
    std::fprintf(stderr, "cannot write the hour's capture\n");
    return;
  }
  double best = 1e9;
  std::uint64_t size = 0;
  std::size_t records = 0;
  for (int run = 0; run < 2; ++run) {
    auto t0 = Clock::now();
    ingest::CaptureFile opened = ingest::CaptureFile::open(path);
    size = opened.size();
    records = 0;
    ingest::FLMReader reader(opened, 0, [&](std::string&& s) { records += !s.empty(); });
    reader.run();
    best = std::min(best, seconds_since(t0));
  }
  std::remove(path.c_str());
  std::string tag = "heavy_" + std::to_string(records) + "records_" + std::to_string(size >> 20) + "MiB";
  figure("open_hour_capture_decode_" + tag, best, "s");
}

// Resident memory of the session store: records are made first and written to a file, then read
// back one by one into a session, so that the figure holds the store alone.
void bench_memory(const char* label, const feed::FeedProfile& profile, int frames) {
  std::string path = "/tmp/lumora-bench-records-" + std::to_string(getpid());
  {
    std::vector<std::uint8_t> stream = feed::StreamGenerator::generate(profile, 7, frames);
    std::ofstream out(path, std::ios::binary);
    MemorySource src(stream);
    ingest::FLMReader reader(src, 0, [&](std::string&& s) { out << s << '\n'; });
    reader.run();
  }
  malloc_trim(0);
  std::ifstream in(path, std::ios::binary);
  ingest::RecordParser parser;
  ingest::Record record;
  std::string line;
  auto* session = new store::FLMSession("0");
  std::size_t before = resident_bytes();
  while (std::getline(in, line)) {
    if (parser.parse(line, record)) session->receive_frame_data(record);
  }
  malloc_trim(0);
  std::size_t after = resident_bytes();
  std::size_t stored = session->frame_count();
  std::string tag = std::string(label) + "_" + std::to_string(stored) + "frames";
  figure("session_resident_bytes_per_frame_" + tag, double(after - before) / double(stored), "B");
  figure("session_store_bytes_per_frame_" + tag, double(session->memory_bytes()) / double(stored), "B");
  delete session;
  std::remove(path.c_str());
}

// Feeds one connection from lumora-feed (run with `feed_args`) into the listener and times it from
// the first record to the last frame stored in a session (records parsed and kept as the
// interface thread does).
void ingest_run(ingest::Inbox& inbox, std::uint16_t port, const std::string& label, const std::string& feed_args,
                int frames) {
  std::string cmd = std::string(LUMORA_FEED) + " " + feed_args + " --port " + std::to_string(port) +
                    " --host 127.0.0.1 2>/dev/null &";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "cannot start lumora-feed\n");
    return;
  }
  ingest::RecordParser parser;
  ingest::Record record;
  store::FLMSession session("0");
  Clock::time_point t0{};
  bool started = false;
  auto deadline = Clock::now() + std::chrono::minutes(3);
  while (session.frame_count() < std::size_t(frames) && Clock::now() < deadline) {
    if (!inbox.wait_for(std::chrono::milliseconds(500))) continue;
    inbox.take([] { return true; }, [&](int, ingest::Message& m) {
      auto* s = std::get_if<std::string>(&m);
      if (!s) return;
      if (!started) {
        started = true;
        t0 = Clock::now();
      }
      if (parser.parse(*s, record)) session.receive_frame_data(record);
    });
  }
  double t = seconds_since(t0);
  double fps = double(session.frame_count()) / t;
  std::string tag = label + "_heavy_" + std::to_string(session.frame_count()) + "frames";
  figure("ingest_" + tag, fps, "frames/s");
  figure("ingest_realtime_multiple_" + tag, fps / 60.0, "x");
}

void bench_ingest(int frames) {
  ingest::FLMListener::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  std::FILE* devnull = std::fopen("/dev/null", "w");
  sys::set_log_stream(devnull);
  auto inbox = std::make_shared<ingest::Inbox>();
  ingest::FLMListener listener(settings, inbox);
  listener.start();
  const std::uint16_t port = listener.bound_port();

  // Generated while sent: the player's own generator sets the pace.
  ingest_run(*inbox, port, "generated", "--fast --heavy --frames " + std::to_string(frames), frames);
  // A capture of the same stream replayed as fast as the socket takes it: the profiler's pace.
  std::string capture = "/tmp/lumora-bench-capture-" + std::to_string(getpid()) + ".amf";
  std::string write = std::string(LUMORA_FEED) + " --heavy --frames " + std::to_string(frames) + " --write " + capture +
                      " 2>/dev/null";
  if (std::system(write.c_str()) == 0) ingest_run(*inbox, port, "replayed", "--fast --replay " + capture, frames);
  std::remove(capture.c_str());
  sys::set_log_stream(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  sys::set_log_stream(stderr);  // standard output carries the figures only
  bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  bool decode_only = argc > 1 && std::string(argv[1]) == "--decode";
  if (decode_only && argc > 2) only_streams = argv[2];  // `--decode references`: those streams only
  int n = quick ? 2000 : 20000;
  feed::FeedProfile light;
  bench_decode("heavy", feed::FeedProfile::heavy(), n);
  bench_decode("light", light, n);
  // The stream shape the decoder was first measured on (every sample a new call path), so that
  // its figures compare with earlier ones byte for byte.
  feed::FeedProfile branchy = feed::FeedProfile::heavy();
  branchy.branchy = true;
  bench_decode("heavy_branchy", branchy, n);
  bench_decode_rewritten(n);
  if (decode_only) return 0;
  if (!quick) bench_open_hour();
  bench_memory("heavy", feed::FeedProfile::heavy(), n);
  bench_memory("light", light, n);
  bench_ingest(quick ? 5000 : 50000);
  return 0;
}
