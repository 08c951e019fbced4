#include "app/CaptureLoader.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <span>
#include <vector>

#include <sched.h>

#include "ingest/Amf3Reader.h"
#include "ingest/CaptureFile.h"
#include "ingest/FLMReader.h"
#include "ingest/Record.h"
#include "ingest/RecordParser.h"
#include "sys/Log.h"
#include "views/Util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(100);
// Records handed from the decoding thread to the building one at a time, and batches that may
// wait: enough to keep both busy, little memory (a heavy frame's record is about 7 KB).
constexpr std::size_t BATCH_RECORDS = 128;
constexpr std::size_t BATCHES_AHEAD = 8;
// On the tile, where room is short; the log line says it whole (see start()).
constexpr const char* NOT_A_CAPTURE = "not a Lumora capture";

struct Batch {
  std::vector<std::string> records;
  std::uint64_t seq = 0;
  std::uint64_t consumed = 0;  // bytes of the file decoded when the batch was sent
  bool last = false;
};

struct Parsed {
  std::vector<ingest::Record> records;  // the first `parsed` are those that parsed, in the batch's order
  std::size_t parsed = 0;
  std::size_t total = 0;                // records in the batch, parsed or not
  std::uint64_t seq = 0;
  std::uint64_t consumed = 0;
  bool last = false;
};

// A queue between the loader's stages, with any number of takers; pop() answers nothing once
// the queue is closed and empty.
template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : _capacity(capacity) {}
  void push(T value) {
    std::unique_lock lock(_mutex);
    _room.wait(lock, [&] { return _capacity == 0 || _items.size() < _capacity; });
    _items.push_back(std::move(value));
    _ready.notify_one();
  }
  std::optional<T> pop() {
    std::unique_lock lock(_mutex);
    _ready.wait(lock, [&] { return !_items.empty() || _closed; });
    if (_items.empty()) return std::nullopt;
    T value = std::move(_items.front());
    _items.pop_front();
    _room.notify_one();
    return value;
  }
  // What is there now, without waiting.
  std::optional<T> try_pop() {
    std::lock_guard lock(_mutex);
    if (_items.empty()) return std::nullopt;
    T value = std::move(_items.front());
    _items.pop_front();
    _room.notify_one();
    return value;
  }
  void close() {
    std::lock_guard lock(_mutex);
    _closed = true;
    _ready.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _ready, _room;
  std::deque<T> _items;
  std::size_t _capacity;
  bool _closed = false;
};

// The cores this process may run on (fewer than the machine's under taskset or a container's
// limit, which hardware_concurrency does not see).
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Parsing workers beside the decoding and appending threads: the cores there are, up to where
// the sequential stages become the limit (a worker parses about as fast as the decoder decodes:
// six leave room for a decoder several times as fast).
unsigned parse_workers() {
  unsigned cores = usable_cores();
  return std::clamp(cores > 2 ? cores - 2 : 1u, 1u, 6u);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Why a file that gave no record is no telemetry, in words a user reads without knowing AMF3:
// what its first bytes are (a picture or a text file shows itself by them) rather than the
// decoder's message about the value it could not read.
std::string why_not_telemetry(const ingest::CaptureFile& file) {
  ingest::Amf3Reader decoder(file);
  try {
    for (int k = 0; k < 64; ++k) decoder.read();
  } catch (const amf::EndOfStream&) {
    return "it ends before its first whole message";
  } catch (const std::exception&) {
    static const char* HEX = "0123456789abcdef";
    const std::span<const std::uint8_t> bytes = file.view();
    const std::size_t n = std::min<std::size_t>(bytes.size(), 8);
    std::string first;
    for (std::size_t i = 0; i < n; ++i)
      first += (i ? " " : "") + std::string{HEX[bytes[i] >> 4], HEX[bytes[i] & 15]};
    return "its first bytes (" + first + (bytes.size() > n ? " ..." : "") + ") begin no telemetry message";
  }
  return "its values are AMF3, but none is a telemetry message";
}

}  // namespace

CaptureLoader::Loaded CaptureLoader::load(const std::string& path, const std::string& key,
                                          const std::function<void(double)>& progress) {
  Loaded out;
  out.key = key;
  out.path = path;
  out.session = std::make_shared<store::FLMSession>(key);
  std::optional<ingest::CaptureFile> file;
  try {
    file.emplace(ingest::CaptureFile::open(path));
  } catch (const std::exception& e) {
    // The tile has room for the reason, not for the path it already shows.
    std::string why = e.what();
    auto at = why.find("': ");
    out.error = "cannot open: " + (at == std::string::npos ? why : why.substr(at + 3));
    return out;
  }
  out.bytes = file->size();

  // Four stages: one thread decodes the file into the records a live connection gives, in
  // numbered batches; workers parse batches into typed records side by side; this thread appends
  // them to the session in their order, and three more then their objects, their allocations'
  // sites and their activity spans. Decoding and appending are sequential by nature (the
  // decoder's tables, the session's call paths and object ids); parsing is not, and was half of
  // the work. On four cores or more the decoder alone sets the pace: an hour of heavy frames
  // keeps it busy some 5.5 s here, the objects' thread about 2 s and the others less beside it.
  const unsigned workers = parse_workers();
  out.workers = workers;
  Queue<Batch> to_parse(BATCHES_AHEAD);
  Queue<Parsed> parsed(0);  // bounded by the slots below, not by its own capacity
  // Appended batches go back to the workers, whose parser fills the same records again: their
  // lists keep their room, and nothing is freed on the appending thread, the one that limits.
  Queue<std::vector<ingest::Record>> spent(0);
  // Batches between the decoder and the session: this bounds memory however unevenly the
  // workers run (a batch parsed out of turn waits here until those before it are appended).
  std::counting_semaphore<> slots(std::ptrdiff_t(BATCHES_AHEAD + 2 * workers));
  ingest::FLMReader::End end = ingest::FLMReader::End::Closed;
  Clock::duration decode_waits{}, parse_busy{}, append_busy{};
  std::mutex parse_busy_mutex;
  const auto started = Clock::now();
  Clock::time_point decoded_at{};
  std::thread decoder([&] {
    sys::Thread::set_name("capture-decode");
    Batch batch;
    std::uint64_t seq = 0;
    const ingest::FLMReader* self = nullptr;
    auto send = [&](bool last) {
      batch.consumed = self->decoder().consumed();
      batch.seq = seq++;
      batch.last = last;
      const auto t0 = Clock::now();
      slots.acquire();
      to_parse.push(std::move(batch));
      decode_waits += Clock::now() - t0;
      batch = Batch{};
      batch.records.reserve(BATCH_RECORDS);
    };
    batch.records.reserve(BATCH_RECORDS);
    ingest::FLMReader reader(*file, 0, [&](std::string&& json) {
      batch.records.push_back(std::move(json));
      if (batch.records.size() == BATCH_RECORDS) send(false);
    });
    self = &reader;
    end = reader.run();
    decoded_at = Clock::now();
    send(true);
  });
  std::vector<std::thread> parsers;
  for (unsigned w = 0; w < workers; ++w)
    parsers.emplace_back([&] {
      sys::Thread::set_name("capture-parse");
      ingest::RecordParser parser;
      Clock::duration busy{};
      for (;;) {
        std::optional<Batch> batch = to_parse.pop();
        if (!batch) break;
        const auto t0 = Clock::now();
        Parsed out;
        if (std::optional<std::vector<ingest::Record>> again = spent.try_pop()) out.records = std::move(*again);
        out.seq = batch->seq;
        out.consumed = batch->consumed;
        out.last = batch->last;
        out.total = batch->records.size();
        if (out.records.size() < batch->records.size()) out.records.resize(batch->records.size());
        std::size_t n = 0;
        for (const std::string& json : batch->records)
          if (parser.parse(json, out.records[n])) ++n;
        out.parsed = n;
        busy += Clock::now() - t0;
        parsed.push(std::move(out));
      }
      std::lock_guard lock(parse_busy_mutex);
      parse_busy += busy;
    });

  // The objects' lives, the allocations' sites and the activity spans have a thread each, one
  // behind the other and all behind the rest of the session: the parts share nothing but what
  // the lives hand on to the sites (see FLMSession::append_lives). The objects alone were half of
  // the appending, the spans a sixth.
  struct Appended {
    std::vector<ingest::Record> records;
    std::vector<std::uint32_t> frames;  // those of them that became frames
    std::vector<store::FLMSession::SiteRequest> requests;
    std::vector<std::uint32_t> request_counts;  // per frame, its requests
  };
  store::FLMSession& session = *out.session;
  session.leave_out_objects();
  session.leave_out_activities();
  Queue<Appended> to_lives(2), to_sites(2), to_activities(2);
  Clock::duration lives_busy{}, sites_busy{}, activities_busy{};
  std::uint64_t objects_failed = 0, sites_failed = 0, activities_failed = 0;
  std::thread lives([&] {
    sys::Thread::set_name("capture-lives");
    while (std::optional<Appended> batch = to_lives.pop()) {
      const auto t0 = Clock::now();
      batch->requests.clear();
      batch->request_counts.clear();
      for (std::uint32_t i : batch->frames) {
        const std::size_t before = batch->requests.size();
        try {
          session.append_lives(batch->records[i], batch->requests);
        } catch (const std::exception&) {
          ++objects_failed;
        }
        batch->request_counts.push_back(static_cast<std::uint32_t>(batch->requests.size() - before));
      }
      lives_busy += Clock::now() - t0;
      to_sites.push(std::move(*batch));
    }
    to_sites.close();
  });
  std::thread sites([&] {
    sys::Thread::set_name("capture-sites");
    while (std::optional<Appended> batch = to_sites.pop()) {
      const auto t0 = Clock::now();
      std::size_t at = 0;
      for (std::size_t j = 0; j < batch->frames.size(); ++j) {
        const std::uint32_t n = batch->request_counts[j];
        try {
          session.append_sites(batch->records[batch->frames[j]], {batch->requests.data() + at, n});
        } catch (const std::exception&) {
          ++sites_failed;
        }
        at += n;
      }
      sites_busy += Clock::now() - t0;
      to_activities.push(std::move(*batch));
    }
    to_activities.close();
  });
  std::thread activities([&] {
    sys::Thread::set_name("capture-spans");
    while (std::optional<Appended> batch = to_activities.pop()) {
      const auto t0 = Clock::now();
      for (std::uint32_t i : batch->frames) {
        try {
          session.append_activities(batch->records[i]);
        } catch (const std::exception&) {
          ++activities_failed;
        }
      }
      spent.push(std::move(batch->records));
      slots.release();
      activities_busy += Clock::now() - t0;
    }
  });

  std::uint64_t records = 0, skipped = 0;
  auto next_progress = Clock::now() + PROGRESS_EVERY;
  std::map<std::uint64_t, Parsed> waiting;  // parsed ahead of their turn
  std::uint64_t next = 0;
  for (bool last = false; !last;) {
    auto it = waiting.find(next);
    if (it == waiting.end()) {
      Parsed p = *parsed.pop();
      std::uint64_t seq = p.seq;
      it = waiting.emplace(seq, std::move(p)).first;
      if (seq != next) continue;
    }
    const auto t0 = Clock::now();
    Parsed& batch = it->second;
    records += batch.total;
    skipped += batch.total - batch.parsed;
    Appended appended;
    for (std::size_t i = 0; i < batch.parsed; ++i) {
      // Taken in as the interface thread takes a live connection's records.
      const std::size_t frames = session.frame_count();
      try {
        session.receive_frame_data(batch.records[i]);
      } catch (const std::exception&) {
        ++skipped;
      }
      if (session.frame_count() > frames) appended.frames.push_back(static_cast<std::uint32_t>(i));
    }
    last = batch.last;
    const std::uint64_t consumed = batch.consumed;
    appended.records = std::move(batch.records);
    waiting.erase(it);
    ++next;
    append_busy += Clock::now() - t0;
    to_lives.push(std::move(appended));
    if (progress && out.bytes && Clock::now() >= next_progress) {
      next_progress = Clock::now() + PROGRESS_EVERY;
      progress(double(consumed) / double(out.bytes));
    }
  }
  to_lives.close();
  lives.join();
  sites.join();
  activities.join();
  session.finish_objects();
  skipped += objects_failed + sites_failed + activities_failed;
  decoder.join();
  to_parse.close();
  for (std::thread& t : parsers) t.join();
  out.stages.decode = seconds(decoded_at - started - decode_waits);
  out.stages.parse = seconds(parse_busy);
  out.stages.append = seconds(append_busy);
  out.stages.lives = seconds(lives_busy);
  out.stages.sites = seconds(sites_busy);
  out.stages.activities = seconds(activities_busy);

  if (skipped) sys::log("Capture " + path + ": " + std::to_string(skipped) + " records skipped");
  if (end == ingest::FLMReader::End::Failed || end == ingest::FLMReader::End::PolicyRequest) {
    if (records == 0) {
      out.error = NOT_A_CAPTURE;
      out.detail = why_not_telemetry(*file);
    } else
      out.error = "broken after " + Util::add_commas(static_cast<std::int64_t>(session.frame_count())) +
                  " frames: the rest is not telemetry";
  } else if (out.bytes == 0) {
    out.error = "the file is empty";
  }
  if (progress) progress(1.0);
  return out;
}

void CaptureLoader::start(const std::string& path, const std::string& key, sys::ThreadHandle ui) {
  sys::Thread::create([path, key, ui] {
    sys::Thread::set_name("capture-loader");
    sys::log("Opening capture " + path + " as session " + key + "...");
    auto t0 = Clock::now();
    Loaded loaded = load(path, key, [&ui, &key](double fraction) { ui.send(Progress{key, fraction}); });
    double took = seconds(Clock::now() - t0);
    if (loaded.error.empty())
      sys::log("Opened capture " + path + ": " + std::to_string(loaded.session->frame_count()) + " frames in " +
               std::to_string(took) + " s (busy: decoding " + std::to_string(loaded.stages.decode) + " s, parsing " +
               std::to_string(loaded.stages.parse) + " s over " + std::to_string(loaded.workers) +
               " threads, appending " + std::to_string(loaded.stages.append) + " s, objects " +
               std::to_string(loaded.stages.lives) + " s, sites " + std::to_string(loaded.stages.sites) +
               " s, activities " +
               std::to_string(loaded.stages.activities) + " s)");
    else if (!loaded.detail.empty())
      sys::log(path + " is not a Lumora capture or telemetry stream: " + loaded.detail);
    else
      sys::log("Capture " + path + ": " + loaded.error);
    ui.send(std::move(loaded));
  });
}
