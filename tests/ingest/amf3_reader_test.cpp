#include "ingest/Amf3Reader.h"
#include "ingest/JsonText.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport.h"

using namespace testing_support;
using ingest::Amf3Reader;

namespace {

std::string error_of(const Bytes& stream, int values_before = 0) {
  MemorySource src(stream);
  Amf3Reader r(src);
  try {
    for (int k = 0; k <= values_before; ++k) r.read();
  } catch (const amf::EndOfStream&) {
    return "EOF";
  } catch (const amf::Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Amf3Reader, Integers) {
  struct Case {
    Bytes in;
    std::int32_t want;
  } cases[] = {
      {bytes({0x04, 0x7F}), 127},
      {bytes({0x04, 0x81, 0x00}), 128},
      {bytes({0x04, 0xFF, 0xFF, 0xFF, 0xFF}), -1},
      {bytes({0x04, 0xBF, 0xFF, 0xFF, 0xFF}), 268435455},
      {bytes({0x04, 0xC0, 0x80, 0x80, 0x00}), -268435456},
  };
  for (auto& c : cases) {
    MemorySource src(c.in);
    Amf3Reader r(src);
    const amf::Value& v = r.read();
    EXPECT_EQ(v.kind, amf::Kind::Int);
    EXPECT_EQ(v.i, c.want);
  }
}

TEST(Amf3Reader, StringsAndTheirReferences) {
  Bytes s = bytes({0x06, 0x07, 'a', 'b', 'c', 0x06, 0x00, 0x06, 0x01});
  MemorySource src(s);
  Amf3Reader r(src);
  EXPECT_EQ(r.read().as_text(), "abc");
  EXPECT_EQ(r.string_count(), 1u);
  EXPECT_EQ(r.read().as_text(), "abc");
  const amf::Value& empty = r.read();
  EXPECT_TRUE(empty.is_text());
  EXPECT_EQ(empty.size, 0u);
  EXPECT_EQ(r.string_count(), 1u);

  EXPECT_EQ(error_of(bytes({0x06, 0x02})), "Undefined String reference");
}

TEST(Amf3Reader, ArraysObjectsAndReferences) {
  Bytes s = bytes({0x09, 0x05, 0x01, 0x04, 0x01, 0x04, 0x02, 0x09, 0x00});
  // An object with inline traits: no class name, sealed member a, dynamic member b.
  append(s, bytes({0x0A, 0x1B, 0x01, 0x03, 'a', 0x04, 0x05, 0x03, 'b', 0x06, 0x03, 'x', 0x01}));
  // A second object of the same traits, by reference, with no dynamic members.
  append(s, bytes({0x0A, 0x01, 0x04, 0x09, 0x01}));
  MemorySource src(s);
  Amf3Reader r(src);
  for (int k = 0; k < 2; ++k) {
    const amf::Value& list = r.read();
    ASSERT_TRUE(list.is_list());
    ASSERT_EQ(list.size, 2u);
    EXPECT_EQ(list.items[0].i, 1);
    EXPECT_EQ(list.items[1].i, 2);
  }
  const amf::Value& obj = r.read();
  ASSERT_TRUE(obj.is_map());
  EXPECT_EQ(obj.get("a")->i, 5);
  EXPECT_EQ(obj.get("b")->as_text(), "x");
  EXPECT_EQ(r.class_def_count(), 1u);
  const amf::Value& again = r.read();
  EXPECT_EQ(again.get("a")->i, 9);
  EXPECT_EQ(again.get("b"), nullptr);
}

TEST(Amf3Reader, Vectors) {
  Bytes s = bytes({0x0D, 0x05, 0x00, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF});
  append(s, bytes({0x0E, 0x03, 0x00, 0x80, 0, 0, 0}));
  append(s, bytes({0x0F, 0x03, 0x00, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));                  // (1.5)
  append(s, bytes({0x10, 0x05, 0x00, 0x07, 'O', 'b', 'j', 0x04, 0x07, 0x06, 0x03, 'z'}));  // (7, "z")
  append(s, bytes({0x0D, 0x01, 0x00}));
  MemorySource src(s);
  Amf3Reader r(src);
  const amf::Value& ints = r.read();
  ASSERT_EQ(ints.size, 2u);
  EXPECT_EQ(ints.items[0].i, 1);
  EXPECT_EQ(ints.items[1].i, -1);
  EXPECT_EQ(r.read().items[0].i, -2147483647 - 1);
  const amf::Value& doubles = r.read();
  EXPECT_EQ(doubles.items[0].kind, amf::Kind::Double);
  EXPECT_EQ(doubles.items[0].d, 1.5);
  const amf::Value& objects = r.read();
  ASSERT_EQ(objects.size, 2u);
  EXPECT_EQ(objects.items[0].i, 7);
  EXPECT_EQ(objects.items[1].as_text(), "z");
  EXPECT_EQ(r.read().size, 0u);
}

TEST(Amf3Reader, UnsupportedMarkersNameTheMarker) {
  MemorySource src(bytes({'<', 'p', 'o', 'l'}));
  Amf3Reader r(src);
  try {
    r.read();
    FAIL();
  } catch (const amf::Error& e) {
    EXPECT_STREQ(e.what(), "Not supported or wrong amf type-marker: 60");
  }
  EXPECT_TRUE(r.skip_through_zero() == false);  // the request never ended with its zero byte
  for (int marker : {0x07, 0x0B, 0x11, 0xFF})
    EXPECT_EQ(error_of(bytes({marker, 0x01})), "Not supported or wrong amf type-marker: " + std::to_string(marker));
  EXPECT_EQ(error_of(bytes({0x0A, 0x07, 0x01})), "Error! TODO: how to handle externalizable objects?");
  EXPECT_EQ(error_of(bytes({0x0A, 0x05})), "Undefined traits reference");
}

// Values arrive in pieces: one byte at a time gives the same values as all at once.
TEST(Amf3Reader, ValuesArrivingInPieces) {
  Bytes s = bytes({0x0A, 0x1B, 0x01, 0x03, 'a', 0x04, 0x05, 0x03, 'b', 0x06, 0x03, 'x', 0x01});
  append(s, bytes({0x0A, 0x01, 0x06, 0x04, 0x02, 0x06, 0x04, 0x01}));  // a and b both "x", by reference
  append(s, bytes({0x0A, 0x00}));                                // the first object again
  append(s, bytes({0x0D, 0x05, 0x00, 0, 0, 0, 1, 0, 0, 0, 2}));
  for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(1000)}) {
    MemorySource src(s, piece);
    Amf3Reader r(src);
    EXPECT_EQ(r.read().get("b")->as_text(), "x");
    const amf::Value& second = r.read();
    EXPECT_EQ(second.get("a")->as_text(), "x");
    EXPECT_EQ(second.get("b")->as_text(), "x");
    EXPECT_EQ(r.read().get("a")->i, 5);
    EXPECT_EQ(r.read().items[1].i, 2);
    EXPECT_EQ(r.string_count(), 3u);
    EXPECT_EQ(r.class_def_count(), 1u);
    EXPECT_THROW(r.read(), amf::EndOfStream);
  }
}

// A byte array takes an object-table slot: the reference after it must find the object.
TEST(Amf3Reader, ByteArraysShareTheObjectTable) {
  Bytes s = bytes({0x0C, 0x07, 'a', 0, 'b'});
  append(s, bytes({0x0A, 0x0B, 0x01, 0x03, 'v', 0x04, 0x2A, 0x01}));  // {v: 42}: object 1
  append(s, bytes({0x0A, 0x02}));                                     // object 1 again
  append(s, bytes({0x0C, 0x00}));                                     // the byte array again
  append(s, bytes({0x0C, 0x01, 0x0A, 0x06}));                         // an empty byte array takes slot 2
  MemorySource src(s);
  Amf3Reader r(src);
  EXPECT_EQ(r.read().kind, amf::Kind::Bytes);
  EXPECT_EQ(r.read().get("v")->i, 42);
  EXPECT_EQ(r.read().get("v")->i, 42);
  const amf::Value& again = r.read();
  ASSERT_EQ(again.kind, amf::Kind::Bytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(again.bytes), again.size), std::string("a\0b", 3));
  EXPECT_EQ(r.read().size, 0u);
  EXPECT_EQ(r.read().kind, amf::Kind::Null);  // slot 3 was never filled
  EXPECT_EQ(error_of(bytes({0x0C, 0x02})), "Undefined String reference");
}

// Named members of an array are read (so the stream stays in step) and dropped.
TEST(Amf3Reader, ArrayWithNamedMembersStaysInStep) {
  Bytes s = bytes({0x09, 0x03, 0x03, 'k', 0x06, 0x03, 'v', 0x01, 0x04, 0x07, 0x04, 0x08});
  MemorySource src(s);
  Amf3Reader r(src);
  const amf::Value& list = r.read();
  ASSERT_EQ(list.size, 1u);
  EXPECT_EQ(list.items[0].i, 7);
  EXPECT_EQ(r.read().i, 8);
}

TEST(Amf3Reader, DatesAndTheirReferences) {
  Bytes s = bytes({0x08, 0x01, 0x42, 0x71, 0x1B, 0x3D, 0x6B, 0x00, 0x00, 0x00, 0x08, 0x00});
  MemorySource src(s);
  Amf3Reader r(src);
  const amf::Value& d = r.read();
  EXPECT_EQ(d.kind, amf::Kind::Date);
  double ms = d.d;
  EXPECT_GT(ms, 1e12);
  const amf::Value& again = r.read();
  EXPECT_EQ(again.kind, amf::Kind::Date);
  EXPECT_EQ(again.d, ms);
}

// Hostile streams end with an error and never with unbounded work or memory.
TEST(Amf3Reader, HostileValues) {
  // An object that contains itself.
  EXPECT_NE(error_of(bytes({0x0A, 0x0B, 0x01, 0x03, 'a', 0x0A, 0x00, 0x01})).find("contains itself"),
            std::string::npos);
  // An array that contains itself holds a placeholder (null) there.
  {
    MemorySource src(bytes({0x09, 0x03, 0x01, 0x09, 0x00}));
    Amf3Reader r(src);
    const amf::Value& v = r.read();
    ASSERT_EQ(v.size, 1u);
    EXPECT_TRUE(v.items[0].is_null());
  }
  // Nesting without bound.
  Bytes deep;
  for (int k = 0; k < 200; ++k) append(deep, bytes({0x09, 0x03, 0x01}));
  EXPECT_NE(error_of(deep).find("nested deeper"), std::string::npos);
  // References that double at every level would expand to 2^40 elements.
  Bytes bomb = bytes({0x09, 0x05, 0x01, 0x04, 0x01, 0x04, 0x02});
  for (std::uint32_t k = 0; k < 40; ++k) {
    Bytes ref = u29(k << 1);
    append(bomb, bytes({0x09, 0x05, 0x01, 0x09}));
    append(bomb, ref);
    append(bomb, bytes({0x09}));
    append(bomb, ref);
  }
  EXPECT_NE(error_of(bomb, 40).find("more than"), std::string::npos);
  // A length that claims far more than arrives: the stream ends, memory stays small.
  {
    Bytes s = bytes({0x06});
    append(s, u29((50u << 20) << 1 | 1));
    append(s, "only a few bytes");
    MemorySource src(s, 7);
    Amf3Reader r(src);
    EXPECT_THROW(r.read(), amf::EndOfStream);
    EXPECT_LT(r.retained_bytes(), 512u * 1024);
  }
  Bytes huge = bytes({0x0C});
  append(huge, u29((100u << 20) << 1 | 1));
  EXPECT_NE(error_of(huge).find("larger than"), std::string::npos);
  Bytes many = bytes({0x0D});
  append(many, u29((100u << 20) << 1 | 1));
  append(many, bytes({0x00}));
  EXPECT_NE(error_of(many).find("larger than"), std::string::npos) << error_of(many);
}

TEST(Amf3Reader, StreamEndingInsideAValue) {
  Bytes s = bytes({0x04, 0x05, 0x0A, 0x0B, 0x01, 0x03, 'a'});
  MemorySource src(s, 2);
  Amf3Reader r(src);
  EXPECT_EQ(r.read().i, 5);
  EXPECT_THROW(r.read(), amf::EndOfStream);
}

// References reach back across the whole stream: many messages, archive chunks and checkpoints.
TEST(Amf3Reader, ReferencesToLongAgoObjects) {
  const std::uint32_t N = 60000;
  Bytes s;
  for (std::uint32_t k = 0; k < N; ++k) {
    // {v: k, w: [k]} with traits defined once; objects 2k, arrays 2k+1.
    append(s, k == 0 ? bytes({0x0A, 0x23, 0x01, 0x03, 'v', 0x03, 'w'}) : bytes({0x0A, 0x01}));
    append(s, bytes({0x04}));
    append(s, u29(k));
    append(s, bytes({0x09, 0x03, 0x01, 0x04}));
    append(s, u29(k));
  }
  std::uint32_t probes[] = {0, 1, 7, 8, 9, 4095, 20000, 33333, N - 1};
  for (std::uint32_t k : probes) {
    append(s, bytes({0x0A}));
    append(s, u29((2 * k) << 1));
    append(s, bytes({0x09}));
    append(s, u29((2 * k + 1) << 1));
  }
  MemorySource src(s, 4096);
  Amf3Reader r(src);
  for (std::uint32_t k = 0; k < N; ++k) ASSERT_EQ(r.read().get("v")->i, std::int32_t(k));
  EXPECT_EQ(r.object_count(), 2u * N);
  for (std::uint32_t k : probes) {
    const amf::Value& o = r.read();
    ASSERT_TRUE(o.is_map()) << k;
    EXPECT_EQ(o.get("v")->i, std::int32_t(k));
    EXPECT_EQ(o.get("w")->items[0].i, std::int32_t(k));
    const amf::Value& a = r.read();
    ASSERT_TRUE(a.is_list()) << k;
    EXPECT_EQ(a.items[0].i, std::int32_t(k));
  }
  // The table holds bytes, not decoded copies: well under what the stream itself took.
  EXPECT_LT(r.retained_bytes(), s.size() + 512 * 1024);
}

// Table texts are written to JSON from their stored form; texts that need escaping, and texts
// read inline again while a reference is replayed, take the scanning path. Both must agree.
TEST(Amf3Reader, JsonOfDecodedValuesWhateverPathTheirTextsTake) {
  // Object 0: sealed members "q\"k" and "type", dynamic member "dyn"; all texts inline.
  Bytes s = bytes({0x0A, 0x2B, 0x01, 0x07, 'q', '"', 'k', 0x09, 't', 'y', 'p', 'e'});
  append(s, bytes({0x06, 0x05, 'a', '\\', 0x06, 0x0D, '[', 'c', 'l', 'a', 's', 's'}));
  append(s, bytes({0x07, 'd', 'y', 'n', 0x06, 0x03, 0xC3, 0x01}));  // "\xC3" is no valid UTF-8
  // Object 1: same traits by reference, texts by reference, dynamic "dyn" repeated (last wins).
  append(s, bytes({0x0A, 0x01, 0x06, 0x06, 0x06, 0x08, 0x08, 0x06, 0x02, 0x08, 0x06, 0x00, 0x01}));
  // A list holding object 0 by reference: decoded again from its stored bytes.
  append(s, bytes({0x09, 0x03, 0x01, 0x0A, 0x00}));
  MemorySource src(s);
  Amf3Reader r(src);
  auto json = [](const amf::Value& v) {
    ingest::JsonText out;
    out.value(v);
    return out.str();
  };
  const std::string first = "{\"q\\\"k\":\"a\\\\\",\"type\":\"[class\",\"dyn\":\"\xEF\xBF\xBD\"}";
  EXPECT_EQ(json(r.read()), first);
  EXPECT_EQ(json(r.read()), R"({"q\"k":"[class","type":"dyn","dyn":"q\"k"})");
  EXPECT_EQ(json(r.read()), "[" + first + "]");
}

// Past the kept strings, texts are found again in the stream's bytes: in the value that brought
// them and in later ones.
TEST(Amf3Reader, TablesBeyondTheirLimits) {
  const ingest::Amf3Limits one_string{.kept_strings = 1};
  // ["a", "bc", <string 1>], then <string 1>, <string 0>, and a reference to the list.
  Bytes s = bytes({0x09, 0x07, 0x01, 0x06, 0x03, 'a', 0x06, 0x05, 'b', 'c', 0x06, 0x02});
  append(s, bytes({0x06, 0x02, 0x06, 0x00, 0x09, 0x00}));
  for (std::size_t piece : {std::size_t(1), std::size_t(1000)}) {
    MemorySource src(s, piece);
    Amf3Reader r(src, nullptr, one_string);
    const amf::Value& list = r.read();
    ASSERT_EQ(list.size, 3u);
    EXPECT_EQ(list.items[1].as_text(), "bc");
    EXPECT_EQ(list.items[2].as_text(), "bc");
    EXPECT_EQ(r.read().as_text(), "bc");
    EXPECT_EQ(r.read().as_text(), "a");
    EXPECT_EQ(r.read().items[2].as_text(), "bc");
    EXPECT_EQ(r.string_count(), 2u);
    EXPECT_THROW(r.read(), amf::EndOfStream);
  }
}

// Past the kept traits, definitions are read from the bytes of the value that brings them, and
// found again there when a later value (or a value replayed by reference) refers to them.
TEST(Amf3Reader, TraitsBeyondTheKeptOnes) {
  Bytes s = bytes({0x0A, 0x13, 0x01, 0x03, 'a', 0x04, 0x01});    // traits 0 {a}: {a:1}, object 0
  append(s, bytes({0x0A, 0x13, 0x01, 0x03, 'b', 0x04, 0x02}));   // traits 1 {b} (not kept): {b:2}, 1
  append(s, bytes({0x0A, 0x05, 0x04, 0x03}));                    // traits 1 again: {b:3}, 2
  append(s, bytes({0x0A, 0x01, 0x04, 0x04}));                    // traits 0: {a:4}, 3
  append(s, bytes({0x0A, 0x02}));                                // object 1 again: {b:2}
  // [{c:5}, {c:6}]: traits 2 defined and used within one value; objects 4, 5, 6.
  append(s, bytes({0x09, 0x05, 0x01, 0x0A, 0x13, 0x01, 0x03, 'c', 0x04, 0x05, 0x0A, 0x09, 0x04, 0x06}));
  append(s, bytes({0x0A, 0x09, 0x04, 0x07}));                    // traits 2 from inside a list: {c:7}, 7
  // {x: {b:8}}: traits 3 inline, the inner object of traits 1; objects 8, 9.
  append(s, bytes({0x0A, 0x13, 0x01, 0x03, 'x', 0x0A, 0x05, 0x04, 0x08}));
  // [object 8 again, {b:9}]: the replay finds traits 1, which the next element uses as well.
  append(s, bytes({0x09, 0x05, 0x01, 0x0A, 0x10, 0x0A, 0x05, 0x04, 0x09}));
  for (std::size_t piece : {std::size_t(1), std::size_t(1000)}) {
    MemorySource src(s, piece);
    Amf3Reader r(src, nullptr, ingest::Amf3Limits{.kept_traits = 1});
    EXPECT_EQ(r.read().get("a")->i, 1);
    EXPECT_EQ(r.read().get("b")->i, 2);
    EXPECT_EQ(r.read().get("b")->i, 3);
    EXPECT_EQ(r.read().get("a")->i, 4);
    EXPECT_EQ(r.read().get("b")->i, 2);
    const amf::Value& list = r.read();
    ASSERT_EQ(list.size, 2u);
    EXPECT_EQ(list.items[0].get("c")->i, 5);
    EXPECT_EQ(list.items[1].get("c")->i, 6);
    EXPECT_EQ(r.read().get("c")->i, 7);
    EXPECT_EQ(r.read().get("x")->get("b")->i, 8);
    const amf::Value& again = r.read();
    ASSERT_EQ(again.size, 2u) << piece;
    EXPECT_EQ(again.items[0].get("x")->get("b")->i, 8);
    EXPECT_EQ(again.items[1].get("b")->i, 9);
    EXPECT_EQ(r.class_def_count(), 4u);
    EXPECT_THROW(r.read(), amf::EndOfStream);
  }
  // A reference to traits never defined is still an error.
  Bytes bad = bytes({0x0A, 0x13, 0x01, 0x03, 'a', 0x04, 0x01, 0x0A, 0x09, 0x04, 0x01});
  MemorySource src(bad);
  Amf3Reader r(src, nullptr, ingest::Amf3Limits{.kept_traits = 1});
  EXPECT_EQ(r.read().get("a")->i, 1);
  EXPECT_THROW(r.read(), amf::Error);
}

// A count is checked against the bytes at hand (every element takes at least one byte) before
// anything is made for it: a header that claims a million elements, followed by a few bytes,
// costs nothing while the rest is awaited.
TEST(Amf3Reader, CountsAreCheckedAgainstTheBytesLeft) {
  const std::uint32_t million = 1000000;
  struct Case {
    const char* what;
    Bytes head;
  } cases[] = {
      {"array", bytes({0x09})},
      {"vector of objects", bytes({0x10})},
      {"vector of ints", bytes({0x0D})},
      {"vector of doubles", bytes({0x0F})},
  };
  for (auto& c : cases) {
    Bytes s = c.head;
    append(s, u29(million << 1 | 1));
    const bool vector = c.head[0] != 0x09;
    if (vector) append(s, bytes({0x00}));  // not of fixed length
    if (c.head[0] == 0x10) append(s, bytes({0x01}));  // element type: the empty name
    else if (!vector) append(s, bytes({0x01}));  // no named members
    for (int k = 0; k < 100; ++k) append(s, bytes({0x04, 0x01}));
    MemorySource src(s, 16);
    Amf3Reader r(src);
    EXPECT_THROW(r.read(), amf::EndOfStream) << c.what;
    EXPECT_LT(r.retained_bytes(), 512u * 1024) << c.what;
  }
  // Sealed members of inline traits: their names are awaited before any is kept.
  Bytes s = bytes({0x0A});
  append(s, u29(million << 4 | 0x03));
  append(s, bytes({0x01, 0x03, 'a', 0x03, 'b'}));
  MemorySource src(s, 16);
  Amf3Reader r(src);
  EXPECT_THROW(r.read(), amf::EndOfStream);
  EXPECT_LT(r.retained_bytes(), 512u * 1024);
}
