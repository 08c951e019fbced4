#include "app/CaptureLoader.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <thread>
#include <vector>
#include <exception>
#include <optional>
#include <span>

#include "ingest/Amf3Reader.h"
#include "ingest/CaptureFile.h"
#include "ingest/FLMReader.h"
#include "ingest/Record.h"
#include "ingest/RecordParser.h"
#include "sys/Log.h"
#include "sys/Mailbox.h"
#include "views/Util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(100);
// Records handed from the decoding thread to the building one at a time, and batches that may
// wait: enough to keep both busy, little memory (a heavy frame's record is about 7 KB).
constexpr std::size_t BATCH_RECORDS = 256;
constexpr std::size_t BATCHES_AHEAD = 8;
// On the tile, where room is short; the log line says it whole (see start()).
constexpr const char* NOT_A_CAPTURE = "not a Lumora capture";

struct Batch {
  std::vector<std::string> records;
  std::uint64_t consumed = 0;  // bytes of the file decoded when the batch was sent
  bool last = false;
};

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

  // Two stages, as a connection's reader and the interface thread are: one thread decodes the
  // file into the records a live connection gives, in batches; this one parses them and appends
  // them to the session. Each stage takes about half the time of both.
  sys::Mailbox box;
  box.set_capacity(BATCHES_AHEAD);
  ingest::FLMReader::End end = ingest::FLMReader::End::Closed;
  std::thread decoder([&] {
    sys::Thread::set_name("capture-decode");
    Batch batch;
    const ingest::FLMReader* self = nullptr;
    ingest::FLMReader reader(*file, 0, [&](std::string&& json) {
      batch.records.push_back(std::move(json));
      if (batch.records.size() == BATCH_RECORDS) {
        batch.consumed = self->decoder().consumed();
        box.send(std::move(batch));
        batch = Batch{};
      }
    });
    self = &reader;
    end = reader.run();
    batch.consumed = reader.decoder().consumed();
    batch.last = true;
    box.send(std::move(batch));
  });

  ingest::RecordParser parser;
  ingest::Record record;
  store::FLMSession& session = *out.session;
  std::uint64_t records = 0, skipped = 0;
  auto next_progress = Clock::now() + PROGRESS_EVERY;
  for (bool last = false; !last;) {
    std::any message = *box.read(true);
    Batch& batch = *std::any_cast<Batch>(&message);
    for (const std::string& json : batch.records) {
      // Taken in as the interface thread takes a live connection's records.
      ++records;
      if (!parser.parse(json, record)) {
        ++skipped;
        continue;
      }
      try {
        session.receive_frame_data(record);
      } catch (const std::exception&) {
        ++skipped;
      }
    }
    last = batch.last;
    if (progress && out.bytes && Clock::now() >= next_progress) {
      next_progress = Clock::now() + PROGRESS_EVERY;
      progress(double(batch.consumed) / double(out.bytes));
    }
  }
  decoder.join();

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
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (loaded.error.empty())
      sys::log("Opened capture " + path + ": " + std::to_string(loaded.session->frame_count()) + " frames in " +
               std::to_string(seconds) + " s");
    else if (!loaded.detail.empty())
      sys::log(path + " is not a Lumora capture or telemetry stream: " + loaded.detail);
    else
      sys::log("Capture " + path + ": " + loaded.error);
    ui.send(std::move(loaded));
  });
}
