#include "app/CaptureLoader.h"

#include <algorithm>
#include <atomic>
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
#include "ingest/CaptureStretches.h"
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

// How a stretch of the file ended for its reader. Its frames are numbered from 0 and their times
// count from its first: `frames` and `offset` are the id and offset its next frame would have had.
struct StretchEnd {
  ingest::FLMReader::End end = ingest::FLMReader::End::Closed;
  bool final = false;  // nothing after it is read: the file ended there, or its reading did
  std::int32_t frames = 0;
  std::int64_t offset = 0;
};

// Batches of one stretch between its reader and the session: a reader sends no more than a few
// ahead of the appending, however long its stretch (the whole file, on few cores), and waits
// for its own batches only, which the appending takes as soon as the stretches before are in.
class InFlight {
 public:
  using Count = std::shared_ptr<std::size_t>;  // one stretch's batches sent and not yet appended
  explicit InFlight(std::size_t limit) : _limit(limit) {}
  void sent(const Count& c) {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return *c < _limit || _stopped; });
    ++*c;
  }
  void appended(const Count& c) {
    std::lock_guard lock(_mutex);
    --*c;
    _changed.notify_all();
  }
  void stop() {
    std::lock_guard lock(_mutex);
    _stopped = true;
    _changed.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::size_t _limit;
  bool _stopped = false;
};

// Batches are numbered within their stretch; the last one of a stretch says how it ended.
struct Batch {
  std::vector<std::string> records;
  InFlight::Count flight;
  std::uint64_t stretch = 0, seq = 0;
  std::uint64_t consumed = 0;  // bytes of the file decoded when the batch was sent
  bool last = false;
  StretchEnd end;
};

struct Parsed {
  std::vector<ingest::Record> records;  // the first `parsed` are those that parsed, in the batch's order
  InFlight::Count flight;
  std::size_t parsed = 0;
  std::size_t total = 0;                // records in the batch, parsed or not
  std::uint64_t stretch = 0, seq = 0;
  std::uint64_t consumed = 0;
  bool last = false;
  StretchEnd end;
};

// Stretches between the pass that cuts them and the session, bounding the memory they take
// (decoded and parsed records) however unevenly their readers run: a stretch takes one before it
// is handed out and gives it back once appended whole. Stretches are handed out in order, so
// the oldest of those that hold one is always being read or appended: none waits for ever.
class Tickets {
 public:
  explicit Tickets(std::size_t n) : _left(n) {}
  bool take() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return _left > 0 || _stopped; });
    if (_stopped) return false;
    --_left;
    return true;
  }
  void give() {
    std::lock_guard lock(_mutex);
    ++_left;
    _changed.notify_one();
  }
  void stop() {
    std::lock_guard lock(_mutex);
    _stopped = true;
    _changed.notify_all();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;
  std::size_t _left;
  bool _stopped = false;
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

// Threads for the stages that run side by side, beside the pass that cuts the file and the
// appending (a core each) and the activity spans (light): readers of stretches get three
// sevenths of the cores left and parsing workers the rest and one more (parsing a record takes
// some 1.4 times as long as decoding it), up to where the pass and the appending, sequential
// by nature, set the pace. The pass adds a sixth to the work: on four cores or fewer, where
// all of them are busy anyway, the file is one stretch, read by one thread as it goes.
struct Threads {
  unsigned readers = 1, parsers = 1;
  bool split = false;
};
Threads threads_for(unsigned cores, const CaptureLoader::Options& options) {
  Threads t;
  t.split = options.stretch_bytes != 0 && (options.readers > 1 || cores > 4);
  if (!t.split) {
    t.parsers = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, 6u);
    return t;
  }
  const unsigned pool = cores > 2 ? cores - 2 : 1u;
  t.readers = options.readers ? options.readers : std::clamp((pool * 3 + 5) / 7, 1u, 4u);
  t.parsers = std::clamp(pool + 1 > t.readers ? pool + 1 - t.readers : 1u, 1u, 6u);
  return t;
}

// A stretch's frames count from 0 and its times from its first frame: from here on they count
// as in the whole file.
void rebase(std::vector<ingest::Record>& records, std::size_t n, std::int32_t id, std::int64_t offset) {
  for (std::size_t i = 0; i < n; ++i) {
    ingest::Record& r = records[i];
    if (r.has_session_name || r.nameless) continue;
    r.id = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.id) + static_cast<std::uint32_t>(id));
    r.offset += offset;
    for (ingest::TraceLine& line : r.traces) line.time += offset;
  }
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
                                          const std::function<void(double)>& progress, const Options& options) {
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

  // Five stages. One pass over the file makes the decoder's tables and cuts the file into
  // stretches of whole frames (see CaptureStretches); readers decode stretches side by side into
  // the records a live connection gives, in numbered batches; workers parse batches into typed
  // records side by side; this thread appends them to the session in their order, and three more
  // then their objects, their allocations' sites and their activity spans. The pass and the
  // appending are sequential by nature (the decoder's tables, the session's call paths and object
  // ids); the pass only walks the values, over twice as fast as decoding them.
  const Threads threads = threads_for(usable_cores(), options);
  const unsigned workers = threads.parsers;
  out.workers = workers;
  out.readers = threads.readers;
  Queue<Batch> to_parse(BATCHES_AHEAD);
  Queue<Parsed> parsed(0);  // bounded by the tickets and the batches in flight below, not by its own capacity
  // Appended batches go back to the workers, whose parser fills the same records again: their
  // lists keep their room, and nothing is freed on the appending thread, the one that limits.
  Queue<std::vector<ingest::Record>> spent(0);
  Queue<ingest::CaptureStretch> stretches(0);
  Tickets tickets(threads.readers + 1);
  InFlight in_flight(BATCHES_AHEAD + 2 * workers);
  // Set once the session has all it will get: the pass and the readers stop soon after.
  std::atomic<bool> finished{false};
  Clock::duration scan_busy{}, decode_busy{}, parse_busy{}, append_busy{};
  std::mutex busy_mutex;
  std::uint64_t stretch_count = 0;
  // The pass's tables are read in place by the readers: it outlives them.
  ingest::CaptureStretches cuts(*file, threads.split ? options.stretch_bytes : 0, &finished);
  std::thread scanner([&] {
    sys::Thread::set_name("capture-scan");
    Clock::duration waits{};
    const auto t0 = Clock::now();
    for (;;) {
      std::optional<ingest::CaptureStretch> stretch = cuts.next();
      if (!stretch) break;
      const auto w0 = Clock::now();
      const bool go = tickets.take();
      waits += Clock::now() - w0;
      if (!go) break;
      ++stretch_count;
      const bool last = stretch->last;
      stretches.push(std::move(*stretch));
      if (last) break;
    }
    scan_busy = Clock::now() - t0 - waits;
    stretches.close();
  });
  std::vector<std::thread> readers;
  for (unsigned r = 0; r < threads.readers; ++r)
    readers.emplace_back([&] {
      sys::Thread::set_name("capture-decode");
      Clock::duration busy{}, waits{};
      while (std::optional<ingest::CaptureStretch> stretch = stretches.pop()) {
        if (finished.load(std::memory_order_relaxed)) break;
        const auto t0 = Clock::now();
        Batch batch;
        const InFlight::Count flight = std::make_shared<std::size_t>(0);
        batch.flight = flight;
        batch.stretch = stretch->index;
        batch.records.reserve(BATCH_RECORDS);
        const ingest::FLMReader* self = nullptr;
        auto send = [&](bool last) {
          batch.consumed = self->decoder().consumed();
          batch.last = last;
          const std::uint64_t seq = batch.seq + 1;
          const auto w0 = Clock::now();
          in_flight.sent(flight);
          to_parse.push(std::move(batch));
          waits += Clock::now() - w0;
          batch = Batch{};
          batch.flight = flight;
          batch.stretch = stretch->index;
          batch.seq = seq;
          batch.records.reserve(BATCH_RECORDS);
        };
        ingest::FLMReader reader(*file, stretch->from, stretch->state, 0, [&](std::string&& json) {
          batch.records.push_back(std::move(json));
          if (batch.records.size() == BATCH_RECORDS) send(false);
        });
        self = &reader;
        StretchEnd end;
        if (stretch->last) {
          end.end = reader.run();
          end.final = true;
        } else {
          end.end = reader.run(stretch->until);
          end.final = end.end != ingest::FLMReader::End::Closed;
          // The pass guessed the reader's state where the next stretch starts; should it be
          // wrong (or the stretch not end between two frames), this reader goes on to the end
          // of the file itself, and what the later stretches' readers made is not used.
          if (!end.final && !(reader.between_frames() && reader.decoder().consumed() == stretch->until &&
                              reader.state() == stretch->until_state)) {
            sys::log("Capture " + path + ": stretch " + std::to_string(stretch->index) +
                     " did not end as its pass said; reading on from there alone");
            end.end = reader.run();
            end.final = true;
          }
        }
        end.frames = reader.frame().id;
        end.offset = reader.frame().offset;
        batch.end = end;
        send(true);
        busy += Clock::now() - t0;
      }
      std::lock_guard lock(busy_mutex);
      decode_busy += busy - waits;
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
        out.flight = std::move(batch->flight);
        out.stretch = batch->stretch;
        out.seq = batch->seq;
        out.consumed = batch->consumed;
        out.last = batch->last;
        out.end = batch->end;
        out.total = batch->records.size();
        if (out.records.size() < batch->records.size()) out.records.resize(batch->records.size());
        std::size_t n = 0;
        for (const std::string& json : batch->records)
          if (parser.parse(json, out.records[n])) ++n;
        out.parsed = n;
        busy += Clock::now() - t0;
        parsed.push(std::move(out));
      }
      std::lock_guard lock(busy_mutex);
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
    InFlight::Count flight;
    bool stretch_done = false;  // the last batch of its stretch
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
      in_flight.appended(batch->flight);
      if (batch->stretch_done) tickets.give();
      activities_busy += Clock::now() - t0;
    }
  });

  std::uint64_t records = 0, skipped = 0;
  auto next_progress = Clock::now() + PROGRESS_EVERY;
  using Turn = std::pair<std::uint64_t, std::uint64_t>;  // stretch, batch
  std::map<Turn, Parsed> waiting;  // parsed ahead of their turn
  Turn next{0, 0};
  ingest::FLMReader::End end = ingest::FLMReader::End::Closed;
  // Where the frames of the stretch being appended are counted from.
  std::int32_t base_id = 0;
  std::int64_t base_offset = 0;
  for (bool last = false; !last;) {
    auto it = waiting.find(next);
    if (it == waiting.end()) {
      Parsed p = *parsed.pop();
      const Turn turn{p.stretch, p.seq};
      it = waiting.emplace(turn, std::move(p)).first;
      if (turn != next) continue;
    }
    const auto t0 = Clock::now();
    Parsed& batch = it->second;
    if (base_id != 0 || base_offset != 0) rebase(batch.records, batch.parsed, base_id, base_offset);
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
    appended.stretch_done = batch.last;
    appended.flight = std::move(batch.flight);
    if (batch.last) {
      end = batch.end.end;
      last = batch.end.final;
      base_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(base_id) + static_cast<std::uint32_t>(batch.end.frames));
      base_offset += batch.end.offset;
      next = {next.first + 1, 0};
    } else {
      ++next.second;
    }
    const std::uint64_t consumed = batch.consumed;
    appended.records = std::move(batch.records);
    waiting.erase(it);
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
  // What the pass and the readers were still doing is of no use now (a stretch that ended the
  // reading, or an error, left them behind).
  finished = true;
  tickets.stop();
  in_flight.stop();
  scanner.join();
  for (std::thread& t : readers) t.join();
  to_parse.close();
  for (std::thread& t : parsers) t.join();
  out.stretches = stretch_count;
  out.stages.scan = seconds(scan_busy);
  out.stages.decode = seconds(decode_busy);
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
               std::to_string(took) + " s (busy: the pass " + std::to_string(loaded.stages.scan) + " s over " +
               std::to_string(loaded.stretches) + " stretches, decoding " + std::to_string(loaded.stages.decode) +
               " s over " + std::to_string(loaded.readers) + " threads, parsing " +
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
