// Streams of more than a gigabyte through a recording decoder: references at the end of a long
// heavy stream reach its first objects (checked against an independent decoder), and a stream of
// distinct top-level strings, which is valid AMF3 but no telemetry, keeps anonymous memory small.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../tools/CheckDecoder.h"
#include "TestSupport.h"
#include "ingest/Amf3Reader.h"
#include "ingest/CaptureFile.h"
#include "sys/ProcessMemory.h"
#include "tools/feed/StreamGenerator.h"

using namespace testing_support;
using ingest::Amf3Reader;
using ingest::CaptureFile;

namespace {

constexpr std::uint64_t GIB = std::uint64_t(1) << 30;

using sys::rss_anon_bytes;

// Bytes made piece by piece as the decoder asks for them: a head, then whatever `more` makes
// until `total` bytes have gone out, then a tail.
class MadeSource : public sys::ByteSource {
 public:
  MadeSource(Bytes head, std::function<void(Bytes&)> more, std::uint64_t total, Bytes tail)
      : _piece(std::move(head)), _more(std::move(more)), _total(total), _tail(std::move(tail)) {}
  std::size_t read_some(std::uint8_t* dst, std::size_t max) override {
    while (_at == _piece.size()) {
      if (_tail_sent) return 0;
      _piece.clear();
      _at = 0;
      if (_sent < _total) {
        _more(_piece);
      } else {
        _piece = _tail;
        _tail_sent = true;
      }
    }
    std::size_t n = std::min(max, _piece.size() - _at);
    std::copy_n(_piece.data() + _at, n, dst);
    _at += n;
    _sent += n;
    return n;
  }
  std::uint64_t sent() const { return _sent; }

 private:
  Bytes _piece;
  std::function<void(Bytes&)> _more;
  std::uint64_t _total;
  Bytes _tail;
  std::size_t _at = 0;
  std::uint64_t _sent = 0;
  bool _tail_sent = false;
};

// One text form for a value of either decoder: kinds told apart, map members sorted by name.
std::string canon(const amf::Value& v) {
  char buf[64];
  switch (v.kind) {
    case amf::Kind::Null: return "n";
    case amf::Kind::Bool: return v.b ? "T" : "F";
    case amf::Kind::Int: return "i" + std::to_string(v.i);
    case amf::Kind::Double: std::snprintf(buf, sizeof buf, "d%a", v.d); return buf;
    case amf::Kind::Date: std::snprintf(buf, sizeof buf, "D%a", v.d); return buf;
    case amf::Kind::Text: return "s" + std::string(v.as_text());
    case amf::Kind::Bytes: return "b" + std::string(reinterpret_cast<const char*>(v.bytes), v.size);
    case amf::Kind::List: {
      std::string out = "[";
      for (const amf::Value& item : v) out += canon(item) + ",";
      return out + "]";
    }
    case amf::Kind::Map: {
      std::map<std::string, std::string> members;
      for (std::uint32_t k = 0; k < v.size; ++k) members[std::string(v.members[k].key)] = canon(v.members[k].value);
      std::string out = "{";
      for (auto& [key, value] : members) out += key + "=" + value + ";";
      return out + "}";
    }
  }
  return "?";
}
std::string canon(const feedtest::CheckValue& v) {
  using K = feedtest::CheckValue::Kind;
  char buf[64];
  switch (v.kind) {
    case K::NUL: return "n";
    case K::BOOL: return v.i ? "T" : "F";
    case K::INT: return "i" + std::to_string(v.i);
    case K::DOUBLE: std::snprintf(buf, sizeof buf, "d%a", v.d); return buf;
    case K::DATE: std::snprintf(buf, sizeof buf, "D%a", v.d); return buf;
    case K::TEXT: return "s" + v.text;
    case K::BYTES: return "b" + v.text;
    case K::LIST: {
      std::string out = "[";
      for (const auto& item : v.list) out += canon(item) + ",";
      return out + "]";
    }
    case K::MAP: {
      std::string out = "{";
      for (auto& [key, value] : v.map) out += key + "=" + canon(value) + ";";
      return out + "}";
    }
  }
  return "?";
}

const std::string TAIL_BEGINS = "the tail begins";

// Reads values until the text TAIL_BEGINS, then returns the canonical forms of the rest.
std::vector<std::string> tail_of(Amf3Reader& reader) {
  for (;;) {
    const amf::Value& v = reader.read();
    if (v.kind == amf::Kind::Text && v.as_text() == TAIL_BEGINS) break;
  }
  std::vector<std::string> tail;
  try {
    for (;;) tail.push_back(canon(reader.read()));
  } catch (const amf::EndOfStream&) {
  }
  return tail;
}

}  // namespace

TEST(LongCapture, ReferencesLateInAGigabyteStreamResolveToItsFirstObjects) {
#if defined(__SANITIZE_ADDRESS__)
  // A gigabyte through the sanitizers takes many minutes; the normal build runs it, and the
  // sanitizer build covers the same paths with the smaller capture tests and the fuzz run.
  GTEST_SKIP() << "a gigabyte stream: run in the normal build";
#endif
  TempDir dir;
  feed::StreamGenerator gen(feed::FeedProfile::heavy(), 21);
  Bytes early;
  for (int k = 0; k < 200; ++k) append(early, gen.next_frame());
  // The sentinel, then a reference to every 7th object of the early frames.
  Bytes tail = bytes({0x06});
  append(tail, u29(std::uint32_t(TAIL_BEGINS.size()) << 1 | 1));
  append(tail, TAIL_BEGINS);
  std::size_t early_objects;
  {
    feedtest::CheckDecoder check(early);
    while (!check.at_end()) check.read();
    early_objects = check.objects();
  }
  ASSERT_GT(early_objects, 10000u);
  for (std::uint32_t index = 0; index < early_objects; index += 7) {
    tail.push_back(0x0A);
    append(tail, u29(index << 1));
  }
  // What an independent decoder makes of the references, with the stream's middle left out
  // (it only adds later objects).
  std::vector<std::string> want;
  {
    Bytes head_and_tail = early;
    append(head_and_tail, tail);
    feedtest::CheckDecoder check(head_and_tail);
    while (check.position() < early.size()) check.read();
    check.read();  // the sentinel
    while (!check.at_end()) want.push_back(canon(check.read()));
  }

  const std::string path = dir.file("long.amf");
  {
    CaptureFile capture = CaptureFile::create(path);
    MadeSource source(early, [&](Bytes& b) { b = gen.next_frame(); }, GIB + GIB / 16, tail);
    Amf3Reader reader(source, &capture);
    EXPECT_EQ(tail_of(reader), want);
    EXPECT_GT(capture.size(), GIB);
    EXPECT_TRUE(capture.recording()) << capture.error();
    // The object table lives in the capture: the decoder holds its index and buffers only.
    EXPECT_LT(reader.retained_bytes(), std::size_t(32) << 20);
  }
  // The same from the capture opened later, decoded straight from its mapping.
  CaptureFile opened = CaptureFile::open(path);
  Amf3Reader again(opened);
  EXPECT_EQ(tail_of(again), want);
}

TEST(LongCapture, DistinctTopLevelStringsKeepAnonymousMemorySmall) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's own bookkeeping is anonymous memory: measured in the normal build";
#endif
  TempDir dir;
  std::uint64_t made = 0;
  auto text_of = [](std::uint64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "distinct-%012llu", static_cast<unsigned long long>(n));
    return std::string(buf);
  };
  auto more = [&](Bytes& b) {
    for (int k = 0; k < 4096; ++k) {
      std::string s = text_of(made++);
      b.push_back(0x06);
      append(b, u29(std::uint32_t(s.size()) << 1 | 1));
      append(b, s);
    }
  };
  // At the end, references to the first string, one kept, and strings far beyond the kept ones.
  const std::vector<std::uint32_t> probes = {0, 12345, 5000000, 40000000};
  Bytes tail = bytes({0x06});
  append(tail, u29(std::uint32_t(TAIL_BEGINS.size()) << 1 | 1));
  append(tail, TAIL_BEGINS);
  for (std::uint32_t index : probes) {
    tail.push_back(0x06);
    append(tail, u29(index << 1));
  }

  CaptureFile capture = CaptureFile::create(dir.file("strings.amf"));
  MadeSource source({}, more, GIB, tail);
  malloc_trim(0);  // what earlier tests freed must not hide what this one takes
  const std::size_t before = rss_anon_bytes();
  std::size_t peak = before;
  Amf3Reader reader(source, &capture);
  std::uint64_t values = 0;
  for (;;) {
    const amf::Value& v = reader.read();
    if (++values % (1 << 20) == 0) peak = std::max(peak, rss_anon_bytes());
    if (v.kind == amf::Kind::Text && v.as_text() == TAIL_BEGINS) break;
  }
  for (std::uint32_t index : probes) EXPECT_EQ(reader.read().as_text(), text_of(index));
  EXPECT_THROW(reader.read(), amf::EndOfStream);
  peak = std::max(peak, rss_anon_bytes());
  EXPECT_GT(made, probes.back());
  EXPECT_EQ(reader.string_count(), made + 1);
  EXPECT_GT(capture.size(), GIB);
  // Well under what the stream holds: the kept strings (32 MiB and their index), the index of
  // checkpoints and the buffers.
  EXPECT_LT(peak - before, std::size_t(150) << 20) << "before " << before << ", peak " << peak;
  EXPECT_LT(reader.retained_bytes(), std::size_t(150) << 20);
  std::printf("anonymous memory grew by %.1f MB (decoder: %.1f MB) over %.2f GB of distinct strings\n",
              (peak - before) / 1e6, reader.retained_bytes() / 1e6, capture.size() / 1e9);
}
