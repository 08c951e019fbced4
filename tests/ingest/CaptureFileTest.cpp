// A connection's capture holds every byte received, decodes (cut anywhere) to the live stream's
// whole frames, and backs the decoder's object table; a failing disk stops only the recording.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ingest/AmfJson.h"
#include "ingest/CaptureFile.h"
#include "ingest/CaptureStretches.h"
#include "ingest/FLMReader.h"
#include "sys/Log.h"
#include "tools/feed/StreamGenerator.h"

using namespace testing_support;
using ingest::CaptureFile;
using ingest::FLMReader;

namespace {

Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Hands its bytes out in uneven pieces, as a socket does: single bytes, odd sizes, large runs.
class OddPieces : public sys::ByteSource {
 public:
  explicit OddPieces(const Bytes& data) : _data(data) {}
  std::size_t read_some(std::uint8_t* dst, std::size_t max) override {
    static constexpr std::size_t PIECES[] = {1, 7, 4093, 65539, 13, 300007, 2};
    std::size_t n = std::min({max, PIECES[_k++ % std::size(PIECES)], _data.size() - _at});
    std::copy_n(_data.data() + _at, n, dst);
    _at += n;
    return n;
  }

 private:
  const Bytes& _data;
  std::size_t _at = 0;
  std::size_t _k = 0;
};

// A heavy player's stream, and where each frame (closed by its .enter) ends in it.
struct Stream {
  Bytes bytes;
  std::vector<std::size_t> frame_ends;
};
Stream heavy_stream(int frames, std::uint64_t seed = 3, bool stack_references = false) {
  feed::FeedProfile profile = feed::FeedProfile::heavy();
  profile.stack_references = stack_references;
  feed::StreamGenerator gen(profile, seed);
  Stream s;
  for (int k = 0; k < frames; ++k) {
    append(s.bytes, gen.next_frame());
    s.frame_ends.push_back(s.bytes.size());
  }
  return s;
}

using Records = std::vector<std::string>;

Records records_of(sys::ByteSource& source, CaptureFile* capture = nullptr, ingest::Amf3Limits limits = {}) {
  Records out;
  FLMReader reader(source, 0, [&](std::string&& r) { out.push_back(std::move(r)); }, true, capture, limits);
  reader.run();
  return out;
}
Records records_of(const Bytes& bytes, ingest::Amf3Limits limits = {}) {
  MemorySource src(bytes);
  return records_of(src, nullptr, limits);
}
Records records_of_capture(const std::string& path, FLMReader::End* end = nullptr) {
  CaptureFile opened = CaptureFile::open(path);
  Records out;
  FLMReader reader(opened, 0, [&](std::string&& r) { out.push_back(std::move(r)); });
  FLMReader::End e = reader.run();
  if (end) *end = e;
  return out;
}

// Empty when `got` equals `want`; else where they first differ, briefly.
std::string difference(const Records& got, const Records& want) {
  for (std::size_t k = 0; k < std::min(got.size(), want.size()); ++k) {
    if (got[k] == want[k]) continue;
    std::size_t at = 0;
    while (at < got[k].size() && at < want[k].size() && got[k][at] == want[k][at]) ++at;
    std::size_t from = at > 60 ? at - 60 : 0;
    return "record " + std::to_string(k) + " differs at " + std::to_string(at) + ": got ..." +
           got[k].substr(from, 120) + "..., want ..." + want[k].substr(from, 120) + "...";
  }
  if (got.size() != want.size())
    return std::to_string(got.size()) + " records instead of " + std::to_string(want.size());
  return "";
}

std::size_t frame_records(const Records& records) {
  std::size_t n = 0;
  for (const auto& r : records) n += r.rfind("{\"session_name\"", 0) != 0;
  return n;
}

// A string table kept small, so that most strings must be found again in the stream's bytes.
constexpr ingest::Amf3Limits TINY_TABLES{.kept_strings = 3, .kept_string_bytes = 64};

}  // namespace

TEST(CaptureFile, HoldsTheBytesReceivedAndDecodesLikeTheLiveStream) {
  TempDir dir;
  Stream s = heavy_stream(300);
  const Records want = records_of(s.bytes);
  ASSERT_EQ(frame_records(want), 300u);  // each frame's closing .enter sends it

  CaptureFile capture = CaptureFile::create(dir.file("live.amf"));
  OddPieces source(s.bytes);
  EXPECT_EQ(difference(records_of(source, &capture), want), "");
  EXPECT_TRUE(capture.recording());
  EXPECT_EQ(capture.size(), s.bytes.size());
  capture.close();
  EXPECT_EQ(file_bytes(dir.file("live.amf")), s.bytes);
  EXPECT_EQ(difference(records_of_capture(dir.file("live.amf")), want), "");

  // A capture is never written over.
  EXPECT_THROW(CaptureFile::create(dir.file("live.amf")), ingest::CaptureError);
}

// Strings beyond the kept ones are found again in the bytes: in memory, in the capture, and in a
// capture opened later, the records stay those of a fully kept table.
TEST(CaptureFile, TablesBeyondTheirLimitsGiveTheSameRecords) {
  TempDir dir;
  Stream s = heavy_stream(120, 11);
  const Records want = records_of(s.bytes);
  EXPECT_EQ(difference(records_of(s.bytes, TINY_TABLES), want), "");
  {
    OddPieces odd(s.bytes);
    EXPECT_EQ(difference(records_of(odd, nullptr, TINY_TABLES), want), "") << "odd pieces in memory";
  }
  CaptureFile capture = CaptureFile::create(dir.file("tiny.amf"));
  OddPieces source(s.bytes);
  EXPECT_EQ(difference(records_of(source, &capture, TINY_TABLES), want), "");
  capture.close();
  CaptureFile opened = CaptureFile::open(dir.file("tiny.amf"));
  Records again;
  FLMReader reader(opened, 0, [&](std::string&& r) { again.push_back(std::move(r)); }, true, TINY_TABLES);
  reader.run();
  EXPECT_EQ(difference(again, want), "");
}

// However a capture is cut (inside a string, a vector, a value's header, between values), it
// decodes to exactly the whole frames that arrived before the cut.
TEST(CaptureFile, CutAnywhereDecodesToTheWholeFrames) {
  TempDir dir;
  Stream s = heavy_stream(200, 5);
  const std::string path = dir.file("cut.amf");
  {
    CaptureFile capture = CaptureFile::create(path);
    MemorySource src(s.bytes, 5000);
    ASSERT_EQ(frame_records(records_of(src, &capture)), 200u);
  }
  const Records live = records_of(s.bytes);
  // Every cut within the first frames (each byte of them), and cuts at random all over; taken
  // from long to short, as the file is cut shorter each time.
  std::vector<std::size_t> cuts;
  for (std::size_t c = 1; c <= s.frame_ends[1] + 40; ++c) cuts.push_back(c);
  std::mt19937_64 random(42);
  for (int k = 0; k < 80; ++k) cuts.push_back(1 + random() % (s.bytes.size() - 1));
  std::sort(cuts.begin(), cuts.end(), std::greater<>());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (std::size_t cut : cuts) {
    std::filesystem::resize_file(path, cut);  // cuts go from long to short
    Records got = records_of_capture(path);
    std::size_t frames = std::upper_bound(s.frame_ends.begin(), s.frame_ends.end(), cut) - s.frame_ends.begin();
    ASSERT_LE(got.size(), live.size()) << "cut at " << cut;
    ASSERT_EQ(difference(got, Records(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(got.size()))), "")
        << "cut at " << cut;
    ASSERT_EQ(frame_records(got), frames) << "cut at " << cut;
  }
}

// A file size limit (as a full disk would) stops the recording: the reason is reported once,
// what was written stays, and the live stream decodes on from memory to the same records, its
// references reaching back across the point where recording stopped.
TEST(CaptureFile, WriteErrorStopsRecordingAndDecodingGoesOn) {
  TempDir dir;
  Stream s = heavy_stream(300, 9);
  const Records want = records_of(s.bytes);
  const std::string path = dir.file("limited.amf");
  CaptureFile capture = CaptureFile::create(path);  // also ignores SIGXFSZ
  std::vector<std::string> reported;
  capture.on_failure([&](const std::string& reason) { reported.push_back(reason); });

  const rlim_t LIMIT = 200 * 1024;
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit limited = old;
  limited.rlim_cur = LIMIT;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  OddPieces source(s.bytes);
  Records got = records_of(source, &capture, TINY_TABLES);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_EQ(difference(got, want), "");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find(path), std::string::npos) << reported[0];
  EXPECT_NE(reported[0].find(std::strerror(EFBIG)), std::string::npos) << reported[0];
  EXPECT_FALSE(capture.recording());
  EXPECT_EQ(capture.error(), reported[0]);
  EXPECT_EQ(capture.written(), LIMIT);  // what was received beyond it was kept in memory instead
  EXPECT_FALSE(capture.append(s.bytes.data(), 1));
  Bytes kept = file_bytes(path);
  ASSERT_EQ(kept.size(), LIMIT);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), s.bytes.begin()));
}

// Whatever a file holds, opening and decoding it ends with a clear error or a clean end.
TEST(CaptureFile, FilesThatAreNoCaptureEndCleanly) {
  TempDir dir;
  std::FILE* log = std::tmpfile();
  sys::set_log_stream(log);
  std::mt19937 random(7);
  Bytes noise(1 << 16);
  for (auto& b : noise) b = static_cast<std::uint8_t>(random());
  Bytes jpeg = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00});
  jpeg.resize(4096, 0x55);
  struct Case {
    const char* name;
    Bytes content;
    FLMReader::End end;
  } cases[] = {
      {"noise.amf", noise, FLMReader::End::Failed},
      {"picture.jpg", jpeg, FLMReader::End::Failed},
      {"empty.amf", {}, FLMReader::End::Closed},
  };
  for (const Case& c : cases) {
    write_file(dir.file(c.name), c.content);
    FLMReader::End end{};
    Records records = records_of_capture(dir.file(c.name), &end);
    EXPECT_EQ(end, c.end) << c.name;
    EXPECT_TRUE(records.empty()) << c.name;
  }
  std::fflush(log);
  std::rewind(log);
  std::string logged(1 << 16, '\0');
  logged.resize(std::fread(logged.data(), 1, logged.size(), log));
  sys::set_log_stream(stderr);
  std::fclose(log);
  EXPECT_NE(logged.find("Not supported or wrong amf type-marker: 255"), std::string::npos) << logged;

  // A FIFO named like a capture (in the capture folder, say) says so at once: opening it must
  // not wait for a writer that never comes.
  ASSERT_EQ(mkfifo(dir.file("pipe.amf").c_str(), 0600), 0);
  for (const std::string& path : {dir.file("missing.amf"), dir.file(""), dir.file("pipe.amf")}) {
    auto opened = std::async(std::launch::async, [path] {
      try {
        CaptureFile::open(path);
        return std::string("opened");
      } catch (const ingest::CaptureError& e) {
        return std::string(e.what());
      }
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready) << path << " hangs";
    const std::string what = opened.get();
    EXPECT_NE(what.find("cannot open the capture '" + path + "'"), std::string::npos) << what;
  }
}

// A scan cuts a capture into stretches of whole frames; a reader resumed at a stretch's start
// decodes every value of it as the reader of the whole file does, whatever the values refer back
// to (call stacks sent again as references to values stretches back, strings and traits defined
// in the first frame), also with tables kept too small to hold them.
TEST(CaptureFile, ReadersResumedWhereTheScanCutsDecodeAsTheWholeReader) {
  struct NoPassing : ingest::JsonMemberSink {
    ingest::JsonText* json_target(const amf::Member*, std::uint32_t, bool*) override { return nullptr; }
  } no_passing;
  TempDir dir;
  const Stream s = heavy_stream(400, 5, true);
  write_file(dir.file("refs.amf"), s.bytes);
  const CaptureFile opened = CaptureFile::open(dir.file("refs.amf"));
  struct Case {
    const char* what;
    ingest::Amf3Limits limits;
  } cases[] = {
      {"tables kept whole", {}},
      {"strings found again", TINY_TABLES},
      {"traits found again", {.kept_traits = 1}},
  };
  for (const Case& c : cases) {
    ingest::Amf3Reader whole(opened, c.limits);
    whole.pass_through(FLMReader::PAYLOAD_MEMBER, &no_passing);
    std::vector<std::pair<std::uint64_t, std::string>> want;  // where each value starts, and it
    try {
      for (;;) {
        const std::uint64_t at = whole.consumed();
        want.emplace_back(at, ingest::to_text(whole.read()));
      }
    } catch (const amf::EndOfStream&) {
    }
    ASSERT_GT(whole.object_count(), 10000u) << c.what;

    ingest::CaptureStretches cuts(opened, 8 * 1024, nullptr, c.limits);
    std::size_t k = 0, stretches = 0;
    while (std::optional<ingest::CaptureStretch> stretch = cuts.next()) {
      ++stretches;
      ingest::Amf3Reader resumed(opened, stretch->from, c.limits);
      resumed.pass_through(FLMReader::PAYLOAD_MEMBER, &no_passing);
      ASSERT_LT(k, want.size()) << c.what;
      ASSERT_EQ(stretch->from.at(), want[k].first) << c.what << ": stretch " << stretch->index;
      while (resumed.consumed() < stretch->until) {
        ASSERT_LT(k, want.size()) << c.what;
        ASSERT_EQ(ingest::to_text(resumed.read()), want[k].second)
            << c.what << ": value " << k << " in stretch " << stretch->index;
        ++k;
      }
      EXPECT_EQ(resumed.consumed(), stretch->until) << c.what;
      EXPECT_EQ(stretch->last, stretch->until == s.bytes.size()) << c.what;
    }
    EXPECT_EQ(k, want.size()) << c.what;
    EXPECT_GT(stretches, 50u) << c.what;
  }
}
