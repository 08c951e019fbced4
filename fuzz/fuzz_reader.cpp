// Fuzz target: arbitrary bytes as a player's stream, through the decoder, the reader, the record
// parser and a session, the way a connection's bytes travel. The same bytes are also recorded
// into a capture (with string and traits tables kept tiny, so that lookups go back to the bytes) and
// decoded again from it: every way must give the same records.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ingest/CaptureFile.h"
#include "ingest/FLMReader.h"
#include "store/FLMSession.h"
#include "ingest/RecordParser.h"
#include "sys/MemorySource.h"
#include "sys/Log.h"

namespace {

// Hands the input out in uneven pieces so values arrive split, as they do from a socket.
class PieceSource : public sys::MemorySource {
 public:
  using MemorySource::MemorySource;
  std::size_t read_some(std::uint8_t* dst, std::size_t max) override {
    std::size_t n = MemorySource::read_some(dst, std::min(max, std::size_t(1) + (_given * 7919 + 13) % 4096));
    _given += n;
    return n;
  }
  std::size_t given() const { return _given; }

 private:
  std::size_t _given = 0;
};

std::size_t live_received(const PieceSource& s) { return s.given(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* devnull = std::fopen("/dev/null", "w");
  sys::set_log_stream(devnull);
  PieceSource source(data, size);
  store::FLMSession session("0");
  ingest::RecordParser parser;
  ingest::Record record;
  std::vector<std::string> records;
  ingest::FLMReader reader(source, 0, [&](std::string&& json) {
    // Every record a reader sends must parse.
    if (!parser.parse(json, record)) __builtin_trap();
    session.receive_frame_data(record);
    records.push_back(std::move(json));
  });
  auto end = reader.run();
  // Payloads written straight from the bytes must read as the decoded payloads do.
  PieceSource again(data, size);
  std::size_t k = 0;
  ingest::FLMReader plain(
      again, 0,
      [&](std::string&& json) {
        if (k >= records.size() || records[k++] != json) __builtin_trap();
      },
      false);
  if (plain.run() != end || k != records.size()) __builtin_trap();

  // Recorded to a capture, with few strings and traits kept, and decoded from the capture's mapping.
  static const std::string path = "/tmp/lumora-fuzz-capture-" + std::to_string(getpid()) + ".amf";
  std::remove(path.c_str());
  constexpr ingest::Amf3Limits FEW_STRINGS{.kept_strings = 2, .kept_string_bytes = 16, .kept_traits = 2};
  auto same = [&](std::size_t& n) {
    return [&](std::string&& json) {
      if (n >= records.size() || records[n++] != json) __builtin_trap();
    };
  };
  {
    ingest::CaptureFile capture = ingest::CaptureFile::create(path);
    PieceSource live(data, size);
    std::size_t n = 0;
    ingest::FLMReader recorded(live, 0, same(n), true, &capture, FEW_STRINGS);
    if (recorded.run() != end || n != records.size()) __builtin_trap();
    if (capture.size() != live_received(live)) __builtin_trap();
  }
  {
    ingest::CaptureFile opened = ingest::CaptureFile::open(path);
    std::span<const std::uint8_t> kept = opened.view();
    if (kept.size() > size || !std::equal(kept.begin(), kept.end(), data)) __builtin_trap();
    std::size_t n = 0;
    ingest::FLMReader reopened(opened, 0, same(n), true, FEW_STRINGS);
    // A reader that stopped early (an error, a policy request) received no more than the capture
    // holds, and that decodes to the same end.
    if (reopened.run() != end || n != records.size()) __builtin_trap();
  }
  std::remove(path.c_str());
  if (session.frame_count() > 0) {
    store::SampleData tree;
    session.add_samples_to(tree, 0, session.frame_count());
    tree.calc_self_time();
  }
  return 0;
}
