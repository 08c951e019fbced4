// Counts in a value's header are checked against the bytes there are before anything is made for
// them: a header that claims a million elements and is followed by a few bytes costs nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TestSupport.h"
#include "ingest/Amf3Reader.h"
#include "ingest/CaptureFile.h"

using namespace testing_support;
using ingest::Amf3Reader;

namespace {

constexpr std::uint32_t CLAIMED = 1u << 20;  // elements a header claims: within the decoder's limit

struct Case {
  const char* what;
  Bytes value;  // a header claiming CLAIMED elements, then far fewer bytes
};

std::vector<Case> cases() {
  const Bytes few = bytes({0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x01, 0x01});
  auto with = [&](Bytes head) {
    append(head, few);
    return head;
  };
  Bytes count = u29(CLAIMED << 1 | 1);
  Bytes array = bytes({0x09});
  append(array, count);
  array.push_back(0x01);  // no named members
  Bytes named = bytes({0x09});
  append(named, count);
  append(named, bytes({0x03, 'k', 0x04, 0x07, 0x01}));  // one named member, then the dense part
  Bytes objects = bytes({0x10});
  append(objects, count);
  append(objects, bytes({0x00, 0x01}));  // not fixed, no type name
  Bytes ints = bytes({0x0D});
  append(ints, count);
  ints.push_back(0x00);
  Bytes uints = bytes({0x0E});
  append(uints, count);
  uints.push_back(0x00);
  Bytes doubles = bytes({0x0F});
  append(doubles, count);
  doubles.push_back(0x00);
  Bytes traits = bytes({0x0A});
  append(traits, u29(CLAIMED << 4 | 0x03));  // inline sealed traits
  traits.push_back(0x01);                    // anonymous class
  return {{"array", with(array)},
          {"array after a named member", with(named)},
          {"vector of objects", with(objects)},
          {"vector of int", with(ints)},
          {"vector of uint", with(uints)},
          {"vector of Number", with(doubles)},
          {"object of sealed traits", with(traits)}};
}

// What reading the one value ended with: "EOF" when the stream ended inside it.
std::string outcome(Amf3Reader& r) {
  try {
    r.read();
  } catch (const amf::EndOfStream&) {
    return "EOF";
  } catch (const amf::Error& e) {
    return std::string("error: ") + e.what();
  }
  return "a value";
}

}  // namespace

TEST(DecoderBounds, CountsBeyondTheBytesLeftCostNothing) {
  for (const Case& c : cases()) {
    // Received in pieces, as from a socket: the decoder waits for bytes that never come.
    for (std::size_t piece : {std::size_t(3), std::size_t(1) << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", in pieces of " + std::to_string(piece));
      MemorySource src(c.value, piece);
      Amf3Reader r(src);
      EXPECT_EQ(outcome(r), "EOF");
      EXPECT_LT(r.retained_bytes(), 512u * 1024);
    }
  }
}

TEST(DecoderBounds, CountsBeyondTheEndOfACaptureCostNothing) {
  TempDir dir;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    std::string path = dir.file(std::string(c.what) + ".amf");
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(c.value.data()), std::streamsize(c.value.size()));
    }
    ingest::CaptureFile capture = ingest::CaptureFile::open(path);
    Amf3Reader r(capture);
    EXPECT_EQ(outcome(r), "EOF");
    EXPECT_LT(r.retained_bytes(), 512u * 1024);
  }
}
